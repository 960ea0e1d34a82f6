// The local ports serve only the user who runs the client. Another user of
// this machine ("nobody", through runuser) who connects to an account's SMTP
// or POP port is told so and cut off: nothing reaches the mail servers or
// the central server, and no recipient joins the whitelist. The same
// dialogue from the client's own user goes through. Needs root for the
// second user.
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "ProgramFolder.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QProcess>
#include <QTest>

#include <memory>

#include <unistd.h>

using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

const QString Password = QStringLiteral("pop secret");

// Speaks a dialogue line by line on a local port and prints every line it
// gets, "CLOSED" once the other end has hung up. A peer that closes with a
// line of ours unread resets the connection: that is its close too.
const char *DialogueScript = R"(
import socket, sys
port, lines = int(sys.argv[1]), sys.argv[2:]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
f = s.makefile("rb")
def closed():
    print("CLOSED", flush=True)
    sys.exit(0)
def readline():
    try:
        line = f.readline()
    except ConnectionError:
        closed()
    if not line:
        closed()
    print(line.decode("latin-1").rstrip(), flush=True)
    return line
def answer():
    line = readline()
    while line[3:4] == b"-":
        line = readline()
answer()
for text in lines:
    try:
        s.sendall(text.encode() + b"\r\n")
    except ConnectionError:
        closed()
    answer()
)";

// The lines the dialogue printed; asUser empty: as the test's own user.
QByteArrayList dialogue(const QString &asUser, quint16 port, const QStringList &lines)
{
    QProcess process;
    process.setWorkingDirectory(QStringLiteral("/"));
    QStringList arguments{QStringLiteral("-c"), QString::fromLatin1(DialogueScript), QString::number(port)};
    arguments += lines;
    if (asUser.isEmpty()) {
        process.start(kvtest::pythonExecutable(), arguments);
    } else {
        process.start(QStringLiteral("runuser"),
                      QStringList{QStringLiteral("-u"), asUser, QStringLiteral("--"), kvtest::pythonExecutable()}
                          + arguments);
    }
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 20000)) {
        process.kill();
        process.waitForFinished();
    }
    QByteArrayList result;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            result.append(line);
    if (result.isEmpty())
        qWarning("%s", process.readAllStandardError().constData());
    return result;
}

} // namespace

class TestLocalUsers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void smtpOfAnotherUser();
    void popOfAnotherUser();

private:
    kvtest::DovecotServer m_dovecot;
    kvtest::SmtpSink m_sink;
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_server;
    std::unique_ptr<kvtest::WindowlessClient> m_client;
    quint16 m_smtpPort = 0;
    quint16 m_popPort = 0;
};

void TestLocalUsers::initTestCase()
{
    if (geteuid() != 0)
        QSKIP("needs root to connect as a second user (runuser -u nobody)");
    QString error;
    QVERIFY2(m_sink.start(&error), qPrintable(error));
    QVERIFY2(m_dovecot.start({{QStringLiteral("reader"), Password,
                               {"From: friend@example.com\r\nSubject: Hi\r\nMessage-ID: <hi@example.com>\r\n\r\nHi.\r\n"}}},
                             &error),
             qPrintable(error));
}

void TestLocalUsers::init()
{
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_server = std::make_unique<CentralServerDouble>();
    QVERIFY(m_server->writeClientIni(kv::programFile(QString(kv::files::ClientIni))));
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    m_smtpPort = kvtest::unusedPort();
    m_popPort = kvtest::unusedPort();
    m_client = kvtest::startClient<kvtest::WindowlessClient>({
        {QStringLiteral("Own"), m_popPort, m_smtpPort, QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
    });
    QVERIFY(m_client);
    m_client->Settings.AppendToOutgoing = false;
}

void TestLocalUsers::cleanup()
{
    m_client.reset();
    m_server.reset();
    m_folder.reset();
}

void TestLocalUsers::smtpOfAnotherUser()
{
    const QStringList mail{QStringLiteral("EHLO there"), QStringLiteral("MAIL FROM:<bob@example.org>"),
                           QStringLiteral("RCPT TO:<ann@example.org>"), QStringLiteral("DATA"),
                           QStringLiteral("Subject: Hi\r\n\r\nHello.\r\n."),
                           QStringLiteral("QUIT")};
    const int before = int(m_sink.messages().size());
    const QByteArrayList refused = dialogue(QStringLiteral("nobody"), m_smtpPort, mail);
    QCOMPARE(refused, (QByteArrayList{"554 5.7.1 This port serves only the user who runs Kestrelvane", "CLOSED"}));
    QCOMPARE(m_sink.messages().size(), before);
    QVERIFY(!m_server->texts(Kind::Auth).contains("AUTHORIZE"));
    QVERIFY(!m_client->IsWhitelisted("ann@example.org"));
    // The owner's own mail, for contrast, goes out stamped.
    const QByteArrayList own = dialogue(QString(), m_smtpPort, mail);
    QVERIFY2(own.size() > 4 && own.last().startsWith("221"), own.join('|').constData());
    QCOMPARE(m_sink.messages().size(), before + 1);
    QVERIFY(m_sink.messages().last().startsWith("x-KESTRELVANE: "));
    QCOMPARE(m_server->texts(Kind::Foreward).size(), 1);
    QVERIFY(m_client->IsWhitelisted("ann@example.org"));
    QVERIFY(m_client->LogText().contains(QStringLiteral("connection of user 65534 refused")));
}

void TestLocalUsers::popOfAnotherUser()
{
    const QStringList session{QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password,
                              QStringLiteral("STAT"), QStringLiteral("QUIT")};
    m_client->AddToWhitelist("friend@example.com");
    const QByteArrayList refused = dialogue(QStringLiteral("nobody"), m_popPort, session);
    QCOMPARE(refused, (QByteArrayList{"-ERR This port serves only the user who runs Kestrelvane", "CLOSED"}));
    const QByteArrayList own = dialogue(QString(), m_popPort, session);
    QCOMPARE(own.size(), 5);
    QVERIFY2(own.at(3).startsWith("+OK 1 "), own.join('|').constData());
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestLocalUsers test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_localusers.moc"
