// The updater end to end against the HTTP double, with a stand-in client
// (its quit channel) and stand-in programs that log how they were started.
#include "Await.h"
#include "BigHint.h"
#include "Dialogs.h"
#include "HttpDouble.h"
#include "IniFile.h"
#include "KestrelvaneUpdate.h"
#include "NamedEvents.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "StartedPrograms.h"
#include "TestFolder.h"
#include "WindowChannel.h"

#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QScreen>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <functional>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

const QByteArray Args = "KestrelvanePE;3.1.0.0";

// Builds a shell program that appends its tag and its arguments to started.log in its working
// folder, so the log also shows which folder it ran in. With no arguments the space before $*
// stays, so Announce logs "announce " with a trailing space, and a client started with UPDATED
// logs "new-client UPDATED".
QByteArray script(const QByteArray &tag)
{
    return "#!/bin/sh\necho \"" + tag + " $*\" >> started.log\n";
}

// Finds the notice by object name among the top-level widgets and returns the first visible one,
// or null. QTRY_VERIFY and the 10 ms watchers poll it, so even a notice that is shown only briefly
// is caught.
QWidget *visibleHint()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->objectName() == "BigHint" && w->isVisible())
            return w;
    return nullptr;
}

// Wraps manifest text in RTF, with each line becoming one paragraph that ends in \par and CRLF.
// The tests' lists are lines of product;version;file, then a blank line, then news. For
// "A\n\nnews" this gives three paragraphs, and nothingToDo expects the window to show only the
// text after the blank line.
QByteArray manifest(const QByteArray &lines)
{
    // As a word processor saves it.
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252{\\fonttbl{\\f0 Arial;}}\\pard\\f0 ";
    for (const QByteArray &line : lines.split('\n'))
        rtf += line + "\\par\r\n";
    return rtf + "}";
}

// A web server's fault, served over the good files.
using ServeProblem = std::function<void(kvtest::HttpDouble &web)>;

