// Configure as a program beside the client: the client's first start runs
// its port test and a manual account is added through its dialog, after
// which the client serves that account; the runs of its argument end as
// the client expects.
#include "CentralServerDouble.h"
#include "MailServers.h"
#include "NamedEvents.h"
#include "ScriptedServer.h"
#include "TestFolder.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

QProcessEnvironment environment(const kvtest::TestFolder &folder, const CentralServerDouble &server, quint16 fallback)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), folder.file(QStringLiteral("dialogs.txt")));
    env.insert(QStringLiteral("KESTRELVANE_TEST_FORMS"), folder.file(QStringLiteral("forms.txt")));
    env.insert(QStringLiteral("KESTRELVANE_TEST_CENTRAL_PORTS"),
               QStringLiteral("%1,%2,%3,%4,%5")
                   .arg(server.port(Kind::Auth))
                   .arg(server.port(Kind::Foreward))
                   .arg(server.port(Kind::Verify))
                   .arg(server.port(Kind::Trust))
                   .arg(fallback));
    return env;
}


const QByteArray Lunch = "From: Friend <friend@example.com>\r\nSubject: lunch\r\nMessage-ID: <1@example>\r\n\r\nLunch?\r\n";

// The client's first start with Configure beside it, in which the user adds
// a manual account for a Dovecot mailbox that holds one message from a
// known sender; the forms before and after adding it are the caller's.
struct FirstStart
{
    kvtest::TestFolder folder;
    CentralServerDouble server;
    kvtest::DovecotServer dovecot;
    quint16 smtpPort = 0;
    quint16 popPort = 0;
    QProcess client;

    bool start(const QByteArray &before, const QByteArray &after, QString *error)
    {
        smtpPort = kvtest::freePortPair();
        popPort = smtpPort + 1;
        if (!server.isListening() || !smtpPort
            || !dovecot.start({{QStringLiteral("dan"), QStringLiteral("dan pw"), {Lunch}}}, error)
            || !folder.write(QStringLiteral("Whitelist.lst"), "friend@example.com\r\n")
            || !folder.write(QStringLiteral("dialogs.txt"), ""))
            return false;
        if (!folder.write(QStringLiteral("forms.txt"),
                          before + "WrenfoldConfigure click bAddManualAcct\n"
                                   "ManualAcct set evAcctName=Work\n"
                                   "ManualAcct set evSMTPHost=127.0.0.1\n"
                                   "ManualAcct set evOldSMTPPort=2525\n"
                                   "ManualAcct set evPopHost=127.0.0.1\n"
                                   "ManualAcct set evOldPOPPort="
                              + QByteArray::number(dovecot.port())
                              + "\nManualAcct set evReturnAddr=dan@example.org\n"
                                "ManualAcct click Button1\n"
                              + after))
            return false;
        QProcessEnvironment env = environment(folder, server, kvtest::unusedPort());
        env.insert(QStringLiteral("KESTRELVANE_TEST_FIRST_PROXY_PORT"), QString::number(smtpPort));
        client.setProcessEnvironment(env);
        client.setProcessChannelMode(QProcess::ForwardedChannels);
        client.start(kvtest::binDir() + QStringLiteral("/KestrelvaneClient"), {});
        return true;
    }

    // The mail program, pointed at the client, reads the message.
    bool mailRead(QString *error) const
    {
        const QList<QByteArray> answers = kvtest::poplibSession(
            popPort, {QStringLiteral("USER dan"), QStringLiteral("PASS dan pw"), QStringLiteral("STAT"), QStringLiteral("RETR 1"),
                      QStringLiteral("QUIT")},
            error);
        return answers.size() == 6 && answers[2].startsWith("+OK") && answers[3].startsWith("+OK 1 ")
               && answers[4].contains("Lunch?");
    }
};

} // namespace

class TestConfigureProcess : public QObject
{
    Q_OBJECT
private slots:
    void firstStartWithManualAccount();
    void portsRunWhoseTestFails();
    void firstRunWhosePortTestFailsGoesOn();
};

