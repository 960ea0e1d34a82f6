// The files the programs keep, on a disk that fills up: each is written
// whole or not at all, what could not be written waits in memory for the
// next save, and the user is told once. Also who may read what they create.
//
// The full disk is a 1 MB tmpfs in a private mount namespace, set up before
// anything else runs (the namespace must be entered while the process has
// one thread); without root, or where namespaces are not allowed, those
// tests are skipped with the reason.
#include "AccountFiles.h"
#include "ClientSettingsModel.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "SavedClassification.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Path of the mounted tmpfs, left empty when it could not be set up; NEEDS_SMALL_DISK turns that
// into a skip.
QString smallDisk;
// Why the small disk is missing, shown as the skip reason.
QString smallDiskSkip;

// Works only as root. unshare gives the process its own mount namespace, and remounting /
// recursively private keeps the new mount from reaching the rest of the system. A 1 MiB tmpfs is
// then mounted on a fresh folder under /tmp. Any failing step leaves smallDisk empty and records
// the step's name with strerror's text.
void enterSmallDisk()
{
    // errno is read inside, so nothing may run between the failing call and fail().
    const auto fail = [](const char *what) {
        smallDiskSkip = QStringLiteral("no small tmpfs for a full disk: %1 failed (%2); needs root and mount namespaces")
                            .arg(QLatin1String(what), QString::fromLocal8Bit(strerror(errno)));
    };
    if (::geteuid() != 0) {
        smallDiskSkip = QStringLiteral("no small tmpfs for a full disk: needs root to mount one");
        return;
    }
    // fail returns void, so return fail(...) records the reason and leaves in one statement.
    if (::unshare(CLONE_NEWNS) != 0)
        return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return fail("making the mounts private");
    // mkdtemp replaces the six X's in place, so the name must be a writable array.
    char folder[] = "/tmp/kv-smalldisk-XXXXXX";
    if (!::mkdtemp(folder))
        return fail("mkdtemp");
    if (::mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        ::rmdir(folder);
        return fail("mounting a tmpfs");
    }
    smallDisk = QString::fromLocal8Bit(folder);
}

// MNT_DETACH unmounts even if something still holds the mount, after which the empty folder can be
// removed.
void leaveSmallDisk()
{
    if (smallDisk.isEmpty())
        return;
    ::umount2(QFile::encodeName(smallDisk).constData(), MNT_DETACH);
    ::rmdir(QFile::encodeName(smallDisk).constData());
}

// The program folder on the small disk, emptied; the disk filled up to its
// last page by a file that release() removes.
class FullDisk
{
public:
    // Deletes every plain and hidden file in the small disk's folder, so each test starts empty,
    // and points KESTRELVANE_HOME at that folder.
    FullDisk()
    {
        QDir dir(smallDisk);
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden | QDir::System))
            dir.remove(name);
        qputenv("KESTRELVANE_HOME", QFile::encodeName(smallDisk));
    }
    // The filler goes with the object, so the next test finds room.
    ~FullDisk() { release(); }
    QString file(const QString &name) const { return smallDisk + QLatin1Char('/') + name; }
    // Appends 4096-byte blocks until write reports failure, then checks that the cause was ENOSPC.
    // A short final write still counts, and the call after it returns -1; O_CREAT recreates the
    // filler after a release.
    void fill()
    {
        const int fd = ::open(QFile::encodeName(file(Filler)).constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        QVERIFY(fd >= 0);
        const QByteArray block(4096, 'f');
        while (::write(fd, block.constData(), size_t(block.size())) > 0) { }
        // Saved before close, which could change errno.
        const int error = errno;
        ::close(fd);
        QCOMPARE(error, ENOSPC);
    }
    void release() { QFile::remove(file(Filler)); }

private:
    // A hidden name, which keptNames leaves out.
    static constexpr const char *Filler = ".filler";
};

// Expands to a bare if without braces; the caller's semicolon ends the QSKIP.
#define NEEDS_SMALL_DISK()                                                                                             \
    if (smallDisk.isEmpty())                                                                                           \
    QSKIP(qPrintable(smallDiskSkip))

// A file that cannot be opened reads as "<missing>", which never equals the empty or old content a
// test expects.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// True only if every byte was written and flushed; a plain truncating write, used to set up old
// contents while the disk has room.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush();
}

