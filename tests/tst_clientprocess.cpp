// The client as a program: one instance only, its end through the quit
// channel or SIGTERM, and its start-up whatever Configure does.
#include "NamedEvents.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "VirtualDesktop.h"
#include "WindowChannel.h"

#include <QFile>
#include <QProcess>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

namespace {

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

QByteArray accountsIni(quint16 popPort, quint16 smtpPort)
{
    return "[Work]\r\nInstalled=1\r\nPOP Host=127.0.0.1\r\nPOP Port=" + QByteArray::number(popPort)
           + "\r\nOld POP Port=" + QByteArray::number(kvtest::unusedPort()) + "\r\nSMTP Host=127.0.0.1\r\nSMTP Port="
           + QByteArray::number(smtpPort) + "\r\nOld SMTP Port=" + QByteArray::number(kvtest::unusedPort()) + "\r\n";
}

// Starts the client with the test's folders; its message boxes are answered
// from a script and logged beside it, or, without one, it has no display to
// show them on, or is shown on the virtual desktop's display.
void startClient(QProcess &process, const kvtest::TestFolder &folder, const QString &program, bool scripted = true,
                 const QString &display = {})
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRELVANE_HOME"), folder.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder.runtimePath());
    if (scripted)
        env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), folder.file(QStringLiteral("dialogs.txt")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), display.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xcb"));
    if (!display.isEmpty())
        env.insert(QStringLiteral("DISPLAY"), display);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(scripted ? QProcess::ForwardedErrorChannel : QProcess::SeparateChannels);
    process.start(program, {});
}

QString clientProgram()
{
    return kvtest::binDir() + QStringLiteral("/KestrelvaneClient");
}