// Returns a file's permission bits, including setuid, setgid and sticky. The 07777 mask drops the
// file type bits, so the result compares directly with 0700 or 0600. A failed stat gives -1, which
// matches no mode.
int modeOf(const QString &path)
{
    struct stat info;
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

// Lets the data columns hold a std::function. An empty ServeProblem, which rows without a server
// problem pass, is skipped by the if (problem) check.
Q_DECLARE_METATYPE(ServeProblem)

class TestUpdater : public QObject
{
    Q_OBJECT
private slots:
    // Qt runs initTestCase once, and runs init and cleanup around every test function and every
    // data row. Each row therefore starts with a new folder, web server, dialog script and quit
    // count.
    void initTestCase();
    void init();
    void cleanup();
    void nothingToDo();
    void newerClientInstalledAndClientStartedOnce();
    void refusedDownloadsLeaveOldFiles_data();
    void refusedDownloadsLeaveOldFiles();
    void neverBackToAnOlderRelease_data();
    void neverBackToAnOlderRelease();
    void failedInstallPutsBackEveryFile();
    void interruptedInstallIsPutRightAtTheNextStart_data();
    void interruptedInstallIsPutRightAtTheNextStart();
    void installKilledAtAnyChangeEndsAllOldOrAllNew();
    void nothingIsInstalledOverAnInterruptedInstall();
    void filesChangeOnlyOnceTheClientHasEnded();
    void clientThatKeepsItsLockIsNotReplaced();
    void releaseSignedByTheMakersCommand();
    void newUpdaterWaitsForTheClient();
    void silentRunClosesByItself();
    void scheduledRunWithScreensWaitsForTheUser();
    void silentRunNotDue_data();
    void silentRunNotDue();
    void silentRunEndsWhenTheClientDoesNotStop();
    void noConnectionBlinksAndQuits();
    void scheduledRunWithoutConnectionSaysSoOnceADay();
    void programRunsSilentlyAndFreesItsEvent();
    void programsBesideTheUpdaterDataInTheProgramFolder_data();
    void programsBesideTheUpdaterDataInTheProgramFolder();
    void blinkingNotice();

private:
    void writeProgram(const QString &name, const QByteArray &text);
    void setSettings(int visible, int days, int lastCheckedDaysAgo);
    QStringList started() const;
    // Opens the stand-in client's window; quits counts its WM_QUITs.
    void startClient(bool obeys = true);
    TKestrelvaneUpdate *openWindow(const QByteArray &arguments, const QByteArray &second = {});
    void runUpdate(TKestrelvaneUpdate *window, QPushButton *button);
    QStringList leftovers() const;
    // The updater as its own process, started as the client's daily run;
    // killed just before that change of an install when one is given.
    std::unique_ptr<QProcess> runUpdater(const QByteArray &killBeforeChange) const;

    // Each is owned for one test only: init creates them and cleanup destroys them.
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<kvtest::HttpDouble> m_web;
    std::unique_ptr<kv::WindowChannel> m_client;
    std::unique_ptr<TKestrelvaneUpdate> m_window;
    // Points at the dialog object whose ownership init hands to kv::setDialogs. It is kept so
    // tests can read which boxes were shown and with what text.
    kv::ScriptedDialogs *m_dialogs = nullptr;
    // Counts the quit requests the client channel received. It is reset in init and again in each
    // round of the killed-install loop, because startClient does not reset it.
    int m_quits = 0;
    // Their tags in started.log tell which client program was in place when the client was started
    // again.
    const QByteArray m_oldClient = script("old-client");
    const QByteArray m_newClient = script("new-client");
};

// Fails the whole test case at once if adopting started programs does not succeed. Later checks
// call kvtest::startedProgramsEnded before they trust started.log.
void TestUpdater::initTestCase()
{
    QVERIFY(kvtest::adoptStartedPrograms());
}

void TestUpdater::init()
{
    // A fresh folder for every test, with the programs expected beside their data.
    m_folder = std::make_unique<kvtest::TestFolder>();
    // The usual install: the programs beside their data.
    m_folder->setProgramsPath(m_folder->path());
    // Every test gets a listening web double that serves the root page. Tests then add the
    // manifest and files they need; the no-connection tests instead point
    // KESTRELVANE_TEST_WEB_PORT at a port that nobody listens on.
    m_web = std::make_unique<kvtest::HttpDouble>();
    QVERIFY(m_web->listen());
    m_web->useAsWebHost();
    m_web->serve("/", "<html>home</html>");
    // Dialogs are scripted in every test. The raw pointer outlives the move into kv::setDialogs
    // and is used to read shownTexts and shown.
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
    m_quits = 0;
    // Each test starts from the old client and the Announce program, both executable by the owner
    // only.
    writeProgram("KestrelvaneClient", m_oldClient);
    writeProgram("Announce", script("announce"));
}

void TestUpdater::cleanup()
{
    // Destroys in reverse order of dependence: first the window, while the channel, server and
    // folder it uses still exist, and the folder last.
    m_window.reset();
    m_client.reset();
    m_web.reset();
    m_folder.reset();
}

void TestUpdater::writeProgram(const QString &name, const QByteArray &text)
{
    // Owner read, write and execute only, so a program written here has mode 0700.
    // newerClientInstalledAndClientStartedOnce expects a replaced client to keep that mode.
    QVERIFY(m_folder->write(name, text));
    QFile::setPermissions(m_folder->file(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

void TestUpdater::setSettings(int visible, int days, int lastCheckedDaysAgo)
{
    // Writes the scheduling keys into Updater.ini in the folder. With Visible Update at 1 a
    // scheduled run ends by itself, and at 0 it waits for the user, as the scheduled-run tests
    // show. An Auto Update Days of 0 is never due.
    kv::IniFile ini(m_folder->file("Updater.ini"));
    ini.writeInteger("Main", "Visible Update", visible);
    ini.writeInteger("Main", "Auto Update Days", days);
    // A negative count writes no Last Checked and leaves any earlier one in place, which is why
    // the killed-install loop deletes Updater.ini before each round. A count of 0 means today and
    // 2 means two days back.
    if (lastCheckedDaysAgo >= 0) {
        const QDate day = QDate::currentDate().addDays(-lastCheckedDaysAgo);
        // The date is written in the system's short format with the year widened to four digits. A
        // format of M/d/yy becomes M/d/yyyy, while a format that already holds yyyy is kept as it
        // is.
        QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
        if (!format.contains("yyyy"))
            format.replace("yy", "yyyy");
        ini.writeString("Main", "Last Checked", QLocale::system().toString(day, format));
    }
}

QStringList TestUpdater::started() const
{
    // Gives one entry per started program, with empty lines dropped. Before anything has run the
    // list is empty, as the checks right after a killed run expect.
    return QString::fromUtf8(m_folder->read("started.log")).split('\n', Qt::SkipEmptyParts);
}

void TestUpdater::startClient(bool obeys)
{
    // Listens under the window name TClient. Calling startClient again replaces the channel, as
    // the killed-install loop and the two-run program-folder test do once a client has quit.
    m_client = std::make_unique<kv::WindowChannel>(QStringLiteral("TClient"));
    QVERIFY(m_client->listen());
    // With obeys false the channel counts the request but stays open.
    // silentRunEndsWhenTheClientDoesNotStop uses this to get a client that does not stop.
    connect(m_client.get(), &kv::WindowChannel::quitRequested, this, [this, obeys] {
        ++m_quits;
        // The window goes once the message is handled, as the client's does.
        if (obeys)
            QMetaObject::invokeMethod(m_client.get(), &kv::WindowChannel::close, Qt::QueuedConnection);
    });
}

TKestrelvaneUpdate *TestUpdater::openWindow(const QByteArray &arguments, const QByteArray &second)
{
    // Replacing m_window destroys any window an earlier call opened, so a test can open several
    // windows in turn, as scheduledRunWithoutConnectionSaysSoOnceADay does.
    m_window = std::make_unique<TKestrelvaneUpdate>();
    QStringList list;
    // Empty arguments are left out, so the list holds zero, one or two entries; in the scheduled
    // tests the second is the SILENT flag.
    if (!arguments.isEmpty())
        list << QString::fromLatin1(arguments);
    if (!second.isEmpty())
        list << QString::fromLatin1(second);
    // The start is handed to kv::spawn and openWindow returns without waiting for it. Callers
    // therefore wait on visibility, updateEnded or finished.
    kv::spawn(m_window->FormCreate(list));
    return m_window.get();
}

void TestUpdater::runUpdate(TKestrelvaneUpdate *window, QPushButton *button)
{
    // The button is pressed only once the window is shown. The spy is attached before the click so
    // that an end signalled during the click still counts, and ten seconds cover the slow-download
    // rows.
    QTRY_VERIFY(window->isVisible());
    QSignalSpy ended(window, &TKestrelvaneUpdate::updateEnded);
    button->click();
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, 10000);
}

QStringList TestUpdater::leftovers() const
{
    // Unfinished work shows up as files ending in .part. QDir::Hidden is needed because the
    // journal and the copies start with a dot, such as .UpdateJournal.part or
    // .Notes.txt.old0.part.
    return QDir(m_folder->path()).entryList({"*.part"}, QDir::Files | QDir::Hidden);
}

std::unique_ptr<QProcess> TestUpdater::runUpdater(const QByteArray &killBeforeChange) const
{
    // Starts the UpdateKestrelvane program from the build folder with the installed version and
    // SILENT, as the client's daily run does. It returns at once; callers poll the process state
    // with QTRY so that this event loop keeps answering the web double's requests.
    auto updater = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The number tells which change of the install the updater is killed before; with an empty
    // value it runs to its end.
    if (!killBeforeChange.isEmpty())
        env.insert("KESTRELVANE_TEST_KILL_BEFORE_CHANGE", QString::fromLatin1(killBeforeChange));
    updater->setProcessEnvironment(env);
    updater->start(kvtest::binDir() + "/UpdateKestrelvane", { QString::fromLatin1(Args), "SILENT" });
    return updater;
}

void TestUpdater::nothingToDo()
{
    m_web->serveSigned("/Information.rtf", manifest("OtherPE;9.0;Other.eee\nKestrelvanePE;3.1.0.0;KestrelvaneClient.eee\n\nNews of today"));
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    // The window reports success and shows only the news after the blank line of the list.
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    QCOMPARE(window->RichEdit1->toPlainText(), QStringLiteral("News of today\n"));
    QCOMPARE(window->lLastVersion->text(), QStringLiteral("Last Version: 3.1.0.0"));
    // The label ends with today's date as MM/dd/yyyy, whatever the system's short format is.
    QVERIFY(window->lLastChecked->text().endsWith(QDate::currentDate().toString("MM/dd/yyyy")));
    QVERIFY(!m_web->requestedPaths().contains("/KestrelvaneClient.eee"));
    QVERIFY(!m_web->requestedPaths().contains("/Other.eee"));
    QCOMPARE(m_quits, 0);
    // The downloaded list is kept in the folder as RTF.
    QVERIFY(m_folder->read("Information.rtf").startsWith("{\\rtf1"));
    QTRY_COMPARE(started(), QStringList{"announce "});
    window->close();
    // After closing, the offered version is saved as Last Version.
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version"), QStringLiteral("3.1.0.0"));
    // Checked before the last comparison, so that no program still running could add a line after
    // it.
    QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
    QCOMPARE(started(), QStringList{"announce "}); // no client start: none was stopped
}

void TestUpdater::newerClientInstalledAndClientStartedOnce()
{
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nVersion 3.2"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    QCOMPARE(m_quits, 1);
    // The download arrives as KestrelvaneClient.eee and is installed under the name without .eee;
    // afterwards the .eee file itself is gone.
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    QVERIFY(QFileInfo(m_folder->file("KestrelvaneClient")).isExecutable());
    // The replaced program keeps its mode; the new list is the user's alone.
    QCOMPARE(modeOf(m_folder->file("KestrelvaneClient")), 0700);
    QCOMPARE(modeOf(m_folder->file("Information.rtf")), 0600);
    QVERIFY(!QFileInfo::exists(m_folder->file("KestrelvaneClient.eee")));
    QVERIFY(leftovers().isEmpty());
    // Announce is started as the update ends, before the window closes; the
    // log shows the order only once it has run.
    QTRY_COMPARE(started(), QStringList{"announce "});
    window->close();
    QTRY_COMPARE(started().size(), 2);
    QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
    // The parentheses keep the list's comma from splitting the macro arguments. The restarted
    // client is the new one, given UPDATED, after Announce.
    QCOMPARE(started(), (QStringList{"announce ", "new-client UPDATED"}));
    // The updater sends KVNUpdate as its user agent.
    QCOMPARE(m_web->requests().last().headers.value("user-agent"), QByteArray("KVNUpdate"));
}

void TestUpdater::refusedDownloadsLeaveOldFiles_data()
{
    QTest::addColumn<QByteArray>("manifestLines");
    // What the web server then serves otherwise, over the good files.
    QTest::addColumn<ServeProblem>("problem");
    QTest::addColumn<QString>("message");
    // What ErrorLog.txt says besides; empty: not looked at.
    QTest::addColumn<QByteArray>("logged");
    // Most rows serve this newer list, so only the server problem decides the outcome. The last
    // three need no server problem: their lists are refused for the file they name or the version
    // they offer.
    const QByteArray newer = "KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews";
    // A signature made over other content, for the right name and version, is refused as unsigned.
    QTest::newRow("bad signature") << newer << ServeProblem([](kvtest::HttpDouble &web) {
        web.serve("/KestrelvaneClient.eee.sig",
                  kvtest::signWithTestKey("KestrelvaneClient.eee", "3.2.0", "something else"));
    }) << "KestrelvaneClient.eee is not signed" << QByteArray();
    QTest::newRow("404 page") << newer << ServeProblem([](kvtest::HttpDouble &web) {
        // An HTTP error on a file or on the list itself is reported with its status code in
        // brackets.
        web.serveStatus("/KestrelvaneClient.eee", 404);
    }) << "(404) ERROR RETRIEVING FILE: KestrelvaneClient.eee" << QByteArray();
    QTest::newRow("500 page for the manifest")
        << newer << ServeProblem([](kvtest::HttpDouble &web) { web.serveStatus("/Information.rtf", 500); })
        << "(500) ERROR RETRIEVING FILE: Information.rtf" << QByteArray();
    QTest::newRow("manifest not signed") << newer << ServeProblem([](kvtest::HttpDouble &web) {
        // 64 bytes of x take the place of the list's signature.
        web.serve("/Information.rtf.sig", QByteArray(64, 'x'));
    }) << "Information.rtf is not signed" << QByteArray();
    QTest::newRow("short body") << newer << ServeProblem([this](kvtest::HttpDouble &web) {
        // This body is refused with the retrieval error and no status code.
        web.serveShort("/KestrelvaneClient.eee", m_newClient, 10);
    }) << "ERROR RETRIEVING FILE: KestrelvaneClient.eee" << QByteArray();
    QTest::newRow("older signed client under a newer manifest") << newer << ServeProblem([](kvtest::HttpDouble &web) {
        // Properly signed, but for 3.0.0 while the list says 3.2.0. The signature binds the
        // version, so the file counts as unsigned.
        web.serveSigned("/KestrelvaneClient.eee", script("older-client"), "3.0.0");
    }) << "KestrelvaneClient.eee is not signed" << QByteArray();
    QTest::newRow("signed manifest served as the client") << newer << ServeProblem([newer](kvtest::HttpDouble &web) {
        // The maker's own signed manifest, as a program.
        web.serve("/KestrelvaneClient.eee", manifest(newer));
        // The signature names Information.rtf with an empty version. It binds the file name too,
        // so a validly signed list served under the client's name is refused.
        web.serve("/KestrelvaneClient.eee.sig", kvtest::signWithTestKey("Information.rtf", "", manifest(newer)));
    }) << "KestrelvaneClient.eee is not signed" << QByteArray();
    QTest::newRow("trickling server") << newer << ServeProblem([this](kvtest::HttpDouble &web) {
        // With the one-second deadline set in the test, this slow download is cut off, and
        // ErrorLog.txt records that it did not end in time.
        web.serveSlow("/KestrelvaneClient.eee", m_newClient, 1, 50);
    }) << "ERROR RETRIEVING FILE: KestrelvaneClient.eee" << QByteArray("did not end within");
    // 4 << 20 is 4194304 bytes announced against the limit of 1 << 20 = 1048576 set in the test,
    // which is the number the log line quotes.
    QTest::newRow("file above the size limit") << newer << ServeProblem([](kvtest::HttpDouble &web) {
        // Announced, never sent: the answer is refused by its length alone.
        web.serveStalled("/KestrelvaneClient.eee", QByteArray(4 << 20, 'x'), 0);
    }) << "ERROR RETRIEVING FILE: KestrelvaneClient.eee" << QByteArray("longer than 1048576 bytes");
    // A name with a folder part is refused before anything is installed.
    QTest::newRow("path in the name") << QByteArray("KestrelvanePE;3.2.0;../KestrelvaneClient.eee\n\nnews")
                                      << ServeProblem() << "cannot be installed: ../KestrelvaneClient.eee"
                                      << QByteArray();
    QTest::newRow("user data file") << QByteArray("KestrelvanePE;3.2.0;Whitelist.lst\n\nnews") << ServeProblem()
                                    << "cannot be installed: Whitelist.lst" << QByteArray();
    QTest::newRow("older release") << QByteArray("KestrelvanePE;3.0.9;KestrelvaneClient.eee\n\nnews") << ServeProblem()
                                   << "The update list offers version 3.0.9, older than the installed 3.1.0.0"
                                   << QByteArray();
}

void TestUpdater::refusedDownloadsLeaveOldFiles()
{
    QFETCH(QByteArray, manifestLines);
    QFETCH(ServeProblem, problem);
    QFETCH(QString, message);
    QFETCH(QByteArray, logged);
    // A user list and an old manifest that must come through every row unchanged.
    m_folder->write("Whitelist.lst", "friend@example.org\r\n");
    m_folder->write("Information.rtf", "old manifest");
    m_web->serveSigned("/Information.rtf", manifest(manifestLines));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    m_web->serveSigned("/Whitelist.lst", "spam@example.org\r\n", "3.2.0");
    // The problem is applied after the good files are served, replacing what was served at the
    // same path.
    if (problem)
        problem(*m_web);
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    // Lowered limits let the trickle and size rows fail within one second and one MiB.
    window->Flow.DownloadDeadline = 1s;
    window->Flow.MaxFileBytes = 1 << 20;
    runUpdate(window, window->Button1);

    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QCOMPARE(m_folder->read("Whitelist.lst"), QByteArray("friend@example.org\r\n"));
    QVERIFY(leftovers().isEmpty());
    // No quit request is expected: every refusal comes before the client is stopped.
    QCOMPARE(m_quits, 0);
    // The reason reaches both a dialog box and the status bar. The shown texts are joined with |
    // so that a failure message lists all of them.
    QVERIFY2(m_dialogs->shownTexts().join('|').contains(message), qPrintable(m_dialogs->shownTexts().join('|')));
    QVERIFY(window->StatusBar1->currentMessage().contains(message));
    // A refused update does not count as a check: the label still says Never, and Last Checked
    // stays unwritten after closing.
    QCOMPARE(window->lLastChecked->text(), QStringLiteral("Last Checked: Never"));
    // Nothing is put in place, the manifest included.
    QCOMPARE(m_folder->read("Information.rtf"), QByteArray("old manifest"));
    // An empty logged value passes, because QByteArray::contains is true for an empty array.
    QVERIFY(m_folder->read("ErrorLog.txt").contains(logged));
    window->close();
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Checked"), QString());
    QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
    QCOMPARE(started(), QStringList{"announce "}); // and no client start
}

void TestUpdater::neverBackToAnOlderRelease_data()
{
    // arguments carries the installed version, lastVersion the Last Version already recorded
    // (empty means none), and offered the list's version. force presses Force Re-Update (Button3)
    // instead of Button1, and installed is the expected outcome.
    QTest::addColumn<QByteArray>("arguments");
    QTest::addColumn<QString>("lastVersion");
    QTest::addColumn<QByteArray>("offered");
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("installed");
    // 3.0.0 under an installed 3.2.0 is refused, forced or not.
    QTest::newRow("older list") << QByteArray("KestrelvanePE;3.2.0") << QString() << QByteArray("3.0.0") << false << false;
    QTest::newRow("older list, Force Re-Update")
        << QByteArray("KestrelvanePE;3.2.0") << QString() << QByteArray("3.0.0") << true << false;
    QTest::newRow("older than the last installed")
        << QByteArray("KestrelvanePE;3.1.0.0") << "3.2.0" << QByteArray("3.1.0.0") << false << false;
    QTest::newRow("older than the last installed, Force Re-Update")
        << QByteArray("KestrelvanePE;3.1.0.0") << "3.2.0" << QByteArray("3.1.0.0") << true << false;
    // Forcing reinstalls the very release that is recorded, and 3.3 counts as newer than 3.2.0.
    QTest::newRow("the installed release, Force Re-Update")
        << QByteArray("KestrelvanePE;3.2.0") << "3.2.0" << QByteArray("3.2.0") << true << true;
    QTest::newRow("a newer release, Force Re-Update")
        << QByteArray("KestrelvanePE;3.2.0") << "3.2.0" << QByteArray("3.3") << true << true;
}

void TestUpdater::neverBackToAnOlderRelease()
{
    // Every file correctly signed for what the list says: only the versions
    // tell an old release from the installed one.
    QFETCH(QByteArray, arguments);
    QFETCH(QString, lastVersion);
    QFETCH(QByteArray, offered);
    QFETCH(bool, force);
    QFETCH(bool, installed);
    m_folder->write("Information.rtf", "installed manifest");
    m_folder->write("Notes.txt", "installed notes");
    // Only rows with a recorded version write Last Version; the others start without one.
    if (!lastVersion.isEmpty())
        kv::IniFile(m_folder->file("Updater.ini")).writeString("Main", "Last Version", lastVersion);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;" + offered + ";KestrelvaneClient.eee\nKestrelvanePE;"
                                                    + offered + ";Notes.txt\n\nnews of " + offered));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, offered);
    m_web->serveSigned("/Notes.txt", "notes of " + offered, offered);
    startClient();
    TKestrelvaneUpdate *window = openWindow(arguments);
    // Button3 starts the forced run.
    runUpdate(window, force ? window->Button3 : window->Button1);
    window->close();
    const QString recorded = kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version");
    if (installed) {
        QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
        QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
        QCOMPARE(m_folder->read("Notes.txt"), "notes of " + offered);
        QCOMPARE(recorded, QString::fromLatin1(offered));
        return;
    }
    // The message is matched without the installed version, which comes from the argument in some
    // rows and from Last Version in others.
    const QString message = QStringLiteral("The update list offers version %1, older than the installed").arg(QString::fromLatin1(offered));
    QVERIFY2(m_dialogs->shownTexts().join('|').contains(message), qPrintable(m_dialogs->shownTexts().join('|')));
    // The client file is never fetched and the client is never stopped, and no file changes, the
    // list included.
    QVERIFY(!m_web->requestedPaths().contains("/KestrelvaneClient.eee"));
    QCOMPARE(m_quits, 0);
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QCOMPARE(m_folder->read("Notes.txt"), QByteArray("installed notes"));
    QCOMPARE(m_folder->read("Information.rtf"), QByteArray("installed manifest"));
    QVERIFY(leftovers().isEmpty());
    // Last Version keeps what the row recorded, empty or 3.2.0, and no check is recorded.
    QCOMPARE(recorded, lastVersion);
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Checked"), QString());
}

