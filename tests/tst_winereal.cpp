// Configure against the real Wine of the system (Debian's wine): one prefix
// made by wineboot for the whole run, an Outlook Express account made by
// "wine reg add", and Wine programs running while Configure applies.
// Skipped, with a word, when Wine is not installed.
#include "ConfigureList.h"
#include "Desktop.h"
#include "Dialogs.h"
#include "Files.h"
#include "NamedEvents.h"
#include "RunningPrograms.h"
#include "TestFolder.h"
#include "WineServer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <memory>

using kvtest::checked;
using kvtest::RealWine;
using kvtest::toggle;

namespace {

const QString AccountKey = QStringLiteral("HKCU\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001");
const QString Account = QStringLiteral("Outlook Express: Work");
// Outlook Express's program, named for this run.
const QString MailProgram = QStringLiteral("msimn-%1.exe").arg(QCoreApplication::applicationPid());

bool runs(const QString &program)
{
    for (const TProcessInfo &process : ListUserProcesses())
        if (process.Name.compare(program, Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Configure's window with the real adapters and the real check for running
// mail programs, its messages answered by script.
struct Configure
{
    Configure()
    {
        auto scripted = std::make_unique<kv::ScriptedDialogs>();
        dialogs = scripted.get();
        kv::setDialogs(std::move(scripted));
        kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigReady));
        window = std::make_unique<TWrenfoldConfigure>(QStringList());
        // Other tests run programs named like the mail programs: this one
        // knows only the stand-in of its own.
        for (TInstallers &row : window->Installers)
            row.ProcessNames.clear();
        window->Installers[0].ProcessNames = {MailProgram};
        window->Start(kv::ShowMode::Normal);
    }
    ~Configure() { window->AccountStore.reset(); }
    bool activated() { return QTest::qWaitFor([this] { return window->Activated; }); }
    // Applies, answering "Stop Programs Now" when mail programs run.
    bool apply()
    {
        window->bDoInstall->click();
        return QTest::qWaitFor(
            [this] {
                if (auto *dialog = qobject_cast<TRunningPrograms *>(QApplication::activeModalWidget()))
                    dialog->Button1->click();
                return !window->bDoInstall->isEnabled();
            },
            40000);
    }

    kv::ScriptedDialogs *dialogs = nullptr;
    std::unique_ptr<TWrenfoldConfigure> window;
};

// Unchecks the connected account and applies while Wine runs: Configure
// waits a moment for Wine, then refuses and says why, and the account stays
// connected.
void refusedWhileWineRuns(Configure &configure)
{
    TWrenfoldConfigure &window = *configure.window;
    window.WineWait = std::chrono::milliseconds(1500);
    QVERIFY(configure.activated());
    QCOMPARE(checked(window), QStringList{Account});
    toggle(window, {Account});
    QVERIFY(configure.apply());
    const QString told = configure.dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QStringLiteral("Wine is running")), qPrintable(told));
    QCOMPARE(checked(window), QStringList{Account});
}

} // namespace

class TestWineReal : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void serverSeenUntilItHasSaved();
    void stoppedMailProgramsServerSavesFirst();
    void serverUnderAnotherTmpdirHoldsTheDisconnect();
    void runningWineProgramHoldsTheApply();
    void cleanupTestCase();

private:
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<RealWine> m_wine;
    QString m_tmp;
};

void TestWineReal::initTestCase()
{
    const QString missing = RealWine::missing();
    if (!missing.isEmpty())
        QSKIP(qPrintable(QStringLiteral("Wine is not installed (%1 missing; Debian: apt-get install wine wine64): the tests "
                                        "against the real Wine are skipped.")
                             .arg(missing)));
    m_folder = std::make_unique<kvtest::TestFolder>();
    // Debian's Wine makes its server's folder here.
    m_tmp = m_folder->file(QStringLiteral("tmp"));
    QVERIFY(QDir().mkpath(m_tmp));
    qputenv("TMPDIR", QFile::encodeName(m_tmp));
    m_wine = std::make_unique<RealWine>(m_folder->winePrefix());
    QVERIFY(m_wine->run(QStringLiteral("wineboot"), {QStringLiteral("-i")}, 120000));
    // Outlook Express's account, as Wine's own tool writes it; and a copy
    // of Wine's cmd named as Outlook Express's program, to stand for it.
    const QString driveC = m_wine->prefix() + QStringLiteral("/drive_c");
    QByteArray script;
    const QStringList values{"\"Account Name\" /d Work",        "\"SMTP Server\" /d smtp.a.com",
                             "\"POP3 Server\" /d pop.a.com",    "\"SMTP Email Address\" /d me@a.com",
                             "\"POP3 Port\" /t REG_DWORD /d 110", "\"SMTP Port\" /t REG_DWORD /d 25"};
    for (const QString &value : values)
        script += "reg add \"" + AccountKey.toLatin1() + "\" /v " + value.toLatin1() + " /f\r\n";
    QVERIFY(kv::writeFileAtomically(driveC + QStringLiteral("/kvaccounts.bat"), script));
    QVERIFY(m_wine->run(QStringLiteral("wine"), {QStringLiteral("cmd"), QStringLiteral("/c"), QStringLiteral("C:\\kvaccounts.bat")}));
    QVERIFY(QDir().mkpath(driveC + QStringLiteral("/Program Files/Outlook Express")));
    QVERIFY(QFile::copy(driveC + QStringLiteral("/windows/system32/cmd.exe"),
                        driveC + QStringLiteral("/Program Files/Outlook Express/") + MailProgram));
    QVERIFY(m_wine->waitForServer());
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("SMTP Server")), QStringLiteral("smtp.a.com"));
    QVERIFY(m_wine->waitForServer());
}