// A program folder of its own whose Configure connects an account and
// finishes a first run whose port test did not pass: the client then tells
// the user so in a message box.
QString firstRunWithoutPortTest(const kvtest::TestFolder &folder, quint16 popPort)
{
    const QString program = folder.file(QStringLiteral("KestrelvaneClient"));
    QFile::copy(clientProgram(), program);
    folder.write(QStringLiteral("accounts.txt"), accountsIni(popPort, kvtest::unusedPort()));
    folder.write(QStringLiteral("Configure"),
                 "#!/bin/sh\ncp \"$KESTRELVANE_HOME/accounts.txt\" \"$KESTRELVANE_HOME/WFAccounts.ini\"\n"
                 "touch \"$XDG_RUNTIME_DIR/kestrelvane/ConfigReady.flag\"\n");
    QFile::setPermissions(folder.file(QStringLiteral("Configure")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return program;
}

// Whether a window of that title is on the display.
bool windowShown(const QString &display, const QByteArray &title)
{
    QProcess list;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    list.setProcessEnvironment(env);
    list.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    return list.waitForFinished(5000) && list.readAllStandardOutput().contains("\"" + title + "\"");
}

} // namespace

class TestClientProcess : public QObject
{
    Q_OBJECT
private slots:
    void secondClientEndsAtOnce_data();
    void secondClientEndsAtOnce();
    void quitEndsCleanly_data();
    void quitEndsCleanly();
    void startsWhateverConfigureDoes_data();
    void startsWhateverConfigureDoes();
    void firstRunWithoutPortTestServesTheAccounts();
    void quitEndsTheClientWhateverBoxIsOpen_data();
    void quitEndsTheClientWhateverBoxIsOpen();
};

void TestClientProcess::secondClientEndsAtOnce_data()
{
    QTest::addColumn<bool>("scripted");
    QTest::newRow("its box answered") << true;
    QTest::newRow("no display for its box") << false;
}

void TestClientProcess::secondClientEndsAtOnce()
{
    QFETCH(bool, scripted);
    kvtest::TestFolder folder;
    const quint16 popPort = kvtest::unusedPort();
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"), accountsIni(popPort, kvtest::unusedPort())));
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    QProcess first;
    startClient(first, folder, clientProgram());
    // Started: its port answers, and the line of its ports is written.
    QTRY_VERIFY_WITH_TIMEOUT(
        portAnswers(popPort) && folder.read(QStringLiteral("ErrorLog.txt")).contains("POP3 on"), 10000);
    QVERIFY(kv::windowExists(QStringLiteral("TClient")));
    const QByteArray iniBefore = folder.read(QStringLiteral("KestrelvaneClient.Ini"));
    // The probe's relayed connection may fail and be logged by the first
    // client at any time; the second must add nothing.
    const auto ownLines = [&folder] {
        QByteArrayList lines = folder.read(QStringLiteral("ErrorLog.txt")).split('\n');
        lines.removeIf([](const QByteArray &line) { return line.contains("not reachable"); });
        return lines;
    };
    const QByteArrayList errorLogBefore = ownLines();

    QProcess second;
    startClient(second, folder, clientProgram(), scripted);
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    if (scripted)
        QVERIFY(folder.read(QStringLiteral("dialogs.txt.log"))
                    .contains("Only one Kestrelvane Client can run at a time."));
    else
        QCOMPARE(second.readAllStandardError(), QByteArray("Only one Kestrelvane Client can run at a time.\n"));
    // The first goes on, untouched.
    QCOMPARE(first.state(), QProcess::Running);
    QVERIFY(kv::NamedLock::isSet(QString::fromLatin1(kv::events::Running)));
    QVERIFY(kv::windowExists(QStringLiteral("TClient")));
    QVERIFY(portAnswers(popPort));
    QCOMPARE(folder.read(QStringLiteral("KestrelvaneClient.Ini")), iniBefore);
    QCOMPARE(ownLines(), errorLogBefore);

    first.terminate();
    QVERIFY(first.waitForFinished(5000));
}

void TestClientProcess::quitEndsCleanly_data()
{
    QTest::addColumn<bool>("bySignal");
    QTest::newRow("QUIT on the quit channel") << false;
    QTest::newRow("SIGTERM") << true;
}

void TestClientProcess::quitEndsCleanly()
{
    QFETCH(bool, bySignal);
    kvtest::TestFolder folder;
    const quint16 popPort = kvtest::unusedPort();
    const quint16 smtpPort = kvtest::unusedPort();
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"), accountsIni(popPort, smtpPort)));
    QProcess client;
    startClient(client, folder, clientProgram());
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort) && portAnswers(smtpPort), 10000);
    // Where to point the mail program, from the start.
    QTRY_VERIFY(folder.read(QStringLiteral("ErrorLog.txt"))
                .contains(QStringLiteral("Account 'Work': POP3 on 127.0.0.1:%1, SMTP on 127.0.0.1:%2\r\n")
                              .arg(popPort)
                              .arg(smtpPort)
                              .toLatin1()));
    // A mail program is connected while the client ends.
    QTcpSocket mail;
    mail.connectToHost(QHostAddress::LocalHost, popPort);
    QVERIFY(mail.waitForConnected(2000));
    QFile::remove(folder.file(QStringLiteral("KestrelvaneClient.Ini")));

    if (bySignal)
        client.terminate();
    else
        QVERIFY(kv::postQuitToWindow(QStringLiteral("TClient")));
    QVERIFY(client.waitForFinished(5000));
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY(!portAnswers(popPort));
    QVERIFY(!portAnswers(smtpPort));
    QTRY_VERIFY(mail.state() == QAbstractSocket::UnconnectedState);
    QVERIFY(folder.read(QStringLiteral("KestrelvaneClient.Ini")).contains("Holdtime=3"));
    QVERIFY(!kv::NamedLock::isSet(QString::fromLatin1(kv::events::Running)));
    QVERIFY(!kv::windowExists(QStringLiteral("TClient")));
}

void TestClientProcess::startsWhateverConfigureDoes_data()
{
    QTest::addColumn<QByteArray>("configure");
    QTest::addColumn<QByteArray>("logged");
    // The real Configure beside the client: its SETUP run sets the flag.
    QTest::newRow("Configure's SETUP run") << QByteArray("real") << QByteArray();
    QTest::newRow("Configure missing") << QByteArray() << QByteArray("Start-up: Configure could not be started");
    QTest::newRow("Configure ends without the flag")
        << QByteArray("#!/bin/sh\nexit 0\n") << QByteArray("Start-up: Configure ended without finishing its run");
}