void TestUpdater::failedInstallPutsBackEveryFile()
{
    // Both files arrive and check out; the second cannot take its place (a
    // folder holds its name), after the first already has.
    m_folder->write("Information.rtf", "old manifest");
    // A non-empty folder named Configure. The downloaded Configure.eee cannot take its place, and
    // the folder and its content are left as they are.
    QVERIFY(QDir(m_folder->path()).mkpath("Configure/keep"));
    m_web->serveSigned("/Information.rtf",
                       manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nKestrelvanePE;3.2.0;Configure.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    m_web->serveSigned("/Configure.eee", script("configure"), "3.2.0");
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);

    // The status names the file that failed. The client, already replaced before that failure, is
    // put back with its executable bit, and the list is not installed.
    QVERIFY2(window->StatusBar1->currentMessage().contains("Configure.eee could not be installed"),
             qPrintable(window->StatusBar1->currentMessage()));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QVERIFY(QFileInfo(m_folder->file("KestrelvaneClient")).isExecutable());
    QCOMPARE(m_folder->read("Information.rtf"), QByteArray("old manifest"));
    QVERIFY(QFileInfo(m_folder->file("Configure/keep")).isDir());
    QVERIFY(leftovers().isEmpty());
    QCOMPARE(window->lLastChecked->text(), QStringLiteral("Last Checked: Never"));
    window->close();
    // No version is recorded for an install that was put back.
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version"), QString());
    // The client was stopped, so it is started again; no installer ran.
    QTRY_COMPARE(started().size(), 2);
    QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
    // Announce and the client may log in either order, so only membership is checked.
    QVERIFY2(started().contains("announce ") && started().contains("old-client UPDATED"), qPrintable(started().join('|')));
}