void TestConfigureProcess::firstStartWithManualAccount()
{
    FirstStart run;
    QString error;
    // What the user does: test the ports, add the account, leave.
    QVERIFY2(run.start("ServerComTest click bTestPorts\n", "WrenfoldConfigure click Button2\n", &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(run.popPort), 30000);

    const kvtest::TestFolder &folder = run.folder;
    const QByteArray formsLog = folder.read(QStringLiteral("forms.txt.log"));
    QVERIFY2(formsLog.endsWith("WrenfoldConfigure click Button2\n"), formsLog.constData());
    QCOMPARE(run.server.texts(Kind::Auth).first(), QByteArray("PORTTEST"));
    const QByteArray clientIni = folder.read(QStringLiteral("KestrelvaneClient.Ini"));
    QVERIFY(clientIni.contains("[PTEST]\r\nFlag=1"));
    QVERIFY(clientIni.contains("AuthPort=" + QByteArray::number(run.server.port(Kind::Auth))));
    const QByteArray accounts = folder.read(QStringLiteral("WFAccounts.ini"));
    QVERIFY2(accounts.contains("[Work]\r\nAccount Name=Work\r\nAccount Type=Manual\r\nInstalled=1\r\nOLD SMTP Port=2525\r\n"),
             accounts.constData());
    QVERIFY(accounts.contains("SMTP Port=" + QByteArray::number(run.smtpPort) + "\r\nPOP Port="
                              + QByteArray::number(run.popPort)));
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigureWait)));
    QVERIFY2(run.mailRead(&error), qPrintable(error));

    run.client.terminate();
    QVERIFY(run.client.waitForFinished(10000));
}

void TestConfigureProcess::portsRunWhoseTestFails()
{
    kvtest::TestFolder folder;
    CentralServerDouble server;
    server.always(Kind::Verify, "PORTTEST", kvtest::Answer::silence());
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    // After the failure the account page stays until the user leaves.
    QVERIFY(folder.write(QStringLiteral("forms.txt"), "ServerComTest click bTestPorts\nWrenfoldConfigure click Button2\n"));
    kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigReady));
    kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigureWait));
    QProcess configure;
    configure.setProcessEnvironment(environment(folder, server, kvtest::unusedPort()));
    configure.setProcessChannelMode(QProcess::ForwardedChannels);
    // Letter case does not matter.
    configure.start(kvtest::binDir() + QStringLiteral("/Configure"), {QStringLiteral("ports")});
    QVERIFY(configure.waitForFinished(30000));
    QCOMPARE(configure.exitCode(), 0);
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigReady)));
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigureWait)));
    QVERIFY(folder.read(QStringLiteral("KestrelvaneClient.Ini")).contains("[PTEST]\r\nFlag=0"));
    QVERIFY(folder.read(QStringLiteral("dialogs.txt.log")).contains("Communication test failed."));
    QVERIFY(!QFile::exists(folder.file(QStringLiteral("WFAccounts.ini"))));
}

// The first run with the central server unreachable: the test fails, the
// user connects an account anyway, tests again from the account page and
// leaves. The client must go on serving the account, and say why the
// server is missing.
void TestConfigureProcess::firstRunWhosePortTestFailsGoesOn()
{
    FirstStart run;
    run.server.always(Kind::Auth, "PORTTEST", kvtest::Answer::silence());
    QString error;
    QVERIFY2(run.start("ServerComTest click bTestPorts\n",
                       "WrenfoldConfigure click bTestPorts\n"
                       "ServerComTest click bTestPorts\n"
                       "WrenfoldConfigure click Button2\n",
                       &error),
             qPrintable(error));
    const kvtest::TestFolder &folder = run.folder;
    QTRY_VERIFY_WITH_TIMEOUT(folder.read(QStringLiteral("dialogs.txt.log")).contains("Test Ports"), 30000);

    const QByteArray formsLog = folder.read(QStringLiteral("forms.txt.log"));
    QVERIFY2(formsLog.endsWith("WrenfoldConfigure click Button2\n"), formsLog.constData());
    // Both tests failed and were told.
    QCOMPARE(folder.read(QStringLiteral("dialogs.txt.log")).count("Communication test failed."), 2);
    QVERIFY(folder.read(QStringLiteral("KestrelvaneClient.Ini")).contains("[PTEST]\r\nFlag=0"));
    QVERIFY(folder.read(QStringLiteral("ErrorLog.txt")).contains("The first run's port test did not pass"));
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(run.popPort), 10000);
    QVERIFY2(run.mailRead(&error), qPrintable(error));
    QCOMPARE(run.client.state(), QProcess::Running);
    run.client.terminate();
    QVERIFY(run.client.waitForFinished(10000));
}

QTEST_GUILESS_MAIN(TestConfigureProcess)
#include "tst_configureprocess.moc"