// What the program folder holds besides the filler and the locks: no
// temporary file stays.
QStringList keptNames()
{
    // Sorted by name, so a stray temporary copy shows up when the list is compared.
    QStringList names = QDir(smallDisk).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    names.removeAll(QStringLiteral(".filler"));
    names.removeIf([](const QString &name) { return name.endsWith(QLatin1String(".lock")); });
    return names;
}

// 401 whitelist entries, sorted as the list writes them, the file's size a
// whole number of pages: a full disk has no room for one more byte of it.
QByteArray whitelistOf401()
{
    QByteArrayList entries;
    for (int i = 0; i < 401; ++i)
        entries.append("contact" + QByteArray::number(1000 + i) + "@example.org");
    qsizetype size = 0;
    for (const QByteArray &entry : std::as_const(entries))
        size += entry.size() + 2;
    // Each entry is 23 characters plus CRLF, 25 bytes, so 401 entries give 10025. The loop inserts
    // one 'x' after the eleven characters of "contact1000"-style names, cycling through the
    // entries, until the total reaches 12288, three pages: 2263 x's, six in each of the first 258
    // entries and five in the rest.
    for (int i = 0; size % 4096 != 0; ++i, ++size)
        entries[i % entries.size()].insert(11, 'x');
    TSaveStringList list(true, TSaveStringList::Duplicates::Ignore);
    list.setLines(entries);
    return list.text();
}

// The files the write-failure notice was given for.
struct HandlerCalls
{
    // Installs a handler that records each notified path. The destructor sets an empty handler, so
    // no notice reaches the object after it is gone; the lambda captures this, so the object must
    // stay in place while the handler is installed.
    QStringList paths;
    HandlerCalls()
    {
        kv::setWriteFailureHandler([this](const QString &path, const QString &) { paths.append(path); });
    }
    ~HandlerCalls() { kv::setWriteFailureHandler({}); }
};

// True once something accepts a TCP connection on the loopback port, waiting at most a second per
// attempt.
bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(1000);
}

} // namespace

class TestKeptFiles : public QObject
{
    Q_OBJECT
private slots:
    void fullDiskKeepsEveryFileWhole_data();
    void fullDiskKeepsEveryFileWhole();
    void whitelistSurvivesAFullDisk_data();
    void whitelistSurvivesAFullDisk();
    void ledgerWaitsForSpace();
    void failureIsToldOnce();
    void clientLogsEachFailedFileOnce();
    void replywardTellsEachFailedFileOnce();
    void untoldFailureGoesToTheProgramsErrorLog();
    void clientStartOnAFullDiskKeepsItsSettings();
    void unreadableIniIsNeverReplaced();
    void createdFilesAreTheUsersAlone();
};

using Writer = std::function<bool(const QString &path)>;
// Q_DECLARE_METATYPE lets the std::function be a QTest column; a writer returns true when its
// write succeeded.
Q_DECLARE_METATYPE(Writer)