void TestWineReal::cleanupTestCase()
{
    if (m_wine)
        m_wine->run(QStringLiteral("wineserver"), {QStringLiteral("-k")}, 20000);
}

// The server's folder is where Debian puts it, and the server counts as
// running until it has saved the registry: it stops taking connections
// about half a second before it writes user.reg, and lets go of its lock
// only after.
void TestWineReal::serverSeenUntilItHasSaved()
{
    const kv::WinePrefix prefix(m_wine->prefix());
    QVERIFY(!prefix.serverRunning());
    QProcess program;
    QVERIFY(m_wine->startWaiting(program, QStringLiteral("cmd")));
    QTRY_VERIFY_WITH_TIMEOUT(prefix.serverRunning(), 20000);
    QByteArray name;
    QCOMPARE(kv::readWholeFile(m_wine->prefix() + QStringLiteral("/wineserver"), &name), kv::ReadStatus::Ok);
    const QString folder = prefix.serverFolders().filter(m_tmp).value(0);
    QVERIFY2(folder.startsWith(m_tmp + QLatin1Char('/') + QString::fromLatin1(name.trimmed()) + QStringLiteral("/server-")),
             qPrintable(prefix.serverFolders().join(QLatin1Char(' '))));
    QVERIFY(QFile::exists(folder + QStringLiteral("/socket")));
    // A change in the server's memory, which it saves as it ends.
    QVERIFY(m_wine->addValue(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Seen"), QStringLiteral("1")));
    const kv::FileStamp before = kv::fileStamp(prefix.userRegistryFile());
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(20000));
    QDeadlineTimer deadline(20000);
    while (prefix.serverRunning() && !deadline.hasExpired())
        QTest::qWait(10);
    QVERIFY(!prefix.serverRunning());
    // The first look that finds no server finds the saved registry.
    QVERIFY(kv::fileStamp(prefix.userRegistryFile()) != before);
    QByteArray text;
    QCOMPARE(kv::readWholeFile(prefix.userRegistryFile(), &text), kv::ReadStatus::Ok);
    QVERIFY(text.contains("[Software\\\\KvTest]"));
}

// "Stop Programs Now" ends the mail program, but its Wine server lives on
// for a few seconds and then saves the registry it holds: the apply waits
// for that save and writes after it, so both the connection and the change
// the program made stay.
void TestWineReal::stoppedMailProgramsServerSavesFirst()
{
    QProcess program;
    QVERIFY(m_wine->startWaiting(program, QStringLiteral("C:\\Program Files\\Outlook Express\\") + MailProgram));
    QTRY_VERIFY_WITH_TIMEOUT(runs(MailProgram), 20000);
    QVERIFY(m_wine->addValue(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Program"), QStringLiteral("msimn")));

    Configure configure;
    TWrenfoldConfigure &window = *configure.window;
    QVERIFY(configure.activated());
    QCOMPARE(checked(window), QStringList());
    toggle(window, {Account});
    QVERIFY2(configure.apply(), qPrintable(configure.dialogs->shownTexts().join(QLatin1Char('\n'))));
    QVERIFY2(configure.dialogs->shownTexts().isEmpty(), qPrintable(configure.dialogs->shownTexts().join(QLatin1Char('\n'))));
    QCOMPARE(checked(window), QStringList{Account});
    QVERIFY(!runs(MailProgram));
    TWFAccounts store(m_folder->path());
    QVERIFY(store.ReadAccount(Account));
    QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("pop.a.com"));

    QVERIFY(m_wine->waitForServer());
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("SMTP Server")), QStringLiteral("LOCALHOST"));
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("POP3 Server")), QStringLiteral("LOCALHOST"));
    QCOMPARE(m_wine->query(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Program")), QStringLiteral("msimn"));
    QVERIFY(m_wine->waitForServer());
}

// Wine started under another TMPDIR than Configure's keeps its server in a
// folder that no name leads to from here: it is found all the same, and the
// disconnect waits for it, then refuses and keeps the record, so that the
// copy of the registry Wine saves as it ends loses nothing.
void TestWineReal::serverUnderAnotherTmpdirHoldsTheDisconnect()
{
    const QString otherTmp = m_folder->file(QStringLiteral("tmp-other"));
    QVERIFY(QDir().mkpath(otherTmp));
    const RealWine other(m_wine->prefix(), otherTmp);
    QProcess program;
    QVERIFY(other.startWaiting(program, QStringLiteral("cmd")));
    QTRY_VERIFY_WITH_TIMEOUT(kv::processRuns(program.processId()) && runs(QStringLiteral("cmd.exe")), 20000);
    QVERIFY(other.addValue(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Elsewhere"), QStringLiteral("cmd")));
    const kv::WinePrefix prefix(m_wine->prefix());
    QVERIFY2(prefix.serverRunning(), qPrintable(prefix.serverFolders().join(QLatin1Char(' '))));
    QVERIFY(!prefix.serverFolders().filter(otherTmp + QLatin1Char('/')).isEmpty());
    QByteArray before;
    QCOMPARE(kv::readWholeFile(prefix.userRegistryFile(), &before), kv::ReadStatus::Ok);

    Configure configure;
    refusedWhileWineRuns(configure);
    if (QTest::currentTestFailed())
        return;
    QByteArray after;
    QCOMPARE(kv::readWholeFile(prefix.userRegistryFile(), &after), kv::ReadStatus::Ok);
    QCOMPARE(after, before);

    // Wine saves its copy as it ends: the account still points at the proxy,
    // and its record still holds its own servers.
    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(20000));
    QVERIFY(other.waitForServer());
    QVERIFY(!prefix.serverRunning());
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("SMTP Server")), QStringLiteral("LOCALHOST"));
    QCOMPARE(m_wine->query(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Elsewhere")), QStringLiteral("cmd"));
    TWFAccounts store(m_folder->path());
    QVERIFY(store.ReadAccount(Account));
    QVERIFY(store.AccountVars.Installed);
    QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("pop.a.com"));
    QVERIFY(m_wine->waitForServer());
}

// A Wine program that is no mail program keeps Wine's server, and the
// registry it holds, alive: the apply waits for it, then refuses and keeps
// the account's record; once it has ended the same apply goes through.
void TestWineReal::runningWineProgramHoldsTheApply()
{
    QProcess program;
    QVERIFY(m_wine->startWaiting(program, QStringLiteral("cmd")));
    QTRY_VERIFY_WITH_TIMEOUT(kv::processRuns(program.processId()) && runs(QStringLiteral("cmd.exe")), 20000);
    QVERIFY(m_wine->addValue(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Other"), QStringLiteral("cmd")));
    const QByteArray before = [&] {
        QByteArray text;
        kv::readWholeFile(m_wine->prefix() + QStringLiteral("/user.reg"), &text);
        return text;
    }();

    Configure configure;
    TWrenfoldConfigure &window = *configure.window;
    refusedWhileWineRuns(configure);
    if (QTest::currentTestFailed())
        return;
    TWFAccounts store(m_folder->path());
    QVERIFY(store.ReadAccount(Account));
    QVERIFY(store.AccountVars.Installed);
    QByteArray after;
    kv::readWholeFile(m_wine->prefix() + QStringLiteral("/user.reg"), &after);
    QCOMPARE(after, before);

    program.closeWriteChannel();
    QVERIFY(program.waitForFinished(20000));
    configure.dialogs->clear();
    window.WineWait = std::chrono::milliseconds(20000);
    toggle(window, {Account});
    QVERIFY(configure.apply());
    QVERIFY2(configure.dialogs->shownTexts().isEmpty(), qPrintable(configure.dialogs->shownTexts().join(QLatin1Char('\n'))));
    QCOMPARE(checked(window), QStringList());
    QVERIFY(!store.ReadAccount(Account));
    QVERIFY(m_wine->waitForServer());
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("SMTP Server")), QStringLiteral("smtp.a.com"));
    QCOMPARE(m_wine->query(AccountKey, QStringLiteral("SMTP Port")), QStringLiteral("0x19"));
    QCOMPARE(m_wine->query(QStringLiteral("HKCU\\Software\\KvTest"), QStringLiteral("Other")), QStringLiteral("cmd"));
    QVERIFY(m_wine->waitForServer());
}

QTEST_MAIN(TestWineReal)
#include "tst_winereal.moc"
