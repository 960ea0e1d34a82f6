// The check for running mail programs against real processes: copies of
// sleep named like the programs of the table.
#include "RunningPrograms.h"

#include "Dialogs.h"
#include "TestFolder.h"

#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace {

// A process whose program is named like a mail program's.
class FakeProgram
{
public:
    // Symlinks /bin/sleep into the folder under the given name and runs the link, so the process
    // is listed under that name rather than as sleep. The argument 1000 keeps it alive for 1000
    // seconds, far longer than any test; the destructor ends it.
    FakeProgram(const QString &folder, const QString &name)
    {
        const QString path = folder + QLatin1Char('/') + name;
        QFile::link(QStringLiteral("/bin/sleep"), path);
        m_process.start(path, {QStringLiteral("1000")});
        m_process.waitForStarted();
        // Listed under its own name only once it has replaced the copy of
        // this test that started it.
        const QByteArray program = QFile::encodeName(path);
        (void)QTest::qWaitFor([this, &program] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(m_process.processId()));
            // /proc/<pid>/cmdline holds the arguments separated by NUL bytes. Requiring the path
            // followed by '\0' means argv[0] must be the whole link path, not a longer name that
            // merely starts with it.
            return cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().startsWith(program + '\0');
        }, 10000);
    }
    // Kills the process only if it still runs, and waits up to 2 s for it to end. Tests that
    // already stopped it, such as stopsProgramsAndWaits, leave nothing to do here.
    ~FakeProgram()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    qint64 pid() const { return m_process.processId(); }
    QProcess &process() { return m_process; }

private:
    QProcess m_process;
};

// The answer of one check, once it has come.
struct Check
{
    // Set by the continuation; until then none carries no answer.
    bool ready = false;
    bool none = false;
};

// The answer sits in a shared_ptr because the continuation holds its own copy and may run long
// after this function returns. Tests poll ready with QTRY macros, which spin the event loop so the
// dialog and the continuation get to run.
std::shared_ptr<Check> startCheck(const TInstallersTable &table, bool viewRaw, QWidget *owner)
{
    auto check = std::make_shared<Check>();
    CloseRunningMailPrograms(table, viewRaw, owner).then([check](bool none) {
        check->none = none;
        check->ready = true;
    });
    return check;
}

// The texts of lbRunning, in the order the list shows them, so comparisons also check the sorting.
QStringList entries(const TRunningPrograms &dialog)
{
    QStringList texts;
    for (int i = 0; i < dialog.lbRunning->count(); ++i)
        texts.append(dialog.lbRunning->item(i)->text());
    return texts;
}

} // namespace

class TestRunningPrograms : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void findsProgramsByProcessName();
    void noDialogWhenNothingRuns();
    void stopsProgramsAndWaits();
    void programClosedByHandKeepsTheCheckFalse();
    void quitAndComeBackLater();
    void viewRawListsEveryProcess();

private:
    std::unique_ptr<kvtest::TestFolder> m_folder;
    // Points into the ScriptedDialogs whose ownership init hands to kv::setDialogs.
    kv::ScriptedDialogs *m_dialogs = nullptr;
    TInstallersTable m_table;
};

// Runs before each test slot, so every test starts with a fresh folder, fresh scripted dialogs and
// an unedited table.
void TestRunningPrograms::init()
{
    m_folder = std::make_unique<kvtest::TestFolder>();
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    // The raw pointer is taken before the move, because the unique_ptr is empty afterwards.
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
    m_table = MailProgramTable();
    // Names of this test's own, so that tests running beside it do not see
    // its programs nor it theirs.
    const QString tag = QString::number(QCoreApplication::applicationPid());
    m_table[rowEudora].ProcessNames = {QStringLiteral("eudora%1.exe").arg(tag)};
    m_table[rowOutlook200x].ProcessNames = {QStringLiteral("outlook%1.exe").arg(tag)};
    m_table[rowThunderbird].ProcessNames = {QStringLiteral("thunderbird%1").arg(tag)};
    m_table[rowNetscape67].ProcessNames = {QStringLiteral("netscp%1.exe").arg(tag)};
    // With smIgnore the row is never listed, which findsProgramsByProcessName checks by running an
    // "ignored" process that adds no entry.
    m_table[rowNetscape67].ShutdownMode = smIgnore;
    // These rows get no process names, so no running process can match them.
    for (int row : {rowOutlookExpress, rowMessenger, rowPegasus})
        m_table[row].ProcessNames.clear();
}