void TestUpdater::interruptedInstallIsPutRightAtTheNextStart_data()
{
    // newCopyLost deletes the downloaded Notes.txt copy after the kill, so the next start cannot
    // finish the install and must undo it. clientStopsLate first holds the Running lock through
    // one extra start.
    QTest::addColumn<bool>("newCopyLost");
    QTest::addColumn<bool>("clientStopsLate");
    QTest::newRow("finished") << false << false;
    QTest::newRow("undone, a new copy lost") << true << false;
    QTest::newRow("finished once the client stops") << false << true;
}

void TestUpdater::interruptedInstallIsPutRightAtTheNextStart()
{
    QFETCH(bool, newCopyLost);
    QFETCH(bool, clientStopsLate);
    const QByteArray information = manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nKestrelvanePE;3.2.0;Notes.txt\n\nnews");
    m_folder->write("Information.rtf", "installed manifest");
    m_folder->write("Notes.txt", "installed notes");
    m_web->serveSigned("/Information.rtf", information);
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    m_web->serveSigned("/Notes.txt", "new notes", "3.2.0");
    startClient();

    // A scheduled run is killed between its first two renames: after its
    // three downloads, the journal, the client's second name and its rename.
    setSettings(1, 2, -1);
    // Change 7 leaves the folder half new: the client has been swapped but Notes.txt not yet.
    auto killed = runUpdater("7");
    QTRY_COMPARE_WITH_TIMEOUT(killed->state(), QProcess::NotRunning, 15000);
    // CrashExit shows the kill rather than a normal end.
    QCOMPARE(killed->exitStatus(), QProcess::CrashExit);
    QCOMPARE(m_quits, 1);
    // The client is the new program while the notes are still the installed ones, and the .part
    // files remain.
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    QCOMPARE(m_folder->read("Notes.txt"), QByteArray("installed notes"));
    QVERIFY(!leftovers().isEmpty());
    // Nothing restarted the client, since the run died before its end.
    QVERIFY(started().isEmpty());
    if (newCopyLost) {
        // Before Notes.txt is touched, only its downloaded copy matches this pattern; exactly one
        // is expected, and it is removed.
        const QStringList copies = QDir(m_folder->path()).entryList({".Notes.txt.*.part"}, QDir::Files | QDir::Hidden);
        QVERIFY2(copies.size() == 1, qPrintable(leftovers().join(' ')));
        QVERIFY(QFile::remove(m_folder->file(copies.first())));
    }

    // The next start, a scheduled one that is not due, puts it right first;
    // not while a client runs that does not stop.
    setSettings(1, 2, 0);
    // Checked today, so the following starts are not due and only repair the install.
    if (clientStopsLate) {
        // The test holds the client's Running lock itself. It is released when this block ends,
        // before the final start.
        kv::NamedLock running(QString::fromLatin1(kv::events::Running));
        QVERIFY(running.tryAcquire());
        auto waiting = runUpdater({});
        QTRY_COMPARE_WITH_TIMEOUT(waiting->state(), QProcess::NotRunning, 15000);
        QCOMPARE(m_folder->read("Notes.txt"), QByteArray("installed notes"));
        // The waiting start changes nothing and says why in the log.
        QVERIFY(m_folder->read("ErrorLog.txt").contains("an interrupted install waits: the client did not stop"));
        QVERIFY(started().isEmpty());
    }
    auto next = runUpdater({});
    QTRY_COMPARE_WITH_TIMEOUT(next->state(), QProcess::NotRunning, 15000);
    QCOMPARE(next->exitStatus(), QProcess::NormalExit);
    QVERIFY(leftovers().isEmpty());
    const QString lastVersion = kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version");
    // Without the new notes the install is undone. Every file, the list included, is the installed
    // one, and no version is recorded.
    if (newCopyLost) {
        QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
        QCOMPARE(m_folder->read("Notes.txt"), QByteArray("installed notes"));
        QCOMPARE(m_folder->read("Information.rtf"), QByteArray("installed manifest"));
        QCOMPARE(lastVersion, QString());
        QVERIFY(m_folder->read("ErrorLog.txt").contains("could not be finished and was undone"));
    } else {
        // Otherwise the journal is finished: the new client with its executable bit, the new notes
        // and list, and Last Version 3.2.0.
        QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
        QVERIFY(QFileInfo(m_folder->file("KestrelvaneClient")).isExecutable());
        QCOMPARE(m_folder->read("Notes.txt"), QByteArray("new notes"));
        QCOMPARE(m_folder->read("Information.rtf"), information);
        QCOMPARE(lastVersion, QStringLiteral("3.2.0"));
        QVERIFY(m_folder->read("ErrorLog.txt").contains("an interrupted install of version 3.2.0 was finished"));
    }
    // The client the killed run had stopped is started again, once.
    QTRY_COMPARE(started().size(), 1);
    // The client that is restarted is whichever program the repair left in place.
    QCOMPARE(started().first(), QString::fromLatin1(newCopyLost ? "old-client UPDATED" : "new-client UPDATED"));
}

