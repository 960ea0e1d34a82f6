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

} // namespace

class TestConfigureProcess : public QObject
{
    Q_OBJECT
private slots:
    void firstStartWithManualAccount();
    void portsRunWhoseTestFails();
};

void TestConfigureProcess::firstStartWithManualAccount()
{
    kvtest::TestFolder folder;
    CentralServerDouble server;
    QVERIFY(server.isListening());
    kvtest::DovecotServer dovecot;
    QString error;
    const QByteArray mail = "From: Friend <friend@example.com>\r\nSubject: lunch\r\nMessage-ID: <1@example>\r\n\r\nLunch?\r\n";
    QVERIFY2(dovecot.start({{QStringLiteral("dan"), QStringLiteral("dan pw"), {mail}}}, &error), qPrintable(error));
    QVERIFY(folder.write(QStringLiteral("Whitelist.lst"), "friend@example.com\r\n"));
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    const quint16 smtpPort = kvtest::freePortPair();
    QVERIFY(smtpPort);
    const quint16 popPort = smtpPort + 1;
    // What the user does: test the ports, add the account, leave.
    QVERIFY(folder.write(QStringLiteral("forms.txt"),
                         "ServerComTest click bTestPorts\n"
                         "WrenfoldConfigure click bAddManualAcct\n"
                         "ManualAcct set evAcctName=Work\n"
                         "ManualAcct set evSMTPHost=127.0.0.1\n"
                         "ManualAcct set evOldSMTPPort=2525\n"
                         "ManualAcct set evPopHost=127.0.0.1\n"
                         "ManualAcct set evOldPOPPort="
                             + QByteArray::number(dovecot.port())
                             + "\n"
                               "ManualAcct set evReturnAddr=dan@example.org\n"
                               "ManualAcct click Button1\n"
                               "WrenfoldConfigure click Button2\n"));
    QProcessEnvironment env = environment(folder, server, kvtest::unusedPort());
    env.insert(QStringLiteral("KESTRELVANE_TEST_FIRST_PROXY_PORT"), QString::number(smtpPort));
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedChannels);
    client.start(kvtest::binDir() + QStringLiteral("/KestrelvaneClient"), {});
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort), 30000);

    const QByteArray formsLog = folder.read(QStringLiteral("forms.txt.log"));
    QVERIFY2(formsLog.endsWith("WrenfoldConfigure click Button2\n"), formsLog.constData());
    QCOMPARE(server.texts(Kind::Auth).first(), QByteArray("PORTTEST"));
    const QByteArray clientIni = folder.read(QStringLiteral("KestrelvaneClient.Ini"));
    QVERIFY(clientIni.contains("[PTEST]\r\nFlag=1"));
    QVERIFY(clientIni.contains("AuthPort=" + QByteArray::number(server.port(Kind::Auth))));
    const QByteArray accounts = folder.read(QStringLiteral("WFAccounts.ini"));
    QVERIFY2(accounts.contains("[Work]\r\nAccount Name=Work\r\nAccount Type=Manual\r\nInstalled=1\r\nOLD SMTP Port=2525\r\n"),
             accounts.constData());
    QVERIFY(accounts.contains("SMTP Port=" + QByteArray::number(smtpPort) + "\r\nPOP Port=" + QByteArray::number(popPort)));
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigureWait)));

    // The mail program, pointed at the client, reads the mailbox.
    const QList<QByteArray> answers = kvtest::poplibSession(
        popPort, {QStringLiteral("USER dan"), QStringLiteral("PASS dan pw"), QStringLiteral("STAT"), QStringLiteral("RETR 1"),
                  QStringLiteral("QUIT")},
        &error);
    QVERIFY2(answers.size() == 6, qPrintable(error));
    QVERIFY(answers[2].startsWith("+OK"));
    QVERIFY2(answers[3].startsWith("+OK 1 "), answers[3].constData());
    QVERIFY(answers[4].contains("Lunch?"));

    client.terminate();
    QVERIFY(client.waitForFinished(10000));
}

void TestConfigureProcess::portsRunWhoseTestFails()
{
    kvtest::TestFolder folder;
    CentralServerDouble server;
    server.always(Kind::Verify, "PORTTEST", kvtest::Answer::silence());
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    QVERIFY(folder.write(QStringLiteral("forms.txt"), "ServerComTest click bTestPorts\n"));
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

QTEST_GUILESS_MAIN(TestConfigureProcess)
#include "tst_configureprocess.moc"