void TestKeptFiles::fullDiskKeepsEveryFileWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Writer>("write");
    // A fresh IniFile per call, so every write starts from the file on disk.
    const auto ini = [](const QString &section, const QString &key) {
        return Writer([=](const QString &path) { return kv::IniFile(path).writeString(section, key, QStringLiteral("new")); });
    };
    const auto list = [](const QString &path) {
        TSaveStringList lines;
        lines.setText("a new line\r\n");
        try {
            lines.saveToFile(path);
            return true;
        } catch (const EFileWriteError &) {
            return false;
        }
    };
    const auto whole = [](const QString &path) { return kv::writeFileAtomically(path, "new content\r\n"); };
    QTest::newRow("KestrelvaneClient.Ini") << QString(kv::files::ClientIni) << Writer([](const QString &path) {
        TClientSettings settings;
        settings.Holdtime = 9;
        return settings.Save(path, nullptr);
    });
    QTest::newRow("WFAccounts.ini") << QString(kv::files::AccountsIni) << ini(QStringLiteral("Work"), QStringLiteral("POP Port"));
    QTest::newRow("Updater.ini") << QStringLiteral("Updater.ini") << ini(QStringLiteral("Main"), QStringLiteral("Last Date"));
    QTest::newRow("Recruit.Ini") << QStringLiteral("Recruit.Ini") << ini(QStringLiteral("Server"), QStringLiteral("Name"));
    QTest::newRow("ToDelete.lst") << QStringLiteral("ToDelete.lst") << Writer(list);
    QTest::newRow("Trust.WF") << QStringLiteral("Trust.WF") << Writer(list);
    QTest::newRow("account's .pvw") << QStringLiteral("Work.pvw") << Writer([](const QString &path) {
        return WriteAccountFile(path, "held mail\r\n");
    });
    QTest::newRow("account's .vmg") << QStringLiteral("Work.vmg") << Writer([](const QString &path) {
        return WriteAccountFile(path, "stamps\r\n");
    });
    QTest::newRow("recruit-1.txt, a mail program's file") << QStringLiteral("recruit-1.txt") << Writer(whole);
    QTest::newRow("copy kept beside a file") << QStringLiteral("prefs.js.kestrelvane.bak") << Writer([](const QString &path) {
        return kv::writeFileCopy(path, "new content\r\n", kv::OwnerOnlyFile);
    });
    // appendErrorLog returns nothing, so this writer always reports false, and the test skips the
    // after-release checks for it.
    QTest::newRow("ErrorLog.txt") << QString(kv::files::ErrorLog) << Writer([](const QString &path) {
        kv::appendErrorLog(QFileInfo(path).path(), QStringLiteral("a line"));
        return false;
    });
}

// Fills the disk behind a file of old content. The failed write must leave the old bytes, no other
// file and exactly one notice for the path, and once space returns the same write must succeed and
// change the file.
void TestKeptFiles::fullDiskKeepsEveryFileWhole()
{
    NEEDS_SMALL_DISK();
    QFETCH(QString, name);
    QFETCH(Writer, write);
    HandlerCalls told;
    FullDisk disk;
    // Two whole pages, below a write buffer's size: a full disk has room for
    // no byte more of it, and the buffer holds the whole new file.
    QByteArray old = "[Main]\r\n";
    while (old.size() < 8000)
        old += "Key" + QByteArray::number(old.size()) + "=old value\r\n";
    // Pads with ';' to 8190 bytes and adds CRLF: 8192 bytes, exactly two 4096-byte pages.
    old += QByteArray(8190 - old.size(), ';') + "\r\n";
    const QString path = disk.file(name);
    QVERIFY(writeFile(path, old));
    disk.fill();
    QVERIFY(!write(path));
    QCOMPARE(readFile(path), old);
    // Only the file itself may be there: no temporary copy of the failed write stays.
    QCOMPARE(keptNames(), QStringList{name});
    disk.release();
    if (name != QLatin1String(kv::files::ErrorLog)) {
        QCOMPARE(told.paths, QStringList{path});
        QVERIFY(write(path));
        QVERIFY(readFile(path) != old);
    }
}

void TestKeptFiles::whitelistSurvivesAFullDisk_data()
{
    QTest::addColumn<bool>("sorted");
    QTest::newRow("the line appended") << true;
    QTest::newRow("the list written whole (out of order)") << false;
}

// The list is 12288 bytes, three whole pages, so on the full disk neither appending one line nor
// writing the whole list fits. The address must stay in memory and be reported in the tray, and
// once space returns the next addition saves both new addresses: 401 plus two lines.
void TestKeptFiles::whitelistSurvivesAFullDisk()
{
    NEEDS_SMALL_DISK();
    QFETCH(bool, sorted);
    kvtest::TestFolder folder;
    FullDisk disk;
    QByteArray list = whitelistOf401();
    if (!sorted) {
        // The same size, two lines swapped: the next addition writes it whole.
        const qsizetype second = list.indexOf("\r\n") + 2;
        const qsizetype third = list.indexOf("\r\n", second) + 2;
        list = list.mid(second, third - second) + list.left(second) + list.mid(third);
    }
    const QString path = disk.file(kv::files::Whitelist);
    QVERIFY(writeFile(path, list));
    kvtest::WindowlessClient client;
    client.Whitelist->LoadWhitelist();
    disk.fill();

    client.Whitelist->AddToWhitelist("first@example.net");
    QCOMPARE(readFile(path), list);
    QVERIFY(client.Whitelist->IsWhitelisted("first@example.net"));
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("notice"));
    // The tip names the file and gives the system's ENOSPC text.
    QCOMPARE(client.TrayIcon->CurrentTip(), QStringLiteral("Whitelist.lst not saved: No space left on device"));

    disk.release();
    client.Whitelist->AddToWhitelist("second@example.net");
    TSaveStringList saved;
    saved.setText(readFile(path));
    QCOMPARE(saved.count(), 403);
    QVERIFY(saved.contains("first@example.net"));
    QVERIFY(saved.contains("second@example.net"));
    // The file's original first line, kept through the rewrite.
    QVERIFY(saved.contains(list.left(list.indexOf("\r\n"))));
}

