// The outside uninstaller's view: Configure started with "UNINSTALL" beside
// a running client that serves two manual accounts, in a program folder
// with the system's files and the user's own. The questionnaire goes through
// the desktop's browser opener (a stand-in that fetches with curl) to a
// stand-in of the maker's web server; opening a browser needs a desktop, so
// that run has a virtual X screen.
#include "AutoStart.h"
#include "HttpDouble.h"
#include "NamedEvents.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "VirtualDesktop.h"
#include "WindowChannel.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

QByteArray manual(const char *name, quint16 smtpPort, quint16 popPort)
{
    return QByteArray("[") + name + "]\r\nAccount Name=" + name
           + "\r\nAccount Type=Manual\r\nInstalled=1\r\nOLD SMTP Port=25\r\nOLD POP Host=\r\nOLD POP Port=110\r\nSMTP Port="
           + QByteArray::number(smtpPort) + "\r\nPOP Port=" + QByteArray::number(popPort)
           + "\r\nSMTP Host=127.0.0.1\r\nPOP Host=127.0.0.1\r\neMail Address=me@example.org\r\nSerial=1\r\n";
}

// (A delivered updater is not among them: the client puts it in place as
// it starts.)
const QStringList SystemFiles{"KestrelvaneClient.Ini", "Whitelist.lst", "Invitations.lst", "Trust.WF", "Work.pvw",
                              "Work.vmg", "Home.pvw", "Announce1.rtf"};
const QStringList KeptFiles{"notes.txt", "Saved Mail/old.lst", "Backup.ini"};

} // namespace

class TestUninstallProcess : public QObject
{
    Q_OBJECT
private slots:
    void uninstallBesideTheClient_data();
    void uninstallBesideTheClient();
};

void TestUninstallProcess::uninstallBesideTheClient_data()
{
    QTest::addColumn<QByteArray>("answer"); // the question's button: 0 Yes, 1 No, 2 Cancel
    QTest::addColumn<int>("exitCode");
    QTest::newRow("complete") << QByteArray("0") << 1;
    QTest::newRow("partial") << QByteArray("1") << 1;
    QTest::newRow("cancel") << QByteArray("2") << 0;
}

