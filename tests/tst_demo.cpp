// scripts/demo as a new user runs it, with the programs of this build: its
// table must show the sample mailbox as the client handles it, and it must
// stop cleanly, leaving nothing behind in its temporary folder or the home
// folder.
#include "Classification.h"
#include "SampleMailbox.h"
#include "TestFolder.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

class TestDemo : public QObject
{
    Q_OBJECT
private slots:
    void tableShowsTheSampleMailbox();
};

void TestDemo::tableShowsTheSampleMailbox()
{
    QTemporaryDir home;
    QTemporaryDir temp;
    QVERIFY(home.isValid() && temp.isValid());
    // Run as root, Dovecot's own users pass through it, as through /tmp.
    QFile::setPermissions(temp.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("TMPDIR"), temp.path());
    for (const char *name : {"QT_QPA_PLATFORM", "KESTRELVANE_TEST_TIME_DIVISOR", "KESTRELVANE_HOME", "XDG_RUNTIME_DIR"})
        env.remove(QLatin1String(name));
    QProcess demo;
    demo.setProcessEnvironment(env);
    demo.start(kvtest::sourceDir() + QStringLiteral("/scripts/demo"),
               {QStringLiteral("--once"), QStringLiteral("--build"), kvtest::binDir() + QStringLiteral("/..")});
    QVERIFY(demo.waitForStarted(5000));
    QVERIFY2(demo.waitForFinished(90000), "the demo did not stop");
    const QString output = QString::fromUtf8(demo.readAllStandardOutput());
    const QString errors = QString::fromUtf8(demo.readAllStandardError());
    QVERIFY2(demo.exitStatus() == QProcess::NormalExit && demo.exitCode() == 0, qPrintable(output + errors));

    // The rows: number | From | Subject | Class | what the mail program saw.
    QList<QStringList> rows;
    for (const QString &line : output.split(QLatin1Char('\n'))) {
        QStringList cells = line.split(QLatin1Char('|'));
        if (cells.size() != 5 || cells.first().trimmed().toInt() == 0)
            continue;
        for (QString &cell : cells)
            cell = cell.trimmed();
        rows.append(cells);
    }
    const QList<kvtest::rSampleMail> &mailbox = kvtest::sampleMailbox();
    QCOMPARE(rows.size(), mailbox.size());
    int shown = 0;
    for (int n = 1; n <= mailbox.size(); ++n) {
        const kvtest::rSampleMail &mail = mailbox.at(n - 1);
        const QStringList &row = rows.at(n - 1);
        QCOMPARE(row.at(0), QString::number(n));
        QCOMPARE(row.at(2), QString::fromUtf8(mail.subject));
        QCOMPARE(row.at(3), QString::fromLatin1(ClassText(mail.expectedClass)));
        const QString seen = mail.shown ? QStringLiteral("message %1: [%2] %3")
                                              .arg(++shown)
                                              .arg(QLatin1Char(mail.expectedClass))
                                              .arg(QString::fromUtf8(mail.subject))
                                        : QStringLiteral("held on the server");
        QCOMPARE(row.at(4), seen);
    }
    QVERIFY(output.contains(QStringLiteral("central-server double")));
    QVERIFY(output.trimmed().endsWith(QStringLiteral("Stopped.")));

    // Its folder is gone, and nothing was written anywhere else.
    QCOMPARE(QDir(temp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    QCOMPARE(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