// A ledger whose save throws EFileWriteError on the full disk keeps its new entry in memory and
// writes it with the next save once space returns: 300 lines plus one.
void TestKeptFiles::ledgerWaitsForSpace()
{
    NEEDS_SMALL_DISK();
    HandlerCalls told;
    FullDisk disk;
    // Invitations.lst of some hundred senders, as the 64 and more.
    QByteArray old;
    for (int i = 0; i < 300; ++i)
        old += "sender" + QByteArray::number(1000 + i) + "@example.com=46000:Subject " + QByteArray::number(i) + "\r\n";
    const QString invitations = disk.file(kv::files::Invitations);
    QVERIFY(writeFile(invitations, old));
    // The function gives the day number 46001, so the lines dated 46000 are one day old;
    // LoadAndExpire keeps all 300, as the counts show.
    TSentlist ledger(smallDisk, 30, [] { return 46001; });
    QVERIFY(ledger.LoadAndExpire(0));
    disk.fill();
    ledger.AddEntry("new@example.com", "46001", "Hello");
    // The failure surfaces as an exception, and the file keeps its old bytes.
    QVERIFY_THROWS_EXCEPTION(EFileWriteError, ledger.SaveIfChanged());
    QCOMPARE(readFile(invitations), old);
    QVERIFY(ledger.Contains("new@example.com"));
    disk.release();
    // The same unsaved change is written now, without a new AddEntry.
    ledger.SaveIfChanged();
    const QByteArray now = readFile(invitations);
    QCOMPARE(now.count("\r\n"), 301);
    QVERIFY(now.contains("new@example.com=46001:Hello\r\n"));
    QVERIFY(now.contains("sender1299@example.com=46000:Subject 299\r\n"));

    // A session's ledger that ends while the disk is still full: its line
    // stays in the client's shared store and is written by the next
    // session's save.
    const auto store = std::make_shared<TSentlist::Store>(smallDisk);
    {
        // This ledger is destroyed at the end of the block with its entry unsaved; the shared
        // store outlives it.
        TSentlist ended(store, 30, [] { return 46001; });
        QVERIFY(ended.LoadAndExpire(0));
        // The disk is refilled after the earlier release.
        disk.fill();
        ended.AddEntry("mailed@example.com", "46001", "Mailed before the disk filled");
        QVERIFY_THROWS_EXCEPTION(EFileWriteError, ended.SaveIfChanged());
    }
    QCOMPARE(readFile(invitations), now);
    disk.release();
    TSentlist next(store, 30, [] { return 46001; });
    QVERIFY(next.LoadAndExpire(0));
    next.AddEntry("later@example.com", "46001", "Later");
    next.SaveIfChanged();
    const QByteArray after = readFile(invitations);
    // 300 old lines plus new, mailed and later: 303.
    QCOMPARE(after.count("\r\n"), 303);
    QVERIFY(after.contains("mailed@example.com=46001:Mailed before the disk filled\r\n"));
    QVERIFY(next.Contains("mailed@example.com"));
}

