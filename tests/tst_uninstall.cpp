// Configure's auto-start box over the user's autostart entry, and the
// uninstall run over a program folder with the system's files and the
// user's own, scripted mail-program adapters and a stand-in client.
#include "AutoStart.h"
#include "MainWindow.h"
#include "Questionnaire.h"
#include "UninstallSteps.h"

#include "Desktop.h"
#include "Dialogs.h"
#include "Exceptions.h"
#include "NamedEvents.h"
#include "Registry.h"
#include "TestFolder.h"
#include "WineServer.h"
#include "WebAddresses.h"
#include "WindowChannel.h"

#include <QCoreApplication>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>

namespace {

const QString Auto = QStringLiteral("Outlook Express: Work");

// The system's files of the folder, by the names the programs give them.
const QStringList SystemFiles{
    "KestrelvaneClient.Ini", "WFAccounts.ini",  "Recruit.Ini",         "Updater.ini",      "Whitelist.lst",
    "Invitations.lst",       "ToDelete.lst",    "ErrorLog.txt",        "Trust.WF",         "Information.rtf",
    "recruit-1.txt",         "UpdateKestrelvane.eee", "OutlookExpressWork.pvw", "OutlookExpressWork.vmg",
    "ManualOne.pvw",         "Announce-July.rtf", "Whitelist.lst.lock", "WFAccounts.ini.lock"};
// The user's own (a folder named like announcements too), and the program
// files left to the outside uninstaller.
const QStringList KeptFiles{"notes.txt",          "mine.ini",          "Archive.lst/letter.txt",
                            "Announce Photos.rtf/beach.txt", "KestrelvaneClient", "Configure"};

QByteArray section(const QString &name, const char *type, int smtpPort)
{
    return "[" + name.toUtf8() + "]\r\nAccount Name=" + name.toUtf8() + "\r\nAccount Type=" + type
           + "\r\nInstalled=1\r\nOLD SMTP Port=25\r\nOLD POP Host=\r\nOLD POP Port=110\r\nSMTP Port="
           + QByteArray::number(smtpPort) + "\r\nPOP Port=" + QByteArray::number(smtpPort + 1)
           + "\r\nSMTP Host=smtp.example.org\r\nPOP Host=pop.example.org\r\neMail Address=me@example.org\r\nSerial=1\r\n";
}

// The client as the uninstall sees it: its window's quit channel and its
// running mark.
class StandInClient
{
public:
    explicit StandInClient(bool obeys) : m_obeys(obeys)
    {
        QVERIFY(m_running.tryAcquire());
        QVERIFY(m_window.listen());
        QObject::connect(&m_window, &kv::WindowChannel::quitRequested, &m_window, [this] {
            asked = true;
            if (!m_obeys)
                return;
            // The window goes first (after the answer, as the event loop
            // ends), the running mark once the files are saved.
            QTimer::singleShot(0, &m_window, [this] { m_window.close(); });
            QTimer::singleShot(300, &m_window, [this] { m_running.release(); });
        });
    }
    bool asked = false;

private:
    bool m_obeys;
    kv::NamedLock m_running{QString::fromLatin1(kv::events::Running)};
    kv::WindowChannel m_window{QStringLiteral("TClient")};
};

class Fixture
{
public:
    // The program folder has blanks and characters the desktop's Exec
    // quoting must escape.
    Fixture() : home(folder.path() + QStringLiteral("/Program Files/Kestrel vane $HOME; `x` \"x\""))
    {
        QDir().mkpath(home);
        qputenv("KESTRELVANE_HOME", QFile::encodeName(home));
        folder.programsPath();
        QDir().mkpath(folder.winePrefix());
        writeFile(folder.winePrefix() + QStringLiteral("/user.reg"),
                  "WINE REGISTRY Version 2\n\n[Software\\\\Microsoft\\\\Internet Account Manager] 1\n\"x\"=\"1\"\n");
        auto scripted = std::make_unique<kv::ScriptedDialogs>();
        dialogs = scripted.get();
        kv::setDialogs(std::move(scripted));
        kv::setUrlOpener([this](const QUrl &url) {
            opened.append(url);
            return opened.size() > failedOpens;
        });
    }
    ~Fixture() { kv::setUrlOpener({}); }