void TestUpdater::installKilledAtAnyChangeEndsAllOldOrAllNew()
{
    // Three files replace old ones, one is new to the folder; the daily run
    // is killed before each change it makes in turn, and the next start
    // (not due: it only puts things right) must leave the old release or
    // the new one, with "Last Version" and the log saying which.
    const QByteArray information = manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nKestrelvanePE;3.2.0;Notes.txt\n"
                                            "KestrelvanePE;3.2.0;Extra.txt\n\nnews");
    m_web->serveSigned("/Information.rtf", information);
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    m_web->serveSigned("/Notes.txt", "new notes", "3.2.0");
    m_web->serveSigned("/Extra.txt", "extra notes", "3.2.0");
    const auto files = [this] {
        QByteArrayList contents;
        for (const char *name : { "KestrelvaneClient", "Notes.txt", "Extra.txt", "Information.rtf" })
            contents.append(QFileInfo::exists(m_folder->file(name)) ? m_folder->read(name) : QByteArray("<none>"));
        return contents;
    };
    const QByteArrayList oldFiles { m_oldClient, "installed notes", "<none>", "installed manifest" };
    const QByteArrayList newFiles { m_newClient, "new notes", "extra notes", information };
    // downloadsLeft counts rounds killed after a download but before the journal, and journalsLeft
    // counts rounds killed after it. Both must be above zero at the end, which shows the rounds
    // reached both phases.
    int downloadsLeft = 0;
    int journalsLeft = 0;
    // Rounds go on until the kill number lies past the install's last change and the run ends
    // normally.
    for (int change = 1;; ++change) {
        const QByteArray at = QByteArray::number(change);
        // Each round starts from the old release: the old client, installed notes and list, no
        // Extra.txt, log, settings or start log, and a new client channel whose quit count starts
        // at zero.
        writeProgram("KestrelvaneClient", m_oldClient);
        m_folder->write("Notes.txt", "installed notes");
        m_folder->write("Information.rtf", "installed manifest");
        for (const char *name : { "Extra.txt", "ErrorLog.txt", "Updater.ini", "started.log" })
            QFile::remove(m_folder->file(name));
        setSettings(1, 2, -1);
        startClient();
        m_quits = 0;
        auto killed = runUpdater(at);
        QTRY_COMPARE_WITH_TIMEOUT(killed->state(), QProcess::NotRunning, 15000);
        if (killed->exitStatus() == QProcess::NormalExit) {
            // Past the install's last change: it ran to its end.
            QCOMPARE(files(), newFiles);
            break;
        }
        // The journal also ends in .part, so downloaded is true whenever begun is; that is why
        // downloads are counted only when there is no journal.
        const bool begun = QFileInfo::exists(m_folder->file(".UpdateJournal.part"));
        const bool downloaded = !leftovers().isEmpty();
        downloadsLeft += !begun && downloaded;
        journalsLeft += begun;

        // Not due, so the next start only repairs.
        setSettings(1, 2, 0);
        auto next = runUpdater({});
        QTRY_COMPARE_WITH_TIMEOUT(next->state(), QProcess::NotRunning, 15000);
        QCOMPARE(next->exitStatus(), QProcess::NormalExit);
        const QByteArray log = m_folder->read("ErrorLog.txt");
        const QString lastVersion = kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version");
        QVERIFY2(leftovers().isEmpty(), qPrintable("killed before change " + at + ": " + leftovers().join(' ')));
        // A client that the killed run stopped runs again.
        QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
        const QStringList starts = started();
        const bool restarted = std::any_of(starts.cbegin(), starts.cend(),
                                           [](const QString &line) { return line.endsWith("client UPDATED"); });
        // If the killed run asked the client to quit, some client must have been started again
        // with UPDATED.
        QVERIFY2(m_quits == 0 || restarted, qPrintable("killed before change " + at + ": the client was left stopped"));
        // With a journal the install is finished to the new release. Without one the install never
        // began and the old files stay, and removed downloads are logged exactly when some were
        // left.
        if (begun) {
            QVERIFY2(files() == newFiles, qPrintable("killed before change " + at + ": " + files().join('|')));
            QCOMPARE(lastVersion, QStringLiteral("3.2.0"));
            QVERIFY2(log.contains("an interrupted install of version 3.2.0 was finished"), log.constData());
        } else {
            QVERIFY2(files() == oldFiles, qPrintable("killed before change " + at + ": " + files().join('|')));
            QCOMPARE(lastVersion, QString());
            QCOMPARE(log.contains("files downloaded for an install that never began were removed"), downloaded);
        }
        // Every downloaded copy is still present here, so no round needs undoing.
        QVERIFY2(!log.contains("undone"), log.constData());
    }
    QVERIFY(downloadsLeft > 0);
    QVERIFY(journalsLeft > 0);
}