void TestRunningPrograms::cleanup()
{
    // The FakeProgram objects are locals of each test and are already gone when the folder holding
    // their links is removed here.
    m_folder.reset();
}

// Five fakes run, but only two entries are expected. Both rowEudora spellings fold into one entry,
// the rowNetscape67 row is smIgnore, and "Thunderbird<pid>" differs in case from the native name
// "thunderbird<pid>", so it matches nothing.
void TestRunningPrograms::findsProgramsByProcessName()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    const QString dir = m_folder->path();
    // Windows names match whatever their case; native names exactly.
    FakeProgram eudora(dir, QStringLiteral("Eudora%1.EXE").arg(tag));
    FakeProgram eudora2(dir, QStringLiteral("eudora%1.exe").arg(tag));
    FakeProgram outlook(dir, QStringLiteral("outlook%1.exe").arg(tag));
    FakeProgram ignored(dir, QStringLiteral("netscp%1.exe").arg(tag));
    FakeProgram wrongCase(dir, QStringLiteral("Thunderbird%1").arg(tag));

    const QList<TProcessInfo> processes = ListUserProcesses();
    const auto found = std::find_if(processes.begin(), processes.end(),
                                    [&](const TProcessInfo &p) { return p.Pid == eudora.pid(); });
    QVERIFY(found != processes.end());
    QCOMPARE(found->Name, QStringLiteral("Eudora%1.EXE").arg(tag));
    // CommandLine is the program path and its arguments joined by a single blank.
    QCOMPARE(found->CommandLine, dir + QStringLiteral("/Eudora%1.EXE 1000").arg(tag));
    // MatchMailProgram yields the table row index of the match.
    QCOMPARE(MatchMailProgram(m_table, *found), int(rowEudora));

    TRunningPrograms dialog(m_table, false);
    QCOMPARE(dialog.ListRunningMailPrograms(), 2);
    // Sorted, one entry per program, Outlook without a process to stop.
    QCOMPARE(entries(dialog), (QStringList{QStringLiteral("Microsoft: Outlook 200x"), QStringLiteral("Qualcomm: Eudora")}));
    // The UserRole data is 0 for the first entry and a positive number for the second.
    QCOMPARE(dialog.lbRunning->item(0)->data(Qt::UserRole).toLongLong(), 0);
    QVERIFY(dialog.lbRunning->item(1)->data(Qt::UserRole).toLongLong() > 0);
    // Only the first 40 characters of the label are compared.
    QCOMPARE(dialog.Label1->text().left(40), QStringLiteral("You cannot install or uninstall Kestrelv"));
    // The user sees the program's name, not the dialog's internal one.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Kestrelvane Configure"));
}

// No fake runs, and every matching name carries this test's pid, so nothing can match. The answer
// comes back true, and the owner stays the only top-level widget, which shows that no dialog was
// left open.
void TestRunningPrograms::noDialogWhenNothingRuns()
{
    QWidget owner;
    auto task = startCheck(m_table, false, &owner);
    QTRY_VERIFY(task->ready);
    QVERIFY(task->none);
    QVERIFY(QApplication::topLevelWidgets().count() == 1);
}