void TestUninstallProcess::uninstallBesideTheClient()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, exitCode);
    kvtest::TestFolder folder;
    QTemporaryDir scripts;
    const quint16 workPop = kvtest::unusedPort();
    const quint16 homePop = kvtest::unusedPort();
    const QByteArray accounts =
        manual("Work", kvtest::unusedPort(), workPop) + manual("Home", kvtest::unusedPort(), homePop);
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"), accounts));
    for (const QString &name : SystemFiles + KeptFiles) {
        QDir().mkpath(QFileInfo(folder.file(name)).path());
        QVERIFY(folder.write(name, name.toUtf8()));
    }
    // The client beside Configure, as Configure names it.
    WriteAutoStartEntry(QFileInfo(kvtest::binDir() + QStringLiteral("/KestrelvaneClient")).canonicalFilePath());
    const QString entry = AutoStartEntryPath();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), scripts.filePath(QStringLiteral("dialogs.txt")));
    QProcess client;
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(kvtest::binDir() + QStringLiteral("/KestrelvaneClient"), {});
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(workPop) && portAnswers(homePop), 20000);
    const QByteArray clientIni = folder.read(QStringLiteral("KestrelvaneClient.Ini"));

    // The desktop's browser opener, as the programs find it on the PATH.
    kvtest::HttpDouble web;
    QVERIFY(web.listen());
    QFile opener(scripts.filePath(QStringLiteral("xdg-open")));
    QVERIFY(opener.open(QIODevice::WriteOnly));
    opener.write("#!/bin/sh\nexec curl -s -o /dev/null \"$1\"\n");
    opener.close();
    opener.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile dialogs(scripts.filePath(QStringLiteral("dialogs.txt")));
    QVERIFY(dialogs.open(QIODevice::WriteOnly));
    dialogs.write("UninstallKind=" + answer + "\n");
    dialogs.close();
    QFile forms(scripts.filePath(QStringLiteral("forms.txt")));
    QVERIFY(forms.open(QIODevice::WriteOnly));
    if (answer == "0")
        forms.write("ExitQuestions set ebEmailAdr=a b+c@x.example\nExitQuestions click bSendit\n");
    // A mail program that runs (another's Thunderbird) brings up the list of
    // running programs, which nobody here would answer: leave it, so that
    // Configure says why instead of waiting.
    forms.write("RunningPrograms click Button2\n");
    forms.close();
    env.insert(QStringLiteral("KESTRELVANE_TEST_FORMS"), forms.fileName());
    env.insert(QStringLiteral("KESTRELVANE_TEST_WEB_PORT"), QString::number(web.port()));
    env.insert(QStringLiteral("KESTRELVANE_TEST_TIME_DIVISOR"), QStringLiteral("1"));
    env.insert(QStringLiteral("PATH"), scripts.path() + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    std::optional<kvtest::VirtualDesktop> desktop;
    if (answer == "0") {
        desktop.emplace();
        if (!desktop->start())
            QSKIP(qPrintable(QStringLiteral("no virtual desktop for the browser: ") + desktop->missing()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("DISPLAY"));
    }
    kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigureWait));

    QProcess configure;
    configure.setProcessEnvironment(env);
    configure.setProcessChannelMode(QProcess::ForwardedChannels);
    configure.start(kvtest::binDir() + QStringLiteral("/Configure"), {QStringLiteral("UNINSTALL")});
    QVERIFY(configure.waitForFinished(60000));
    QCOMPARE(configure.exitStatus(), QProcess::NormalExit);
    // What Configure told the user, for a run that ends otherwise.
    QFile told(dialogs.fileName() + QStringLiteral(".log"));
    const QByteArray toldText = told.open(QIODevice::ReadOnly) ? told.readAll() : QByteArray();
    QVERIFY2(configure.exitCode() == exitCode,
             qPrintable(QStringLiteral("exit code %1, told: %2").arg(configure.exitCode()).arg(QString::fromUtf8(toldText))));
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigureWait)));
    for (const QString &name : KeptFiles)
        QVERIFY2(folder.read(name) == name.toUtf8(), qPrintable(name));

    if (answer == "2") {
        // Abandoned: the client goes on serving, nothing was touched.
        QCOMPARE(client.state(), QProcess::Running);
        QVERIFY(portAnswers(workPop));
        QCOMPARE(folder.read(QStringLiteral("WFAccounts.ini")), accounts);
        QVERIFY(QFile::exists(entry));
        for (const QString &name : SystemFiles)
            QVERIFY2(QFile::exists(folder.file(name)), qPrintable(name));
        QVERIFY(web.requests().isEmpty());
        client.terminate();
        QVERIFY(client.waitForFinished(10000));
        return;
    }
    // The client was ended through its quit channel: it ended normally and
    // saved its settings before anything was deleted.
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY(!kv::windowExists(QStringLiteral("TClient")));
    QVERIFY(!QFile::exists(entry));
    if (answer == "0") {
        QVERIFY(!QFile::exists(folder.file(QStringLiteral("WFAccounts.ini"))));
        for (const QString &name : SystemFiles)
            QVERIFY2(!QFile::exists(folder.file(name)), qPrintable(name));
        QTRY_COMPARE(web.requests().size(), 1);
        QCOMPARE(web.requests().first().method, "GET");
        QCOMPARE(web.requests().first().path, "/executables/answers.exe/exit?R=-1&T=-1&E=a+b%2Bc@x.example&C=");
    } else {
        // The accounts are no longer served; the data stays.
        QVERIFY(!folder.read(QStringLiteral("WFAccounts.ini")).contains("["));
        QVERIFY(folder.read(QStringLiteral("KestrelvaneClient.Ini")).size() >= clientIni.size());
        for (const QString &name : SystemFiles)
            QVERIFY2(QFile::exists(folder.file(name)), qPrintable(name));
        QVERIFY(web.requests().isEmpty());
    }
}

QTEST_MAIN(TestUninstallProcess)
#include "tst_uninstallprocess.moc"