// Notices are given once per path: two failed atomic writes and an append to a give one notice,
// and b gives its own. A file that never existed must not be left behind.
void TestKeptFiles::failureIsToldOnce()
{
    NEEDS_SMALL_DISK();
    HandlerCalls told;
    FullDisk disk;
    const QString a = disk.file(QStringLiteral("a.lst"));
    const QString b = disk.file(QStringLiteral("b.lst"));
    disk.fill();
    QVERIFY(!kv::writeFileAtomically(a, QByteArray(5000, 'a')));
    QVERIFY(!kv::writeFileAtomically(a, QByteArray(5000, 'a')));
    QVERIFY(!kv::appendToFile(a, QByteArray(5000, 'a')));
    QVERIFY(!kv::writeFileAtomically(b, QByteArray(5000, 'b')));
    QCOMPARE(told.paths, (QStringList{a, b}));
    // A file that was never there is not left behind empty.
    QCOMPARE(keptNames(), QStringList{});
    disk.release();
    // A successful write of a clears its told state, so the later failure counts as a new one.
    QVERIFY(kv::writeFileAtomically(a, "a"));
    disk.fill();
    QVERIFY(!kv::appendToFile(a, QByteArray(5000, 'a')));
    QCOMPARE(told.paths, (QStringList{a, b, a}));
    // The failed append leaves a's content as it was, with nothing partly added.
    QCOMPARE(readFile(a), QByteArray("a"));
}

// With the client's handler installed, two failed saves of the same account's held mail put
// Work.pvw into the error log once and into the tray tip.
void TestKeptFiles::clientLogsEachFailedFileOnce()
{
    NEEDS_SMALL_DISK();
    kvtest::TestFolder folder;
    FullDisk disk;
    // The log's last page has room for its lines on the full disk.
    QVERIFY(writeFile(disk.file(kv::files::ErrorLog), "started\r\n"));
    kvtest::WindowlessClient client;
    const TDynamicMessageArray held = {rMessage{"a@example.com", "U1", "Hello", 1, 100, 'B', false, false}};
    disk.fill();
    // Two scans' saves of the account's held mail.
    QVERIFY(!SaveClassification(QStringLiteral("Work"), held));
    QVERIFY(!SaveClassification(QStringLiteral("Work"), held));
    const QByteArray log = readFile(disk.file(kv::files::ErrorLog));
    QCOMPARE(log.count("Work.pvw"), 1);
    QCOMPARE(client.TrayIcon->CurrentTip(), QStringLiteral("Work.pvw not saved: No space left on device"));
}

// Runs the Replyward program offscreen on the full disk, driven by a forms script of two whitelist
// additions, two deletions from the sent list and a close, with the unsaved-close question
// answered 0. Every save fails, yet the dialog log must hold one box per failed file besides that
// question, and the whitelist must stay as it was.
void TestKeptFiles::replywardTellsEachFailedFileOnce()
{
    NEEDS_SMALL_DISK();
    FullDisk disk;
    // Entries dated the day before today.
    const QByteArray day = QByteArray::number(TodayDayNumber() - 1);
    QVERIFY(writeFile(disk.file(kv::files::Whitelist), "old@example.com\r\n"));
    QVERIFY(writeFile(disk.file(kv::files::Invitations),
                      "a@example.com=" + day + ":a\r\nb@example.com=" + day + ":b\r\n"));
    QVERIFY(writeFile(disk.file(kv::files::ErrorLog), "started\r\n"));
    disk.fill();
    // Two edits of each list, every save failing; then the close, which
    // asks and is told to close.
    QTemporaryDir scripts;
    const QString forms = scripts.filePath(QStringLiteral("forms.txt"));
    const QString dialogs = scripts.filePath(QStringLiteral("dialogs.txt"));
    QVERIFY(writeFile(forms, "Replyward set ebToWhitelist=first@example.com\nReplyward click bAddToWhitelist\n"
                             "Replyward set ebToWhitelist=second@example.com\nReplyward click bAddToWhitelist\n"
                             "Replyward select lvSent=a@example.com\nReplyward click bDeleteMarked\n"
                             "Replyward select lvSent=b@example.com\nReplyward click bDeleteMarked\n"
                             "Replyward close\n"));
    QVERIFY(writeFile(dialogs, "ReplywardCloseUnsaved=0\n"));
    QProcess replyward;
    // systemEnvironment copies the current environment, including the KESTRELVANE_HOME that
    // FullDisk set.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("KESTRELVANE_TEST_FORMS"), forms);
    env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), dialogs);
    replyward.setProcessEnvironment(env);
    replyward.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    replyward.start(kvtest::binDir() + QStringLiteral("/Replyward"), {});
    QVERIFY(replyward.waitForFinished(30000));
    // The dialogs shown are read from the dialogs file's name plus .log, one per line.
    const QByteArrayList shown = readFile(dialogs + QStringLiteral(".log")).split('\n');
    QByteArrayList boxes;
    for (const QByteArray &line : shown)
        if (!line.isEmpty() && !line.startsWith("ReplywardCloseUnsaved|"))
            boxes.append(line);
    QCOMPARE(boxes.size(), 2);
    // Counts the boxes whose line contains the given file name.
    const auto boxesOf = [&boxes](QLatin1StringView name) {
        return std::count_if(boxes.cbegin(), boxes.cend(),
                             [name](const QByteArray &box) { return box.contains(name.data()); });
    };
    QCOMPARE(boxesOf(kv::files::Whitelist), 1);
    QCOMPARE(boxesOf(kv::files::Invitations), 1);
    QCOMPARE(readFile(disk.file(kv::files::Whitelist)), QByteArray("old@example.com\r\n"));
}