void TestUpdater::nothingIsInstalledOverAnInterruptedInstall()
{
    // A cut-off install's journal, its notes in place, and a client that
    // does not stop now.
    m_folder->write(".UpdateJournal.part", "Kestrelvane install 1\nversion 3.2.0\nclient 1\n"
                                           "file\tNotes.txt\t.Notes.txt.abcdef.part\t.Notes.txt.old0.part\n");
    // Notes.txt is already the new one, and its old copy is kept under the name the journal gives.
    m_folder->write("Notes.txt", "new notes");
    m_folder->write(".Notes.txt.old0.part", "installed notes");
    // A newer 3.2.1 is offered on top of the unfinished 3.2.0.
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.1;KestrelvaneClient.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.1");
    // The test holds the Running lock as a client that does not stop would; no client channel is
    // opened.
    auto running = std::make_unique<kv::NamedLock>(QString::fromLatin1(kv::events::Running));
    QVERIFY(running->tryAcquire());
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    // The run will not install over the journal while the client runs: the client stays old and
    // the journal stays in place.
    QVERIFY2(window->StatusBar1->currentMessage().startsWith("An interrupted update is not finished yet"),
             qPrintable(window->StatusBar1->currentMessage()));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QVERIFY(QFileInfo::exists(m_folder->file(".UpdateJournal.part")));

    // Once the client has stopped, the next run finishes the old install
    // and then installs the new one.
    running.reset();
    // With the lock released, a second run in the same window finishes the journal, keeping the
    // new notes, and then installs 3.2.1, leaving no .part file behind.
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    QCOMPARE(m_folder->read("Notes.txt"), QByteArray("new notes"));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    QVERIFY(leftovers().isEmpty());
}

void TestUpdater::filesChangeOnlyOnceTheClientHasEnded()
{
    // The client's window goes at once; its single-instance lock only a
    // moment later, once it has saved its settings.
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    // Held by the test until 300 ms after the quit request. The extra handler connected below runs
    // beside startClient's handler, which closes the window at once.
    auto running = std::make_unique<kv::NamedLock>(QString::fromLatin1(kv::events::Running));
    QVERIFY(running->tryAcquire());
    startClient();
    QByteArray atRelease;
    connect(m_client.get(), &kv::WindowChannel::quitRequested, this, [&] {
        // Records the client file just before releasing the lock. The captured references are used
        // while runUpdate waits, before the locals go out of scope.
        QTimer::singleShot(300, this, [&] {
            atRelease = m_folder->read("KestrelvaneClient");
            running.reset();
        });
    });
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    // When the lock was released the old client was still in place, so nothing was replaced while
    // the lock was held.
    QCOMPARE(atRelease, m_oldClient);
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
}

void TestUpdater::clientThatKeepsItsLockIsNotReplaced()
{
    // The window goes, the lock stays past the limit: nothing is replaced,
    // and the client, told to quit, is started again at the end.
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    // Held for the whole run, longer than the updater waits.
    kv::NamedLock running(QString::fromLatin1(kv::events::Running));
    QVERIFY(running.tryAcquire());
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    // The status says the client did not stop, and nothing is replaced or left behind.
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("Kestrelvane Client did not stop: the update was not installed."));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QVERIFY(leftovers().isEmpty());
    // The lock is released before closing; the old client is then expected to start again with
    // UPDATED.
    running.release();
    window->close();
    QTRY_COMPARE(started().size(), 2);
    QVERIFY2(started().contains("old-client UPDATED"), qPrintable(started().join('|')));
}

void TestUpdater::releaseSignedByTheMakersCommand()
{
    // The maker's release folder, signed by the updater's own command.
    QTemporaryDir release;
    // Writes one release file and fails the test on a short write.
    const auto put = [&](const QString &name, const QByteArray &data) {
        QFile file(release.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(data) == data.size());
    };
    const QByteArray information = manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nKestrelvanePE;3.2.0;Announce-7.rtf\n\nnews");
    put("Information.rtf", information);
    put("KestrelvaneClient.eee", m_newClient);
    put("Announce-7.rtf", "{\\rtf1 Hello}");
    // The public key lies beside the private key file, under the same name with .hex turned into
    // .pub.hex.
    QFile publicKeyFile(QString(kvtest::testKeyFile()).replace(".hex", ".pub.hex"));
    QVERIFY(publicKeyFile.open(QIODevice::ReadOnly));
    const QByteArray publicTestKey = publicKeyFile.readAll().trimmed();
    QProcess sign;
    // The updater's --sign command signs the release folder with the test key.
    sign.start(kvtest::binDir() + "/UpdateKestrelvane", {"--sign", kvtest::testKeyFile(), release.path()});
    QVERIFY(sign.waitForFinished(10000));
    QCOMPARE(sign.exitCode(), 0);
    // The output reports the list first, then each listed file in list order, and ends with the
    // public key, which must match the key file's hex text.
    QCOMPARE(sign.readAllStandardOutput(),
             "signed Information.rtf\nsigned KestrelvaneClient.eee\nsigned Announce-7.rtf\npublic key "
                 + publicTestKey + "\n");
    // Every file in the folder, including the signatures the command wrote, is served under its
    // own name.
    for (const QString &name : QDir(release.path()).entryList(QDir::Files)) {
        QFile file(release.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        m_web->serve("/" + name.toUtf8(), file.readAll());
    }
    startClient();
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    // An RTF announcement listed in the manifest is installed beside the client, and the list
    // itself is stored as signed.
    QCOMPARE(m_folder->read("Announce-7.rtf"), QByteArray("{\\rtf1 Hello}"));
    QCOMPARE(m_folder->read("Information.rtf"), information);

    // A manifest that lists one file under two versions is not signed.
    put("Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nOtherPE;3.3.0;KestrelvaneClient.eee\n"));
    // Signing again, after the list names KestrelvaneClient.eee under 3.2.0 and 3.3.0, fails with
    // exit code 1 and a message on standard error.
    sign.start(kvtest::binDir() + "/UpdateKestrelvane", {"--sign", kvtest::testKeyFile(), release.path()});
    QVERIFY(sign.waitForFinished(10000));
    QCOMPARE(sign.exitCode(), 1);
    QVERIFY(sign.readAllStandardError().contains("listed with two versions"));
}

void TestUpdater::newUpdaterWaitsForTheClient()
{
    // The running updater's new version is left for the client to put in
    // place; it is not started.
    writeProgram("UpdateKestrelvane", script("old-updater"));
    // The list offers only a new updater.
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;UpdateKestrelvane.eee\n\nnews"));
    m_web->serveSigned("/UpdateKestrelvane.eee", script("new-updater"), "3.2.0");
    TKestrelvaneUpdate *window = openWindow(Args);
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    // The new updater stays under its download name with mode 0700, next to the untouched running
    // updater.
    QCOMPARE(m_folder->read("UpdateKestrelvane.eee"), script("new-updater"));
    QCOMPARE(modeOf(m_folder->file("UpdateKestrelvane.eee")), 0700);
    QCOMPARE(m_folder->read("UpdateKestrelvane"), script("old-updater"));
    QTRY_COMPARE(started(), QStringList{"announce "});
    window->close();
    QTRY_COMPARE(started().size(), 2);
    QVERIFY(kvtest::startedProgramsEnded(m_folder->path()));
    // No new updater is started: only Announce and the old client with UPDATED appear.
    QCOMPARE(started(), (QStringList{"announce ", "old-client UPDATED"}));
}