void TestRunningPrograms::stopsProgramsAndWaits()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    FakeProgram eudora(m_folder->path(), QStringLiteral("eudora%1.exe").arg(tag));
    FakeProgram thunderbird(m_folder->path(), QStringLiteral("thunderbird%1").arg(tag));
    QWidget owner;
    owner.resize(400, 300);
    auto task = startCheck(m_table, false, &owner);
    TRunningPrograms *dialog = nullptr;
    // QTRY_VERIFY retries until the modal dialog is up. The double parentheses let the assignment
    // serve as the condition.
    QTRY_VERIFY((dialog = qobject_cast<TRunningPrograms *>(QApplication::activeModalWidget())));
    // Both programs are listed here, yet Button1 stops both and the check then answers true.
    QCOMPARE(entries(*dialog), (QStringList{QStringLiteral("Mozilla: Thunderbird"), QStringLiteral("Qualcomm: Eudora")}));
    dialog->Button1->click();
    QTRY_VERIFY(task->ready);
    QVERIFY(task->none);
    QTRY_COMPARE(eudora.process().state(), QProcess::NotRunning);
    QCOMPARE(eudora.process().exitStatus(), QProcess::CrashExit); // SIGTERM
    QTRY_COMPARE(thunderbird.process().state(), QProcess::NotRunning);
    // After a completed check, the owner is left with no child named ClosingBand.
    QVERIFY(!owner.findChild<QWidget *>(QStringLiteral("ClosingBand")));
}

void TestRunningPrograms::programClosedByHandKeepsTheCheckFalse()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    FakeProgram outlook(m_folder->path(), QStringLiteral("outlook%1.exe").arg(tag));
    // A null owner works too.
    auto task = startCheck(m_table, false, nullptr);
    TRunningPrograms *dialog = nullptr;
    QTRY_VERIFY((dialog = qobject_cast<TRunningPrograms *>(QApplication::activeModalWidget())));
    dialog->Button1->click();
    QTRY_VERIFY_WITH_TIMEOUT(task->ready, 5000);
    // The rowOutlook200x row cannot be stopped, so the check answers false. The scripted dialogs
    // record the one message shown, and the process is left running.
    QVERIFY(!task->none);
    QCOMPARE(m_dialogs->shownTexts(),
             QStringList{QStringLiteral("Microsoft: Outlook 200x can't be shut down automatically. \r\nYou must close it "
                                        "manually before installing/uninstalling Kestrelvane.\r\nYou can do that now if "
                                        "you wish.")});
    QCOMPARE(outlook.process().state(), QProcess::Running);
}

// Button2 ends the check with false and leaves the program running.
void TestRunningPrograms::quitAndComeBackLater()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    FakeProgram eudora(m_folder->path(), QStringLiteral("eudora%1.exe").arg(tag));
    auto task = startCheck(m_table, false, nullptr);
    TRunningPrograms *dialog = nullptr;
    QTRY_VERIFY((dialog = qobject_cast<TRunningPrograms *>(QApplication::activeModalWidget())));
    dialog->Button2->click();
    QTRY_VERIFY(task->ready);
    QVERIFY(!task->none);
    QCOMPARE(eudora.process().state(), QProcess::Running);
}

// With viewRaw every process is listed, not only table matches, and Button1 stops the selected
// one. The list is then built again. Only Button2 ends the check, with false.
void TestRunningPrograms::viewRawListsEveryProcess()
{
    const QString tag = QString::number(QCoreApplication::applicationPid());
    FakeProgram other(m_folder->path(), QStringLiteral("anything%1").arg(tag));
    // %1 is the tag and %2 the folder. With tag 4242 and folder /tmp/f the entry reads
    // "anything4242: /tmp/f/anything4242 1000", the name, a colon, then the command line.
    const QString text = QStringLiteral("anything%1: %2/anything%1 1000").arg(tag, m_folder->path());
    auto task = startCheck(m_table, true, nullptr);
    TRunningPrograms *dialog = nullptr;
    QTRY_VERIFY((dialog = qobject_cast<TRunningPrograms *>(QApplication::activeModalWidget())));
    QVERIFY(entries(*dialog).contains(text));
    // first() needs at least one match, which the previous line has made sure of.
    dialog->lbRunning->setCurrentItem(dialog->lbRunning->findItems(text, Qt::MatchExactly).first());
    dialog->Button1->click();
    QTRY_COMPARE(other.process().state(), QProcess::NotRunning);
    // The dialog stays, listing again; only "Quit" leaves it.
    QTRY_VERIFY(!entries(*dialog).contains(text));
    QVERIFY(dialog->isVisible());
    dialog->Button2->click();
    QTRY_VERIFY(task->ready);
    QVERIFY(!task->none);
}

QTEST_MAIN(TestRunningPrograms)
#include "tst_runningprograms.moc"