void TestKeptFiles::untoldFailureGoesToTheProgramsErrorLog()
{
    // Configure and the updater set no handler: a mail program's file that
    // cannot be written (here its folder is gone) is logged in the program
    // folder, never beside the file.
    kvtest::TestFolder folder;
    const QString profile = folder.userHome() + QStringLiteral("/profile");
    QVERIFY(QDir().mkpath(profile));
    // The folder gone does not exist, so the write must fail.
    const QString path = profile + QStringLiteral("/gone/prefs.js");
    QVERIFY(!kv::writeFileAtomically(path, "user_pref(\"x\", 1);\n"));
    QVERIFY(!QFileInfo::exists(profile + QStringLiteral("/ErrorLog.txt")));
    // The log line names the failed path and sits in the program folder's ErrorLog.
    QVERIFY(readFile(folder.file(kv::files::ErrorLog)).contains("file write error on: " + QFile::encodeName(path)));
}

// Starts the real client on the full disk with settings that lack some keys and one account on
// unused local ports; once its POP port answers, the start is done. After termination both files
// must be byte-identical, and the user's choices must still load.
void TestKeptFiles::clientStartOnAFullDiskKeepsItsSettings()
{
    NEEDS_SMALL_DISK();
    kvtest::TestFolder folder;
    FullDisk disk;
    // The user's choices, some keys missing: the start writes their defaults.
    const QByteArray settings = "[LOCAL]\r\nUserChoices=3\r\nMsg Handling=4\r\nResponse Messages=0\r\n"
                                + QByteArray(6000, ';') + "\r\n";
    QVERIFY(writeFile(disk.file(kv::files::ClientIni), settings));
    const quint16 popPort = kvtest::unusedPort();
    const QByteArray accounts = "[Work]\r\nInstalled=1\r\nPOP Host=127.0.0.1\r\nPOP Port=" + QByteArray::number(popPort)
                                + "\r\nOld POP Port=" + QByteArray::number(kvtest::unusedPort())
                                + "\r\nSMTP Host=127.0.0.1\r\nSMTP Port=" + QByteArray::number(kvtest::unusedPort())
                                + "\r\nOld SMTP Port=" + QByteArray::number(kvtest::unusedPort()) + "\r\n";
    QVERIFY(writeFile(disk.file(kv::files::AccountsIni), accounts));
    disk.fill();
    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(kvtest::binDir() + QStringLiteral("/KestrelvaneClient"), {});
    QVERIFY(client.waitForStarted());
    // Polls for up to 15 seconds for the client's POP listener.
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort), 15000);
    // terminate sends SIGTERM.
    client.terminate();
    QVERIFY(client.waitForFinished(10000));
    QCOMPARE(readFile(disk.file(kv::files::ClientIni)), settings);
    QCOMPARE(readFile(disk.file(kv::files::AccountsIni)), accounts);
    disk.release();
    const TClientSettings loaded = TClientSettings::Load(disk.file(kv::files::ClientIni));
    // The user's Msg Handling and Response Messages values load back unchanged.
    QCOMPARE(loaded.MsgHandling, mhBypass);
    QCOMPARE(loaded.ResponseMsgs, rmNoResponse);
}