    static bool writeFile(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
    }
    static QByteArray readFile(const QString &path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString file(const QString &name) const { return home + QLatin1Char('/') + name; }
    QByteArray read(const QString &name) const
    {
        QFile f(file(name));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The client beside the running program: none lies in the program folder.
    QString client() { return folder.programsPath() + QStringLiteral("/KestrelvaneClient"); }
    QString program(const QString &name) { return folder.programsPath() + QLatin1Char('/') + name; }
    QString entry() const { return folder.userHome() + QStringLiteral("/.config/autostart/Kestrelvane.desktop"); }
    QByteArray entryText() const
    {
        QFile f(entry());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Row 0 finds the automatic account; its program keeps its server here.
    void bind(TWrenfoldConfigure &window)
    {
        for (TInstallers &row : window.Installers) {
            row.ProcessNames.clear();
            row.OnFindAccounts = nullptr;
            row.OnInstall = row.OnUninstall = row.OnVerify = nullptr;
        }
        TInstallers &row = window.Installers[rowOutlookExpress];
        row.OnFindAccounts = [&window](int index) {
            window.AddAccountItem(Auto, index, false);
            return true;
        };
        row.OnUninstall = [this, &window](rAccountVars &a) {
            if (failUninstall)
                return false;
            if (viaRegistry) {
                kv::Registry &reg = window.Reg();
                if (!reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager")))
                    return false;
                reg.writeString(QStringLiteral("POP3 Server"), a.POPHost);
                return true;
            }
            programServer = a.POPHost;
            programPort = a.OldPOPPort;
            return true;
        };
        row.OnVerify = [this](rAccountVars &a) {
            return programServer == QLatin1String("LOCALHOST") && programPort == a.LocalPOPPort;
        };
        row.OnUsesProxy = [this](rAccountVars &) { return LeadsToProxy(programServer, programPort); };
    }

    // Runs Configure's window with the argument until its run ends.
    bool run(TWrenfoldConfigure &window)
    {
        bind(window);
        QSignalSpy finished(&window, &TWrenfoldConfigure::runFinished);
        window.Start(kv::ShowMode::Normal);
        return finished.wait(20000);
    }

    kvtest::TestFolder folder;
    QString home;
    kv::ScriptedDialogs *dialogs = nullptr;
    QList<QUrl> opened;
    int failedOpens = 0;
    QString programServer = QStringLiteral("LOCALHOST");
    int programPort = 2501;
    bool failUninstall = false;
    // The program keeps its server in the registry instead.
    bool viaRegistry = false;
};

// Closes the window as EXIT does, once it is activated.
bool closeWhenActive(TWrenfoldConfigure &window, const std::function<void()> &change = {})
{
    if (!QTest::qWaitFor([&window] { return window.Activated; }))
        return false;
    if (change)
        change();
    window.close();
    return true;
}

} // namespace

class TestUninstall : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void execQuoting_data();
    void execQuoting();
    void autoStartOnAndOff();
    void autoStartEntryIsValid();
    void uninstall_data();
    void uninstall();
    void wineHoldsTheUninstall();
    void announcementsByTheirExactName();
};

void TestUninstall::initTestCase()
{
    // The wait for a client that does not end, shortened as under CTest.
    if (qEnvironmentVariableIsEmpty("KESTRELVANE_TEST_TIME_DIVISOR"))
        qputenv("KESTRELVANE_TEST_TIME_DIVISOR", "50");
}

void TestUninstall::execQuoting_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("exec");
    QTest::newRow("plain") << "/opt/kv/KestrelvaneClient" << "" << "\"/opt/kv/KestrelvaneClient\"";
    QTest::newRow("blanks") << "/home/me/Program Files/KestrelvaneClient" << "" << "\"/home/me/Program Files/KestrelvaneClient\"";
    // Quoting escapes " ` $ \ with a backslash, '%' doubles, and the string
    // value's escape then doubles every backslash.
    QTest::newRow("reserved") << "/x/100% \"$a\" `b`\\c;&|<>~*?#()'/K" << ""
                              << "\"/x/100%% \\\\\"\\\\$a\\\\\" \\\\`b\\\\`\\\\\\\\c;&|<>~*?#()'/K\"";
    QTest::newRow("line break") << "/x/a\nb\tc/K" << "" << "\"/x/a\\nb\\tc/K\"";
    // The program folder is passed on through env, quoted the same way.
    QTest::newRow("program folder") << "/opt/kv/KestrelvaneClient" << "/home/me/Kestrel Data"
                                    << "env \"KESTRELVANE_HOME=/home/me/Kestrel Data\" \"/opt/kv/KestrelvaneClient\"";
    QTest::newRow("program folder, reserved") << "/opt/kv/K" << "/d/50% \"$a\" `b`\\c=;"
                                              << "env \"KESTRELVANE_HOME=/d/50%% \\\\\"\\\\$a\\\\\" \\\\`b\\\\`\\\\\\\\c=;\" \"/opt/kv/K\"";
}

void TestUninstall::execQuoting()
{
    QFETCH(QString, program);
    QFETCH(QString, home);
    QFETCH(QString, exec);
    QCOMPARE(AutoStartExecValue(TAutoStartCommand{program, home}), exec);
    QCOMPARE(ExecValueCommand(exec), (TAutoStartCommand{program, home}));
    if (home.isEmpty())
        QCOMPARE(AutoStartExecValue(program), exec);
    // The program of an entry written by others: arguments after it, no
    // quotes, or a quote that is never closed.
    QCOMPARE(ExecValueProgram("/usr/bin/kv --tray %U"), QStringLiteral("/usr/bin/kv"));
    QCOMPARE(ExecValueProgram("\"/usr/bin/k v\" --tray"), QStringLiteral("/usr/bin/k v"));
    QCOMPARE(ExecValueProgram("\"/usr/bin/kv"), QString());
    QCOMPARE(ExecValueCommand("/usr/bin/env LANG=C KESTRELVANE_HOME=/d /usr/bin/kv --tray"),
             (TAutoStartCommand{"/usr/bin/kv", "/d"}));
    QCOMPARE(ExecValueCommand("env KESTRELVANE_HOME=/d"), TAutoStartCommand{});
}

void TestUninstall::autoStartOnAndOff()
{
    Fixture f;
    const QStringList none;
    {
        // No entry: the box is off; the user switches it on.
        TWrenfoldConfigure window(none);
        window.Start(kv::ShowMode::Normal);
        QVERIFY(closeWhenActive(window, [&] {
            QVERIFY(!window.cbAutoStart->isChecked());
            QCOMPARE(window.cbAutoStart->text(), QStringLiteral("Start Kestrelvane automatically when you log in"));
            window.cbAutoStart->setChecked(true);
        }));
        QTRY_VERIFY(QFile::exists(f.entry()));
    }
    // The client beside Configure, given Configure's program folder.
    QCOMPARE(ReadAutoStartCommand(), (TAutoStartCommand{f.client(), f.home}));
    QVERIFY(f.entryText().contains("\nExec=" + AutoStartExecValue(TAutoStartCommand{f.client(), f.home}).toUtf8() + "\n"));
    const QByteArray written = f.entryText();

    const auto boxAtStart = [&](const std::function<void(TWrenfoldConfigure &)> &change = {}) {
        TWrenfoldConfigure window(none);
        QSignalSpy finished(&window, &TWrenfoldConfigure::runFinished);
        window.Start(kv::ShowMode::Normal);
        bool checked = false;
        closeWhenActive(window, [&] {
            checked = window.cbAutoStart->isChecked();
            if (change)
                change(window);
        });
        if (finished.isEmpty())
            finished.wait(5000);
        return checked;
    };
    // On, and left alone: nothing is written.
    QFile::remove(f.entry());
    QVERIFY(Fixture::writeFile(f.entry(), written + "# the user's line\n"));
    QVERIFY(boxAtStart());
    QVERIFY(f.entryText().endsWith("# the user's line\n"));

    // The same path in other letter case is another program: off; an
    // unchanged box saves nothing, and switching it on names this client.
    QByteArray otherCase = written;
    otherCase.replace("/KestrelvaneClient", "/kestrelvaneclient");
    QVERIFY(Fixture::writeFile(f.entry(), otherCase));
    QVERIFY(!boxAtStart());
    QCOMPARE(f.entryText(), otherCase);
    QVERIFY(!boxAtStart([](TWrenfoldConfigure &w) { w.cbAutoStart->setChecked(true); }));
    QCOMPARE(f.entryText(), written);

    // Entries of this client that earlier versions wrote (no program folder
    // passed on, or the client named in the program folder) are on, and are
    // put right as the window closes.
    for (const QString &old : {f.client(), f.file(QStringLiteral("KestrelvaneClient"))}) {
        WriteAutoStartEntry(old);
        QVERIFY(boxAtStart());
        QCOMPARE(f.entryText(), written);
    }

    // An entry the desktop was told to hide is off.
    QVERIFY(Fixture::writeFile(f.entry(), written + "Hidden=true\n"));
    QVERIFY(!boxAtStart());
    QCOMPARE(ReadAutoStartProgram(), QString());

    // Switched off: the entry goes; then off stays off.
    QVERIFY(Fixture::writeFile(f.entry(), written));
    QVERIFY(boxAtStart([](TWrenfoldConfigure &w) { w.cbAutoStart->setChecked(false); }));
    QVERIFY(!QFile::exists(f.entry()));
    QVERIFY(!boxAtStart([](TWrenfoldConfigure &w) {
        w.cbAutoStart->setChecked(true);
        w.cbAutoStart->setChecked(false);
    }));
    QVERIFY(!QFile::exists(f.entry()));
}

void TestUninstall::autoStartEntryIsValid()
{
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (validator.isEmpty())
        QSKIP("desktop-file-validate (desktop-file-utils) is not installed");
    Fixture f;
    const QList<TAutoStartCommand> commands{{f.client(), {}},
                                            {QStringLiteral("/x/$HOME \"$a\" `b`\\c;&|<>~*?#()'/K"), {}},
                                            {f.client(), f.home + QStringLiteral("/50% \\c")}};
    for (const TAutoStartCommand &command : commands) {
        WriteAutoStartEntry(command);
        QProcess validate;
        validate.start(validator, {f.entry()});
        QVERIFY(validate.waitForFinished(10000));
        const QByteArray said = validate.readAllStandardOutput() + validate.readAllStandardError();
        QVERIFY2(validate.exitCode() == 0 && !said.contains("error"), said.constData());
        QCOMPARE(ReadAutoStartCommand(), command);
    }

    // The desktop itself starts a program of this folder through the entry,
    // and passes the program folder on. (Not one named like the client:
    // other tests stop those.)
    const QString gio = QStandardPaths::findExecutable(QStringLiteral("gio"));
    if (!gio.isEmpty()) {
        const QString program = f.file(QStringLiteral("StandIn"));
        const QString home = f.home + QStringLiteral("/50% \\c");
        WriteAutoStartEntry(TAutoStartCommand{program, home});
        const QString ran = f.folder.path() + QStringLiteral("/ran");
        QVERIFY(Fixture::writeFile(program, "#!/bin/sh\nprintf '%s' \"$KESTRELVANE_HOME\" > '" + ran.toUtf8() + "'\n"));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess launch;
        // Without the session's bus and file-system daemons, which a test
        // run has not and GLib would otherwise wait for.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GIO_USE_VFS"), QStringLiteral("local"));
        env.insert(QStringLiteral("GIO_USE_VOLUME_MONITOR"), QStringLiteral("unix"));
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent/kestrelvane-test-bus"));
        launch.setProcessEnvironment(env);
        // From the user's home, as at login (Configure left this process in
        // a program folder that is gone by now). The started program keeps
        // gio's output: a file, not a pipe this test closes once gio has
        // ended, which would kill the program at its first word.
        launch.setWorkingDirectory(f.folder.userHome());
        const QString said = f.folder.path() + QStringLiteral("/gio-said");
        launch.setProcessChannelMode(QProcess::MergedChannels);
        launch.setStandardOutputFile(said);
        launch.start(gio, {QStringLiteral("launch"), f.entry()});
        QVERIFY(launch.waitForFinished(20000));
        QVERIFY2(launch.exitCode() == 0, Fixture::readFile(said).constData());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(ran), 10000);
        QTRY_COMPARE(QString::fromUtf8(Fixture::readFile(ran)), home);
    }