void TestClientProcess::startsWhateverConfigureDoes()
{
    QFETCH(QByteArray, configure);
    QFETCH(QByteArray, logged);
    kvtest::TestFolder folder;
    const quint16 popPort = kvtest::unusedPort();
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"), accountsIni(popPort, kvtest::unusedPort())));
    QString program = clientProgram();
    if (configure != "real") {
        // A program folder of its own, so the build's Configure is not found.
        program = folder.file(QStringLiteral("KestrelvaneClient"));
        QVERIFY(QFile::copy(clientProgram(), program));
        if (!configure.isEmpty()) {
            QVERIFY(folder.write(QStringLiteral("Configure"), configure));
            QFile::setPermissions(folder.file(QStringLiteral("Configure")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }
    }
    QProcess client;
    QElapsedTimer timer;
    timer.start();
    startClient(client, folder, program);
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort), 15000);
    QVERIFY2(timer.elapsed() < 10000, "the start-up waited for Configure");
    const QByteArray errorLog = folder.read(QStringLiteral("ErrorLog.txt"));
    if (logged.isEmpty())
        QVERIFY(!errorLog.contains("Start-up"));
    else
        QVERIFY2(errorLog.contains(logged), errorLog.constData());
    client.terminate();
    QVERIFY(client.waitForFinished(5000));
}

// A first run (no WFAccounts.ini) whose port test was abandoned after the
// user connected a mail program: the client serves that account and says
// why the server is missing.
void TestClientProcess::firstRunWithoutPortTestServesTheAccounts()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    const quint16 popPort = kvtest::unusedPort();
    const QString program = firstRunWithoutPortTest(folder, popPort);
    QProcess client;
    startClient(client, folder, program);
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort), 15000);
    QTRY_VERIFY(folder.read(QStringLiteral("dialogs.txt.log")).contains("Test Ports"));
    QVERIFY(folder.read(QStringLiteral("ErrorLog.txt")).contains("The first run's port test did not pass"));
    QCOMPARE(client.state(), QProcess::Running);
    client.terminate();
    QVERIFY(client.waitForFinished(5000));
}

void TestClientProcess::quitEndsTheClientWhateverBoxIsOpen_data()
{
    QTest::addColumn<bool>("configure");
    QTest::addColumn<bool>("bySignal");
    // Without Configure the start-up runs on to the box before the client's
    // event loop has begun.
    QTest::newRow("box before the event loop, SIGTERM") << false << true;
    QTest::newRow("box before the event loop, the updater's quit") << false << false;
    QTest::newRow("box in the event loop, SIGTERM") << true << true;
    QTest::newRow("box in the event loop, the updater's quit") << true << false;
}

void TestClientProcess::quitEndsTheClientWhateverBoxIsOpen()
{
    QFETCH(bool, configure);
    QFETCH(bool, bySignal);
    kvtest::VirtualDesktop desktop;
    if (!desktop.start())
        QSKIP(qPrintable(QStringLiteral("no virtual desktop for the message box: ") + desktop.missing()));
    const QString display = qEnvironmentVariable("DISPLAY");
    kvtest::TestFolder folder;
    const quint16 popPort = kvtest::unusedPort();
    const QString program = firstRunWithoutPortTest(folder, popPort);
    if (!configure)
        QVERIFY(QFile::remove(folder.file(QStringLiteral("Configure"))));
    QProcess client;
    startClient(client, folder, program, false, display);
    // "Kestrelvane could not reach its server..." waits for its OK.
    QTRY_VERIFY_WITH_TIMEOUT(windowShown(display, "Kestrelvane Client"), 15000);
    QVERIFY(kv::windowExists(QStringLiteral("TClient")));

    if (bySignal)
        client.terminate();
    else
        QVERIFY(kv::postQuitToWindow(QStringLiteral("TClient")));
    QVERIFY2(client.waitForFinished(5000), "the client went on running");
    QCOMPARE(client.exitStatus(), QProcess::NormalExit);
    QCOMPARE(client.exitCode(), 0);
    QVERIFY(!portAnswers(popPort));
    QVERIFY(!kv::NamedLock::isSet(QString::fromLatin1(kv::events::Running)));
}

QTEST_GUILESS_MAIN(TestClientProcess)
#include "tst_clientprocess.moc"