void TestUpdater::silentRunClosesByItself()
{
    // Checked two days ago with a two-day interval, so the silent run is due.
    setSettings(1, 2, 2);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews"));
    // A slow download, with its signature served separately, keeps the notice up long enough for
    // the 10 ms watcher to see it.
    m_web->serveSlow("/KestrelvaneClient.eee", m_newClient, 4, 20);
    m_web->serve("/KestrelvaneClient.eee.sig", kvtest::signWithTestKey("KestrelvaneClient.eee", "3.2.0", m_newClient));
    startClient();
    bool hintSeen = false;
    QTimer watch;
    // Polls the window's notice every 10 ms, since it is shown only while the download runs.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (m_window && m_window->BigHint() && m_window->BigHint()->Window()->isVisible())
            hintSeen = true;
    });
    watch.start(10);
    TKestrelvaneUpdate *window = openWindow(Args, "SILENT");
    QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QVERIFY(hintSeen);
    // A silent run ends hidden or minimized, with the scheduled label set visible within the
    // window.
    QVERIFY(window->isMinimized() || !window->isVisible());
    QVERIFY(window->lScheduledUpdate->isVisibleTo(window));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    QCOMPARE(m_quits, 1);
    // Announce and the client start one right after the other: either may
    // write its line first.
    QTRY_COMPARE(started().size(), 2);
    QVERIFY2(started().contains("announce ") && started().contains("new-client UPDATED"),
             qPrintable(started().join('|')));
    // The installed release is recorded as Last Version.
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version"), QStringLiteral("3.2.0"));
}

void TestUpdater::scheduledRunWithScreensWaitsForTheUser()
{
    // Visible Update 0 and never checked: the scheduled start shows the window and waits instead
    // of fetching the list.
    setSettings(0, 2, -1);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.1.0.0;KestrelvaneClient.eee\n\nnews"));
    TKestrelvaneUpdate *window = openWindow(Args, "SILENT");
    QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
    QTRY_VERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
    QVERIFY(window->lScheduledUpdate->isVisible());
    QVERIFY(!m_web->requestedPaths().contains("/Information.rtf"));
    // A button press makes the run the user's: the window stays open.
    runUpdate(window, window->Button1);
    QCOMPARE(window->StatusBar1->currentMessage(), QStringLiteral("SUCCESS"));
    // One run, the user's: a run of its own would have asked for the list
    // too, or ended the window.
    QCOMPARE(m_web->requestedPaths().count("/Information.rtf"), 1);
    // A silent run closes the window as it ends: what the end has queued is
    // handled before a call queued now.
    bool queued = false;
    QTimer::singleShot(0, this, [&queued] { queued = true; });
    QTRY_VERIFY(queued);
    QVERIFY(window->isVisible());
    QCOMPARE(finished.size(), 0);
}

void TestUpdater::silentRunNotDue_data()
{
    // days is the interval, lastCheckedDaysAgo is as in setSettings, and runs says whether the
    // list is fetched.
    QTest::addColumn<int>("days");
    QTest::addColumn<int>("lastCheckedDaysAgo");
    QTest::addColumn<bool>("runs");
    // An interval of 0 never runs. One day since the last check is not enough for an interval of
    // two while two days is, and a missing date is due.
    QTest::newRow("interval 0") << 0 << -1 << false;
    QTest::newRow("checked yesterday, every 2 days") << 2 << 1 << false;
    QTest::newRow("checked 2 days ago") << 2 << 2 << true;
    QTest::newRow("never checked") << 2 << -1 << true;
}

void TestUpdater::silentRunNotDue()
{
    QFETCH(int, days);
    QFETCH(int, lastCheckedDaysAgo);
    QFETCH(bool, runs);
    setSettings(1, days, lastCheckedDaysAgo);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.1.0.0;KestrelvaneClient.eee\n\nnews"));
    // The flag is given in lower case here. Every row expects the run to end by itself, fetching
    // the list only when due.
    TKestrelvaneUpdate *window = openWindow(Args, "silent");
    QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(m_web->requestedPaths().contains("/Information.rtf"), runs);
}

void TestUpdater::silentRunEndsWhenTheClientDoesNotStop()
{
    setSettings(1, 2, -1);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    // A client that counts the quit request but keeps its window open.
    startClient(false);
    TKestrelvaneUpdate *window = openWindow(Args, "SILENT");
    QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(m_quits, 1);
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    QVERIFY(leftovers().isEmpty());
    QVERIFY(m_dialogs->shown().isEmpty()); // nobody is there to answer a box
    // The reason goes to ErrorLog.txt, and no check is recorded.
    QVERIFY(m_folder->read("ErrorLog.txt").contains("Kestrelvane Client did not stop"));
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Checked"), QString());
}

void TestUpdater::noConnectionBlinksAndQuits()
{
    // Points the updater at a port that nobody listens on.
    qputenv("KESTRELVANE_TEST_WEB_PORT", QByteArray::number(kvtest::unusedPort()));
    TKestrelvaneUpdate *window = openWindow(Args);
    QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
    QWidget *hint = nullptr;
    QTRY_VERIFY((hint = visibleHint()));
    // Where the other windows open.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // The notice is centred on the primary screen's available area.
    QCOMPARE(hint->geometry().center(), screen.center());
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
    QVERIFY(!window->isVisible());
    // The run ends within five seconds, hides the window and writes no settings file.
    QVERIFY(!QFileInfo::exists(m_folder->file("Updater.ini")));
}

void TestUpdater::scheduledRunWithoutConnectionSaysSoOnceADay()
{
    qputenv("KESTRELVANE_TEST_WEB_PORT", QByteArray::number(kvtest::unusedPort()));
    // 1: the run showed the notice, 0: it did not, -1: it did not end.
    const auto run = [this] {
        bool hintSeen = false;
        QTimer watch;
        // Latches once any visible notice has been seen.
        connect(&watch, &QTimer::timeout, this, [&] { hintSeen = hintSeen || visibleHint(); });
        watch.start(10);
        TKestrelvaneUpdate *window = openWindow(Args, "SILENT");
        QSignalSpy finished(window, &TKestrelvaneUpdate::finished);
        // Waits up to five seconds for finished. Each call opens a new window, which replaces the
        // last one.
        if (!QTest::qWaitFor([&] { return finished.size() == 1; }, 5000))
            return -1;
        return hintSeen ? 1 : 0;
    };
    // Not due: nothing to say.
    setSettings(1, 2, 1);
    QCOMPARE(run(), 0);
    // Due: said once, and the client's next start that day stays quiet.
    setSettings(1, 2, 2);
    QCOMPARE(run(), 1);
    QCOMPARE(run(), 0);
    kv::IniFile ini(m_folder->file("Updater.ini"));
    // The interval is kept, and a check date is written even though no connection was made.
    QCOMPARE(ini.readInteger("Main", "Auto Update Days", 0), 2);
    QVERIFY(!ini.readString("Main", "Last Checked").isEmpty());
}