// Opening a FIFO for reading waits for a writer, so the test would block if any of these calls
// opened the pipe that way; each must refuse it and leave the pipe in place, as stat confirms.
void TestKeptFiles::unreadableIniIsNeverReplaced()
{
    // A file that is there but cannot be read (here a pipe stands in its
    // place) reads as no settings, and no write puts a few keys in its place.
    kvtest::TestFolder folder;
    const QString path = folder.file(kv::files::ClientIni);
    QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    QString error;
    // Load reports the reason through the error pointer and returns settings all the same.
    const TClientSettings settings = TClientSettings::Load(path, &error);
    QVERIFY(error.contains(QLatin1String("not a regular file")));
    // Save refuses to replace a file it could not read.
    QVERIFY(!settings.Save(path, &error));
    QVERIFY2(error.startsWith(QLatin1String("the file cannot be read")), qPrintable(error));
    kv::IniFile ini(path);
    QVERIFY(!ini.writeString(QStringLiteral("LOCAL"), QStringLiteral("Key"), QStringLiteral("1")));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QVERIFY(S_ISFIFO(info.st_mode));
}

// With umask 022, files would normally be created 0644 and folders 0755; each helper must create
// them 0600 and 0700 instead, while an existing file keeps its own mode through an atomic write.
void TestKeptFiles::createdFilesAreTheUsersAlone()
{
    kvtest::TestFolder folder;
    const auto mode = [](const QString &path) {
        struct stat info;
        // Keeps the permission bits plus setuid, setgid and sticky; -1 if stat fails.
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
    };
    ::umask(022);
    kv::IniFile(folder.file(kv::files::ClientIni)).writeString(QStringLiteral("LOCAL"), QStringLiteral("K"), QStringLiteral("1"));
    kv::appendErrorLog(folder.path(), QStringLiteral("a line"));
    QVERIFY(kv::appendToFile(folder.file(kv::files::Whitelist), "a@example.com\r\n"));
    QVERIFY(kv::writeFileAtomically(folder.file(QStringLiteral("Work.pvw")), "x"));
    // Both made and made/inside are created.
    QVERIFY(kv::makeFolders(folder.file(QStringLiteral("made/inside"))));
    QCOMPARE(mode(folder.file(kv::files::ClientIni)), 0600);
    QCOMPARE(mode(folder.file(kv::files::ErrorLog)), 0600);
    QCOMPARE(mode(folder.file(kv::files::Whitelist)), 0600);
    QCOMPARE(mode(folder.file(QStringLiteral("Work.pvw"))), 0600);
    QCOMPARE(mode(folder.file(QStringLiteral("made"))), 0700);
    QCOMPARE(mode(folder.file(QStringLiteral("made/inside"))), 0700);
    // One that exists keeps its mode through every write.
    QVERIFY(QFile::setPermissions(folder.file(QStringLiteral("Work.pvw")),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    QVERIFY(kv::writeFileAtomically(folder.file(QStringLiteral("Work.pvw")), "y"));
    QCOMPARE(mode(folder.file(QStringLiteral("Work.pvw"))), 0644);

    // Another local user can read none of them.
    if (::geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("runuser")).isEmpty())
        QSKIP("needs root and runuser to read as another user");
    // Others may pass through the folder to a file by name but may not list it, so the files' own
    // modes must refuse the read.
    QVERIFY(QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                                     | QFileDevice::ExeOther));
    for (const QString &name : {QString(kv::files::ClientIni), QString(kv::files::ErrorLog), QString(kv::files::Whitelist)}) {
        QProcess other;
        // Runs cat as the user nobody; it must fail with Permission denied for each file.
        other.start(QStringLiteral("runuser"), {QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                                                 QStringLiteral("cat"), folder.file(name)});
        QVERIFY(other.waitForFinished(10000));
        QVERIFY2(other.exitCode() != 0, qPrintable(name));
        QVERIFY(other.readAllStandardError().contains("Permission denied"));
    }
}

// A custom main in place of QTEST_MAIN, so the namespace is set up before QCoreApplication exists
// and torn down after every test has run.
int main(int argc, char **argv)
{
    // Before Qt starts a thread: a process of several threads cannot enter a
    // mount namespace of its own.
    enterSmallDisk();
    QCoreApplication app(argc, argv);
    TestKeptFiles test;
    const int result = QTest::qExec(&test, argc, argv);
    leaveSmallDisk();
    return result;
}

#include "tst_keptfiles.moc"
