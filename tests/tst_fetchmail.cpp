// fetchmail, which retrieves every message with "TOP n 99999999", through the
// client to Dovecot: each message it delivers carries its class mark (in the
// subject, or as the client's own x-KVNMarker line), and a marker header
// that came with the mail arrives renamed, just as for a mail program that
// retrieves with RETR (as fetchmail itself does when it keeps the mail).
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "Files.h"
#include "MailServers.h"
#include "PopSessionWorld.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString Password = QStringLiteral("fm secret");

QByteArray message(const QByteArray &from, const QByteArray &extra, const QByteArray &subject)
{
    return "From: " + from + "\r\n" + extra + "Subject: " + subject + "\r\nMessage-ID: <"
           + QByteArray::number(qHash(subject)) + "@example>\r\n\r\nHello.\r\n";
}

const QList<QByteArray> Mailbox{
    message("Alice <alice@example.com>", "x-KESTRELVANE: KVSOK1:127.0.0.1\r\n", "valid stamp"),
    message("Friend <friend@example.com>", "x-KVNMarker: [Z] forged\r\n", "whitelisted"),
    message("stranger@example.org", {}, "unknown sender"),
};

// The messages of a BSMTP file, each from its DATA line to its "." line.
QByteArrayList bsmtpMessages(const QByteArray &file)
{
    QByteArrayList messages;
    qsizetype pos = 0;
    while ((pos = file.indexOf("DATA\r\n", pos)) >= 0) {
        pos += 6;
        const qsizetype end = file.indexOf("\r\n.\r\n", pos);
        if (end < 0)
            break;
        messages.append(file.mid(pos, end + 2 - pos));
        pos = end;
    }
    return messages;
}

// One run of fetchmail against the port: the messages it delivered, each
// written to a BSMTP file as it came.
QByteArrayList fetchmail(quint16 port, const QString &user, bool keep, QByteArray *command, QString *error)
{
    QTemporaryDir home;
    const QString rc = home.filePath(QStringLiteral("fetchmailrc"));
    const QString out = home.filePath(QStringLiteral("out.bsmtp"));
    const QByteArray text = "poll 127.0.0.1 with proto POP3 port " + QByteArray::number(port) + "\n  user \""
                            + user.toUtf8() + "\" there with password \"" + Password.toUtf8() + "\" is \"work\" here\n  "
                            + (keep ? "keep" : "no keep") + " sslproto \"\"\n";
    if (!kv::writeFileAtomically(rc, text, error))
        return {};
    QFile::setPermissions(rc, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList arguments{QStringLiteral("--nosyslog"), QStringLiteral("--nodetach"), QStringLiteral("-v"),
                                QStringLiteral("-f"), rc, QStringLiteral("--idfile"),
                                home.filePath(QStringLiteral("fetchids")), QStringLiteral("--pidfile"),
                                home.filePath(QStringLiteral("pid")), QStringLiteral("--bsmtp"), out};
    if (!kvtest::runProgram(process, QStringLiteral("fetchmail"), arguments, 60000) || process.exitCode() != 0) {
        *error = QStringLiteral("fetchmail failed: ") + QString::fromUtf8(process.readAll());
        return {};
    }
    const QByteArray log = process.readAll();
    QByteArray delivered;
    kv::readWholeFile(out, &delivered);
    // How it retrieved: "TOP n 99999999" or RETR.
    *command = log.contains("POP3> TOP 1 99999999") ? "TOP" : log.contains("POP3> RETR 1") ? "RETR" : "?";
    return bsmtpMessages(delivered);
}

} // namespace

class TestFetchmail : public QObject
{
    Q_OBJECT
private slots:
    void retrievesWithTopAndGetsMarks_data();
    void retrievesWithTopAndGetsMarks();
};

void TestFetchmail::retrievesWithTopAndGetsMarks_data()
{
    QTest::addColumn<bool>("keep");
    QTest::addColumn<bool>("addHeader");
    QTest::addColumn<QByteArray>("command");
    // Deleting, fetchmail retrieves with TOP; keeping, this version uses RETR.
    QTest::newRow("no keep, marker header") << false << true << QByteArray("TOP");
    QTest::newRow("no keep, subject marks") << false << false << QByteArray("TOP");
    QTest::newRow("keep, marker header") << true << true << QByteArray("RETR");
}

void TestFetchmail::retrievesWithTopAndGetsMarks()
{
    QFETCH(bool, keep);
    QFETCH(bool, addHeader);
    QFETCH(QByteArray, command);
    if (QStandardPaths::findExecutable(QStringLiteral("fetchmail")).isEmpty())
        QSKIP("fetchmail is not installed (Debian package fetchmail); scripts/test installs it");
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    kvtest::DovecotServer dovecot;
    QString error;
    const QString user = QStringLiteral("fm");
    QVERIFY2(dovecot.start({{user, Password, Mailbox}}, &error), qPrintable(error));
    kvtest::TestFolder folder;
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    quint16 popPort = 0;
    auto client = startWork(dovecot.port(), &popPort);
    QVERIFY(client && popPort);
    client->AddToWhitelist("friend@example.com");
    client->Settings.AddHeader = addHeader;

    QByteArray used;
    const QByteArrayList delivered = fetchmail(popPort, user, keep, &used, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(used, command);
    QCOMPARE(delivered.size(), 2);
    const struct
    {
        QByteArray subject;
        QByteArray mark;
    } expected[] = {{"valid stamp", "[G]"}, {"whitelisted", "[W]"}};
    for (int i = 0; i < 2; ++i) {
        const QByteArray &text = delivered.at(i);
        if (addHeader)
            QVERIFY2(text.contains("\r\nx-KVNMarker: " + expected[i].mark + " \r\nSubject: " + expected[i].subject + "\r\n"),
                     text.constData());
        else
            QVERIFY2(text.contains("\r\nSubject: " + expected[i].mark + ' ' + expected[i].subject + "\r\n"),
                     text.constData());
    }
    // Only the client's own marker keeps its name.
    QVERIFY2(delivered.at(1).contains("\r\nX-KVN-Untrusted-Marker: [Z] forged\r\n"), delivered.at(1).constData());
    QVERIFY(!delivered.at(1).contains("x-KVNMarker: [Z]"));
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestFetchmail test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_fetchmail.moc"