    // GLib looks for the program before it turns "%%" into '%', so it never
    // starts one whose path holds '%': such a folder is refused, saying why,
    // and the entry that was there stays.
    const QByteArray before = f.entryText();
    try {
        WriteAutoStartEntry(QStringLiteral("/home/me/100% Mail/KestrelvaneClient"));
        QFAIL("a folder with '%' was taken");
    } catch (const kv::Exception &error) {
        QVERIFY2(error.message().contains(QStringLiteral("'%'")), qPrintable(error.message()));
        QVERIFY(error.message().contains(QStringLiteral("/home/me/100% Mail")));
    }
    QCOMPARE(f.entryText(), before);
    DeleteAutoStartEntry();
    QVERIFY(!QFile::exists(f.entry()));
    DeleteAutoStartEntry(); // nothing there: nothing to do
}

void TestUninstall::uninstall_data()
{
    QTest::addColumn<int>("answer"); // 0 Yes (complete), 1 No (partial), 2 Cancel
    QTest::addColumn<bool>("failUninstall");
    QTest::addColumn<bool>("clientObeys");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("programPort"); // the port the user left in the program
    QTest::newRow("complete") << 0 << false << true << 1 << 2501;
    QTest::newRow("partial") << 1 << false << true << 1 << 2501;
    QTest::newRow("cancel") << 2 << false << true << 0 << 2501;
    QTest::newRow("complete, a restore fails") << 0 << true << true << 0 << 2501;
    QTest::newRow("the client does not end") << 1 << false << false << 0 << 2501;
    // Still on LOCALHOST with another port: found changed, yet connected.
    QTest::newRow("complete, the port changed by hand") << 0 << false << true << 0 << 2999;
}

void TestUninstall::uninstall()
{
    QFETCH(int, answer);
    QFETCH(bool, failUninstall);
    QFETCH(bool, clientObeys);
    QFETCH(int, exitCode);
    QFETCH(int, programPort);
    const bool complete = answer == 0;
    Fixture f;
    f.failUninstall = failUninstall;
    f.programPort = programPort;
    for (const QString &name : SystemFiles + KeptFiles)
        QVERIFY(Fixture::writeFile(f.file(name), name.toUtf8() + "\n"));
    for (const char *name : {"Information.rtf", "UpdateKestrelvane.eee", "KestrelvaneClient", "UpdateKestrelvane"})
        QVERIFY(Fixture::writeFile(f.program(name), name));
    const QByteArray accounts = section(Auto, "Auto", 2500) + section(QStringLiteral("Manual One"), "Manual", 2502);
    QVERIFY(Fixture::writeFile(f.file(QStringLiteral("WFAccounts.ini")), accounts));
    WriteAutoStartEntry(f.client());
    const QByteArray entry = f.entryText();
    StandInClient client(clientObeys);

    f.dialogs->addAnswer(QStringLiteral("UninstallKind"), answer);
    // The first try to open the browser fails; the user connects and tries again.
    f.failedOpens = 1;
    f.dialogs->addAnswer(QStringLiteral("QuestionnaireNotSent"), 0);
    QString questionnaireTitle;
    QTimer answerQuestionnaire;
    answerQuestionnaire.setInterval(20);
    QObject::connect(&answerQuestionnaire, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *questions = qobject_cast<TExitQuestions *>(widget);
            if (!questions || !questions->isVisible())
                continue;
            answerQuestionnaire.stop();
            questionnaireTitle = questions->windowTitle();
            if (failUninstall) {
                questions->bCancel->click();
                return;
            }
            questions->cbxReason->setCurrentIndex(2);
            questions->HowLongButtons->button(1)->click();
            questions->ebEmailAdr->setText(QStringLiteral("a b+c@d.example"));
            questions->mbComment->setPlainText(QStringLiteral("slow & odd\nbye"));
            questions->bSendit->click();
        }
    });
    answerQuestionnaire.start();

    TWrenfoldConfigure window({QStringLiteral("uninstall")});
    QVERIFY(f.run(window));
    QCOMPARE(window.ExitCode, exitCode);

    if (answer == 2 || !clientObeys) {
        // Nothing at all was changed.
        QCOMPARE(f.read(QStringLiteral("WFAccounts.ini")), accounts);
        QCOMPARE(f.entryText(), entry);
        QCOMPARE(f.programServer, QStringLiteral("LOCALHOST"));
        for (const QString &name : SystemFiles + KeptFiles)
            QVERIFY2(QFile::exists(f.file(name)), qPrintable(name));
        QCOMPARE(client.asked, answer != 2);
        if (!clientObeys)
            QVERIFY(f.dialogs->shownTexts().join('\n').contains("The Kestrelvane Client does not end."));
        return;
    }
    QVERIFY(client.asked);
    // The start at login is gone, whatever else happened.
    QVERIFY(!QFile::exists(f.entry()));
    for (const QString &name : KeptFiles)
        QVERIFY2(QFile::exists(f.file(name)), qPrintable(name));
    if (failUninstall || programPort != 2501) {
        // The account that still points at the proxy keeps its record and
        // every data file stays; the message names it.
        QCOMPARE(f.programServer, QStringLiteral("LOCALHOST"));
        QVERIFY(f.read(QStringLiteral("WFAccounts.ini")).contains("[" + Auto.toUtf8() + "]"));
        QVERIFY(!f.read(QStringLiteral("WFAccounts.ini")).contains("[Manual One]"));
        for (const QString &name : SystemFiles)
            QVERIFY2(QFile::exists(f.file(name)), qPrintable(name));
        const QString shown = f.dialogs->shownTexts().join('\n');
        QVERIFY2(shown.contains("Uninstall Failed.\r\nLeft in place:\r\nThe eMail Account: " + Auto + " still uses Kestrelvane."),
                 qPrintable(shown));
        // There is no apply inside the uninstall.
        QVERIFY2(!shown.contains("apply again"), qPrintable(shown));
        if (programPort != 2501)
            QVERIFY2(shown.contains("then run the uninstall again."), qPrintable(shown));
        QCOMPARE(f.opened.isEmpty(), failUninstall);
        return;
    }
    QCOMPARE(f.programServer, QStringLiteral("pop.example.org"));
    // The uninstall says it is done before it ends.
    const QList<kv::ScriptedDialogs::Shown> shown = f.dialogs->shown();
    QVERIFY(!shown.isEmpty());
    QCOMPARE(shown.last().id, QStringLiteral("UninstallDone"));
    QVERIFY2(shown.last().text.startsWith(QStringLiteral("Kestrelvane has been uninstalled.")), qPrintable(shown.last().text));
    QCOMPARE(shown.last().text.contains(QStringLiteral("data files were deleted")), complete);
    if (complete) {
        QCOMPARE(questionnaireTitle, QStringLiteral("Kestrelvane Configure"));
        for (const QString &name : SystemFiles)
            QVERIFY2(!QFile::exists(f.file(name)), qPrintable(name));
        // Beside the programs, what the updater left goes; the programs stay.
        for (const char *name : {"Information.rtf", "UpdateKestrelvane.eee"})
            QVERIFY2(!QFile::exists(f.program(name)), name);
        for (const char *name : {"KestrelvaneClient", "UpdateKestrelvane"})
            QVERIFY2(QFile::exists(f.program(name)), name);
        QCOMPARE(f.opened.size(), 2);
        QCOMPARE(f.opened.last().toString(QUrl::FullyEncoded),
                 WebAddresses::siteRoot()
                     + "/executables/answers.exe/exit?R=2&T=1&E=a+b%2Bc@d.example&C=slow+%26+odd%0D%0Abye");
    } else {
        QVERIFY(!f.read(QStringLiteral("WFAccounts.ini")).contains("["));
        for (const QString &name : SystemFiles)
            QVERIFY2(QFile::exists(f.file(name)), qPrintable(name));
        QVERIFY(f.opened.isEmpty());
    }
}