void TestUpdater::programRunsSilentlyAndFreesItsEvent()
{
    // Never checked, so the run is due.
    setSettings(1, 2, -1);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    // Serves the same signed bytes slowly. The download still checks out and lasts long enough for
    // the UpdaterRunning lock to be seen.
    m_web->serveSlow("/KestrelvaneClient.eee", m_newClient, 4, 30);
    startClient();
    QProcess updater;
    updater.setProgram(kvtest::binDir() + "/UpdateKestrelvane");
    updater.setArguments({QString::fromLatin1(Args), "SILENT"});
    updater.start();
    QVERIFY(updater.waitForStarted());
    // The running updater sets the UpdaterRunning lock, and the lock is free again once the
    // updater has exited with code 0.
    QTRY_VERIFY(kv::NamedLock::isSet(QString::fromLatin1(kv::events::UpdaterRunning)));
    QTRY_COMPARE_WITH_TIMEOUT(updater.state(), QProcess::NotRunning, 15000);
    QCOMPARE(updater.exitCode(), 0);
    QVERIFY(!kv::NamedLock::isSet(QString::fromLatin1(kv::events::UpdaterRunning)));
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_newClient);
    QTRY_VERIFY(started().contains("new-client UPDATED"));
}

void TestUpdater::programsBesideTheUpdaterDataInTheProgramFolder_data()
{
    QTest::addColumn<QByteArray>("killAfter");
    QTest::newRow("one run") << QByteArray();
    // The journal lies beside the programs it names; the next start finishes
    // the install from it.
    QTest::newRow("killed after the first rename") << QByteArray("7");
}

// KESTRELVANE_HOME names another folder than the updater's: the update
// replaces the programs beside the running updater, and the settings, the
// log and the client's working folder stay in the program folder.
void TestUpdater::programsBesideTheUpdaterDataInTheProgramFolder()
{
    QFETCH(QByteArray, killAfter);
    // The programs lie in their own folder with a copy of the updater program, while the test
    // folder stays the data folder.
    QTemporaryDir programs;
    const auto programFile = [&programs](const QString &name) { return programs.filePath(name); };
    const auto read = [](const QString &path) {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    QVERIFY(QFile::copy(kvtest::binDir() + "/UpdateKestrelvane", programFile("UpdateKestrelvane")));
    // The old client and the notes are written with owner-only execute permission in the program
    // folder.
    for (const auto &[name, text] : {std::pair{"KestrelvaneClient", m_oldClient}, std::pair{"Notes.txt", QByteArray("old notes")}}) {
        QFile f(programFile(name));
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(text) == text.size());
        QVERIFY(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    }
    setSettings(1, 2, -1);
    m_web->serveSigned("/Information.rtf", manifest("KestrelvanePE;3.2.0;KestrelvaneClient.eee\nKestrelvanePE;3.2.0;Notes.txt\n\nnews"));
    m_web->serveSigned("/KestrelvaneClient.eee", m_newClient, "3.2.0");
    m_web->serveSigned("/Notes.txt", "new notes", "3.2.0");
    startClient();
    // Shadows the member runUpdater. It runs the copied updater and reports success: a normal exit
    // with code 0 when not killed, or a crash exit when killed.
    const auto runUpdater = [&](const QByteArray &kill) {
        QProcess updater;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // With KESTRELVANE_TEST_PROGRAMS absent from its environment, the updater works on the
        // folder it runs from, as the checks below expect.
        env.remove("KESTRELVANE_TEST_PROGRAMS");
        if (!kill.isEmpty())
            env.insert("KESTRELVANE_TEST_KILL_BEFORE_CHANGE", QString::fromLatin1(kill));
        updater.setProcessEnvironment(env);
        updater.start(programFile("UpdateKestrelvane"), {QString::fromLatin1(Args), "SILENT"});
        // The web double answers from this event loop.
        return QTest::qWaitFor([&updater] { return updater.state() == QProcess::NotRunning; }, 15000)
               && (kill.isEmpty() ? updater.exitStatus() == QProcess::NormalExit && updater.exitCode() == 0
                                  : updater.exitStatus() == QProcess::CrashExit);
    };
    QVERIFY2(runUpdater(killAfter), m_folder->read("ErrorLog.txt").constData());
    if (!killAfter.isEmpty()) {
        // After the kill, the unfinished files lie in the program folder and none lie in the data
        // folder.
        QVERIFY(!QDir(programs.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(leftovers().isEmpty());
        // A new channel is needed, as the first client quit at the killed run's request.
        startClient();
        QVERIFY(runUpdater({}));
    }
    // The program folder holds the new client, the new notes and the list as RTF, with no .part
    // files.
    QCOMPARE(read(programFile("KestrelvaneClient")), m_newClient);
    QCOMPARE(read(programFile("Notes.txt")), QByteArray("new notes"));
    QVERIFY(read(programFile("Information.rtf")).startsWith("{\\rtf1"));
    QVERIFY(QDir(programs.path()).entryList({"*.part"}, QDir::Files | QDir::Hidden).isEmpty());
    // The program folder keeps its own files and gets no program.
    QCOMPARE(m_folder->read("KestrelvaneClient"), m_oldClient);
    for (const char *name : {"Notes.txt", "Information.rtf", "KestrelvaneClient.eee"})
        QVERIFY2(!QFileInfo::exists(m_folder->file(name)), name);
    QVERIFY(leftovers().isEmpty());
    // Last Version is recorded in the data folder's settings.
    QCOMPARE(kv::IniFile(m_folder->file("Updater.ini")).readString("Main", "Last Version"), QStringLiteral("3.2.0"));
    // The client started again is the new one beside the updater, working
    // in the program folder.
    QTRY_VERIFY(started().contains("new-client UPDATED"));
    // Only the new client beside the updater is started again.
    QVERIFY(!started().contains("old-client UPDATED"));
    if (!killAfter.isEmpty())
        QVERIFY(m_folder->read("ErrorLog.txt").contains("an interrupted install of version 3.2.0 was finished"));
}

void TestUpdater::blinkingNotice()
{
    // Ticks 1, 102 and 203 of 250 change the colour with 100 blink ticks.
    TBigHint hint(QStringLiteral("Updating Kestrelvane from Internet"), 8, 100);
    // The notice starts yellow.
    QCOMPARE(hint.Color(), QColor(Qt::yellow));
    QList<int> changes;
    // Records every tick on which the colour changes. A change on tick 1 followed by 100 unchanged
    // ticks puts the next change on tick 102 and the one after on tick 203; the following change
    // would come on tick 304, past the last tick, 250.
    for (int tick = 1; tick <= 250; ++tick) {
        const QColor before = hint.Color();
        hint.Blink();
        if (hint.Color() != before)
            changes.append(tick);
    }
    // Parenthesised so that the list's commas stay inside one macro argument.
    QCOMPARE(changes, (QList<int>{1, 102, 203}));
    // Every tick with 0; the window is 10 pixels larger than its text.
    TBigHint every(QStringLiteral("x"), 10, 0);
    // With 0, the colour alternates between white and yellow on every tick.
    every.Blink();
    QCOMPARE(every.Color(), QColor(Qt::white));
    every.Blink();
    QCOMPARE(every.Color(), QColor(Qt::yellow));
    // The expected size comes from Arial Black at 10 points in black weight: the text's advance
    // plus 10 wide, and the line height plus 10 high.
    QFont font(QStringLiteral("Arial Black"), 10, QFont::Black);
    const QFontMetrics metrics(font);
    TBigHint longer(QStringLiteral("INTERNET CONNECTION not available for Kestrelvane update."), 10, 0);
    QCOMPARE(longer.Window()->size(),
             QSize(metrics.horizontalAdvance(QStringLiteral("INTERNET CONNECTION not available for Kestrelvane update.")) + 10,
                   metrics.height() + 10));
    QVERIFY(longer.Window()->width() > every.Window()->width());
    // The notice stays above other windows.
    QVERIFY(longer.Window()->windowFlags() & Qt::WindowStaysOnTopHint);
}

QTEST_MAIN(TestUpdater)
#include "tst_updater.moc"