// Wine running for the prefix keeps the registry from being written: the
// uninstall says what to do about it in its own words, since there is no
// apply to repeat.
void TestUninstall::wineHoldsTheUninstall()
{
    Fixture f;
    f.viaRegistry = true;
    const QByteArray accounts = section(Auto, "Auto", 2500);
    QVERIFY(Fixture::writeFile(f.file(QStringLiteral("WFAccounts.ini")), accounts));
    const QString prefix = f.folder.winePrefix();
    kvtest::FakeWineServer wine(kv::WinePrefix(prefix).serverFolders().first());
    QVERIFY(wine.started());
    StandInClient client(true);
    f.dialogs->addAnswer(QStringLiteral("UninstallKind"), 1);

    TWrenfoldConfigure window({QStringLiteral("uninstall")});
    window.WineWait = std::chrono::milliseconds(300);
    QVERIFY(f.run(window));
    QCOMPARE(window.ExitCode, 0);
    const QString shown = f.dialogs->shownTexts().join('\n');
    QVERIFY2(shown.contains(QStringLiteral("Close the Windows programs and run the uninstall again.")), qPrintable(shown));
    QVERIFY2(!shown.contains(QStringLiteral("apply")), qPrintable(shown));
    QCOMPARE(f.read(QStringLiteral("WFAccounts.ini")), accounts);
}

void TestUninstall::announcementsByTheirExactName()
{
    // Only regular files named exactly "Announce*.rtf" are the client's.
    kvtest::TestFolder folder;
    for (const char *name : {"Announce1.rtf", "Announce-July.rtf", "announce-notes.rtf", "ANNOUNCE2.RTF", "Announce3.RTF",
                             "MyAnnounce.rtf", "mine.txt"})
        QVERIFY(Fixture::writeFile(folder.file(QLatin1String(name)), "x"));
    QVERIFY(QFile::link(folder.file(QStringLiteral("mine.txt")), folder.file(QStringLiteral("Announce-link.rtf"))));
    QVERIFY(QDir().mkpath(folder.file(QStringLiteral("Announce-folder.rtf"))));
    QStringList announcements;
    for (const QString &name : DataFileNames(folder.path(), {}))
        if (name.startsWith(QLatin1String("announce"), Qt::CaseInsensitive) && !name.endsWith(QLatin1String(".lock")))
            announcements.append(name);
    announcements.sort();
    QCOMPARE(announcements, (QStringList{"Announce-July.rtf", "Announce1.rtf"}));
}

QTEST_MAIN(TestUninstall)
#include "tst_uninstall.moc"
