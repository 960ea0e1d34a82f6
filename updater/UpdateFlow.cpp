#include "UpdateFlow.h"

#include "Await.h"
#include "Programs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "Manifest.h"
#include "NamedEvents.h"
#include "RtfText.h"
#include "Sentlist.h"
#include "SkinManager.h"
#include "UpdateSignature.h"
#include "WebAddresses.h"
#include "WindowChannel.h"

#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QPointer>
#include <QRegularExpression>
#include <QTemporaryFile>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString MainSection = QStringLiteral("Main");
const QString JournalName = QStringLiteral(".UpdateJournal.part");
const QByteArray JournalHeader = "Kestrelvane install 1";
const QString ClientWindowClass = QStringLiteral("TClient");
constexpr std::chrono::milliseconds StopClientLimit = 30s;
constexpr std::chrono::milliseconds TransferLimit = 60s;
constexpr std::chrono::milliseconds DownloadLimit = 30min;
constexpr std::chrono::milliseconds ClientLockPoll = 100ms;
constexpr qint64 SignatureLimit = 1024;
constexpr qint64 ManifestLimit = qint64(1) << 20;
// Far above any program of the product, far below what would fill a disk.
constexpr qint64 FileLimit = qint64(64) << 20;

// Dates in Updater.ini: the short date format with the whole year, so that
// a date read back is the date written.
QString dateFormat()
{
    QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return format;
}

int readDate(kv::IniFile &ini, const QString &key)
{
    const QString text = ini.readString(MainSection, key);
    const QDate date = QLocale::system().toDate(text, dateFormat());
    return date.isValid() ? DayNumber(date) : 0;
}

QString dateText(int day)
{
    return QLocale::system().toString(QDate(1899, 12, 30).addDays(day), dateFormat());
}

QString retrieveError(int code, const QString &name)
{
    return QStringLiteral("(%1) ERROR RETRIEVING FILE: %2").arg(code).arg(name);
}

#ifdef KV_TEST_HOOKS
// A test ends the updater as a kill would, just before the given change of
// the programs' folder in an install (counted from 1): a download's name, the
// journal, a link, rename or removal, the note of "Last Version".
void beforeChange()
{
    static int changes = 0;
    bool ok = false;
    const int at = qEnvironmentVariableIntValue("KESTRELVANE_TEST_KILL_BEFORE_CHANGE", &ok);
    if (ok && ++changes == at)
        ::raise(SIGKILL);
}
#else
void beforeChange()
{ }
#endif

QByteArray encoded(const QString &path)
{
    return QFile::encodeName(path);
}

// The install's changes of the programs' folder.
bool renamePath(const QString &from, const QString &to)
{
    beforeChange();
    return ::rename(encoded(from).constData(), encoded(to).constData()) == 0;
}

bool linkPath(const QString &from, const QString &to)
{
    beforeChange();
    return ::link(encoded(from).constData(), encoded(to).constData()) == 0;
}

bool unlinkPath(const QString &path)
{
    beforeChange();
    return ::unlink(encoded(path).constData()) == 0;
}

// A temporary file beside its final place, so that the rename is atomic.
std::unique_ptr<QTemporaryFile> tempFileFor(const QString &folder, const QString &name)
{
    auto file = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX.part"));
    if (!file->open())
        throw EUpdateFailed(QStringLiteral("Cannot write in the program folder: ") + file->errorString());
    return file;
}

// Writes through to a file and hashes what it writes, so that a download is
// checked as it comes in and never read back whole.
class HashingWriter : public QIODevice
{
public:
    explicit HashingWriter(QIODevice &target) : m_target(target) { open(QIODevice::WriteOnly); }
    QByteArray Result() { return m_hash.Result(); }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        if (m_target.write(data, len) != len) {
            setErrorString(m_target.errorString());
            return -1;
        }
        m_hash.Add(data, len);
        return len;
    }

private:
    QIODevice &m_target;
    TContentHash m_hash;
};

} // namespace

struct TUpdateFlow::TStagedFile
{
    QString Name;
    QString Target;
    bool Program = false;
    std::unique_ptr<QTemporaryFile> File;
};

// The journal: its lines "Kestrelvane install 1", "version V", "client 0|1",
// then "placed" once every new file is in place and on the disk, then a
// "file" line for each file.
struct TUpdateFlow::TJournal
{
    // Plain names in the programs' folder: the file, its new copy and the
    // old file's second name, empty when there was no old file.
    struct TEntry
    {
        QString Target;
        QString Staged;
        QString Backup;
    };
    QString Version;
    bool ClientStopped = false;
    bool Placed = false;
    QList<TEntry> Entries;
};

using TJournalEntry = TUpdateFlow::TJournal::TEntry;

TUpdateFlow::TUpdateFlow(QObject *parent)
    : QObject(parent), MaxFileBytes(FileLimit), DownloadDeadline(Scaled(DownloadLimit)), FInet(new TWinInet(this))
{
    FInet->setTimeout(Scaled(TransferLimit));
}

std::chrono::milliseconds TUpdateFlow::Scaled(std::chrono::milliseconds time)
{
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1)
        return time / divisor;
#endif
    return time;
}

QString TUpdateFlow::path(const QString &name) const
{
    return AppDir + QLatin1Char('/') + name;
}

QString TUpdateFlow::installPath(const QString &name) const
{
    return InstallDir + QLatin1Char('/') + name;
}

void TUpdateFlow::ReadArguments(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return;
    const QString first = arguments.first();
    ProgramName = first.section(QLatin1Char(';'), 0, 0).trimmed();
    CurrentVersion = first.section(QLatin1Char(';'), 1).trimmed();
    InstalledVersion = CurrentVersion;
    Silent = arguments.value(1).trimmed().compare(QLatin1String("SILENT"), Qt::CaseInsensitive) == 0;
}

void TUpdateFlow::LoadUpdaterSettings()
{
    kv::IniFile ini(path(QString(kv::files::UpdaterIni)));
    LastChecked = readDate(ini, QStringLiteral("Last Date"));
    if (ini.valueExists(MainSection, QStringLiteral("Last Checked")))
        LastChecked = readDate(ini, QStringLiteral("Last Checked"));
    LastVersion = ini.readString(MainSection, QStringLiteral("Last Version"));
    VisibleUpdate = ini.readInteger(MainSection, QStringLiteral("Visible Update"), 1) == 0 ? 0 : 1;
    AutoUpdateDays = std::clamp(ini.readInteger(MainSection, QStringLiteral("Auto Update Days"), 2), 0, 30);
    SettingsLoaded = true;
}

void TUpdateFlow::SaveUpdaterSettings()
{
    if (!SettingsLoaded)
        return;
    kv::IniFile ini(path(QString(kv::files::UpdaterIni)));
    kv::IniFile::Batch batch(ini);
    const QString checked = LastChecked > 0 ? dateText(LastChecked) : QString();
    ini.writeString(MainSection, QStringLiteral("Last Date"), checked);
    ini.writeString(MainSection, QStringLiteral("Last Checked"), checked);
    ini.writeString(MainSection, QStringLiteral("Last Version"), LastVersion);
    ini.writeString(MainSection, QStringLiteral("Last Program"), ProgramName);
    ini.writeInteger(MainSection, QStringLiteral("Visible Update"), VisibleUpdate);
    ini.writeInteger(MainSection, QStringLiteral("Auto Update Days"), AutoUpdateDays);
    batch.commit();
}

bool TUpdateFlow::SilentRunDue(int today) const
{
    if (AutoUpdateDays == 0)
        return false;
    return !(LastChecked > 0 && AutoUpdateDays > today - LastChecked);
}

bool TUpdateFlow::ClaimScheduledFailureNotice(int today)
{
    // Only this key is written: the other settings may not have been read.
    kv::IniFile ini(path(QString(kv::files::UpdaterIni)));
    if (readDate(ini, QStringLiteral("Last Failure Notice")) == today)
        return false;
    ini.writeString(MainSection, QStringLiteral("Last Failure Notice"), dateText(today));
    return true;
}

QString TUpdateFlow::SkinName() const
{
    kv::IniFile ini(path(QString(kv::files::ClientIni)));
    return ini.readString(QStringLiteral("LOCAL"), QStringLiteral("Current Skin"), QString::fromLatin1(kv::DefaultSkinName));
}

QCoro::Task<bool> TUpdateFlow::CheckConnection()
{
    co_return co_await FInet->CheckConnection(QUrl(WebAddresses::siteRoot() + QLatin1Char('/')));
}

QString TUpdateFlow::LocalNews() const
{
    QFile file(installPath(QString(kv::files::Information)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return ParseManifest(RtfToText(file.readAll())).News;
}

QCoro::Task<QByteArray> TUpdateFlow::FetchSignature(const QString &name)
{
    const QString sigName = name + QStringLiteral(".sig");
    try {
        co_return co_await FInet->DownloadBytes(WebAddresses::programFile(sigName), SignatureLimit);
    } catch (const EDownloadError &e) {
        kv::appendErrorLog(AppDir, sigName + QStringLiteral(": ") + e.message());
        throw EUpdateFailed(retrieveError(e.code(), sigName));
    }
}

QCoro::Task<std::unique_ptr<TUpdateFlow::TStagedFile>> TUpdateFlow::FetchChecked(QString name, QString version,
                                                                                  qint64 maxBytes,
                                                                                  TWinInet::ProgressCallback progress)
{
    auto staged = std::make_unique<TStagedFile>();
    staged->Name = name;
    staged->File = tempFileFor(InstallDir, name);
    HashingWriter writer(*staged->File);
    try {
        co_await FInet->DownloadToFile(WebAddresses::programFile(name), writer, maxBytes, std::move(progress));
    } catch (const EDownloadError &e) {
        kv::appendErrorLog(AppDir, name + QStringLiteral(": ") + e.message());
        throw EUpdateFailed(retrieveError(e.code(), name));
    }
    if (!staged->File->flush() || ::fsync(staged->File->handle()) != 0)
        throw EUpdateFailed(QStringLiteral("Cannot write %1 in the program folder").arg(name));
    const QByteArray signature = co_await FetchSignature(name);
    if (!VerifyUpdateSignature(name, version, writer.Result(), signature)) {
        kv::appendErrorLog(AppDir, QStringLiteral("%1: the signature does not match this file as version \"%2\"").arg(name, version));
        throw EUpdateFailed(QStringLiteral("%1 is not signed by the maker of Kestrelvane: nothing was installed.").arg(name));
    }

    const QString base = name.section(QLatin1Char('.'), 0, 0);
    staged->Program = name.section(QLatin1Char('.'), 1).compare(QLatin1String("eee"), Qt::CaseInsensitive) == 0;
    // The running updater's new version waits as ".eee" for the client to
    // put it in place; another program replaces its old file.
    const bool self = base == QString(kv::files::UpdaterProgram);
    staged->Target = installPath(staged->Program && !self ? base : name);
    co_return staged;
}

QCoro::Task<> TUpdateFlow::RunUpdate(TUpdateView *view)
{
    if (!HasUpdateKey())
        throw EUpdateFailed(QStringLiteral("This copy of Kestrelvane has no key to check updates with: nothing was installed."));
    FInet->setDeadline(DownloadDeadline);
    const QString infoName = QString(kv::files::Information);
    // One that the start could not put right (the client did not stop) is
    // put right before anything new is installed over it.
    co_await FinishInterruptedInstall();
    if (QFileInfo::exists(installPath(JournalName)))
        throw EUpdateFailed(QStringLiteral("An interrupted update is not finished yet (Kestrelvane Client did not stop): nothing was installed."));

    view->ShowStatus(QStringLiteral("Getting information"));
    auto info = co_await FetchChecked(infoName, QString(), ManifestLimit, {});
    info->File->seek(0);
    const QByteArray infoData = info->File->readAll();

    view->ShowStatus(QStringLiteral("Getting Software Update File"));
    const TManifest manifest = ParseManifest(RtfToText(infoData));
    const bool force = CurrentVersion == QLatin1String("xxx");
    const TFetchPlan plan = PlanFetch(manifest, ProgramName, CurrentVersion, force);
    if (!plan.Refused.isEmpty()) {
        kv::appendErrorLog(AppDir, QStringLiteral("Update list refused, it names: ") + plan.Refused.join(QStringLiteral(", ")));
        throw EUpdateFailed(QStringLiteral("The update list names a file that cannot be installed: %1").arg(plan.Refused.first()));
    }
    // Never back to an older release, however well signed: the installed
    // one is the higher of the running client's version and the last
    // version installed here.
    QString installed = InstalledVersion;
    if (CompareVersions(LastVersion, installed) > 0)
        installed = LastVersion;
    if (!plan.ReleaseVersion.isEmpty() && !installed.isEmpty() && CompareVersions(plan.ReleaseVersion, installed) < 0) {
        kv::appendErrorLog(AppDir, QStringLiteral("Update list of version %1 refused: %2 is installed").arg(plan.ReleaseVersion, installed));
        throw EUpdateFailed(QStringLiteral("The update list offers version %1, older than the installed %2: nothing was installed.")
                                .arg(plan.ReleaseVersion, installed));
    }
    if (plan.Files.isEmpty())
        view->ShowStatus(QStringLiteral("No updates required."));
    view->ShowNews(manifest.News);

    std::vector<std::unique_ptr<TStagedFile>> staged;
    for (qsizetype i = 0; i < plan.Files.size(); ++i) {
        const QString &name = plan.Files.at(i);
        view->ShowStatus(QStringLiteral("Retrieving File: ") + name + QStringLiteral(" Please be patient"));
        staged.push_back(co_await FetchChecked(name, plan.Versions.at(i), MaxFileBytes,
                                               [view](int state) { view->DownloadProgress(state); }));
    }
    // The manifest last: it names what is installed only once it is.
    staged.push_back(std::move(info));

    // The journal is written before the client is stopped: a run cut off
    // from then on is finished at the next start, which starts the client
    // again; one cut off before it has stopped nothing.
    TJournal journal = StageAll(staged, plan.ManifestVersion, !plan.Files.isEmpty());
    if (!plan.Files.isEmpty()) {
        view->ShowStatus(QStringLiteral("Installing Update"));
        QPointer<TUpdateFlow> self(this);
        const bool stopped = co_await StopClient();
        // Gone meanwhile: the next start finishes the journal's install.
        if (!self)
            co_return;
        if (!stopped) {
            UndoInstall(journal);
            throw EUpdateFailed(QStringLiteral("Kestrelvane Client did not stop: the update was not installed."));
        }
    }
    InstallAll(staged, journal);
    for (const QString &name : plan.Files) {
        StartInstaller(name);
        view->ShowStatus(name + QStringLiteral(" installed"));
    }

    LastVersion = plan.ManifestVersion;
    LastChecked = TodayDayNumber();
    view->ShowLastCheck(LastVersion, LastChecked);
    view->ShowStatus(QStringLiteral("SUCCESS"));
}


namespace {

bool plainName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != QLatin1String(".")
           && name != QLatin1String("..");
}

QByteArray journalText(const TUpdateFlow::TJournal &journal)
{
    QByteArray data = JournalHeader + "\nversion " + journal.Version.toUtf8() + "\nclient "
        + (journal.ClientStopped ? "1" : "0") + '\n' + (journal.Placed ? "placed\n" : "");
    for (const TJournalEntry &e : journal.Entries)
        data += "file\t" + e.Target.toUtf8() + '\t' + e.Staged.toUtf8() + '\t' + e.Backup.toUtf8() + '\n';
    return data;
}

// The journal is ours, but a damaged one must not name files elsewhere.
bool parseJournal(const QByteArray &data, TUpdateFlow::TJournal *journal)
{
    const QList<QByteArray> lines = data.split('\n');
    if (lines.size() < 4 || lines.at(0) != JournalHeader || !lines.last().isEmpty())
        return false;
    if (!lines.at(1).startsWith("version ") || !lines.at(2).startsWith("client "))
        return false;
    journal->Version = QString::fromUtf8(lines.at(1).mid(8));
    journal->ClientStopped = lines.at(2).mid(7) == "1";
    journal->Placed = lines.at(3) == "placed";
    for (qsizetype i = journal->Placed ? 4 : 3; i + 1 < lines.size(); ++i) {
        const QList<QByteArray> fields = lines.at(i).split('\t');
        if (fields.size() != 4 || fields.at(0) != "file")
            return false;
        TJournalEntry entry{QString::fromUtf8(fields.at(1)), QString::fromUtf8(fields.at(2)), QString::fromUtf8(fields.at(3))};
        if (!plainName(entry.Target) || !plainName(entry.Staged) || (!entry.Backup.isEmpty() && !plainName(entry.Backup)))
            return false;
        journal->Entries.append(entry);
    }
    return !journal->Entries.isEmpty();
}

bool exists(const QString &path)
{
    struct stat st;
    return ::lstat(encoded(path).constData(), &st) == 0;
}

} // namespace

void TUpdateFlow::SyncFolder()
{
    const int folder = ::open(encoded(InstallDir).constData(), O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
}

bool TUpdateFlow::WriteJournal(const TJournal &journal)
{
    QString error;
    beforeChange();
    if (!kv::writeFileCopy(installPath(JournalName), journalText(journal), kv::OwnerOnlyFile, &error)) {
        kv::appendErrorLog(AppDir, QStringLiteral("Update: the install's journal could not be written: ") + error);
        return false;
    }
    SyncFolder();
    return true;
}

void TUpdateFlow::RemoveJournal()
{
    unlinkPath(installPath(JournalName));
    SyncFolder();
}

// What each step leaves on the disk, so that the next start can tell every
// file's state from the journal: the old file gets its second name before
// its new copy takes the file's name, and loses it only once the journal
// says "placed". So a new copy that is gone while the journal does not say
// "placed" is in place exactly when the old file still has its second name
// (or, for a file that had none, when the file is there).
TUpdateFlow::TJournal TUpdateFlow::StageAll(std::vector<std::unique_ptr<TStagedFile>> &files, const QString &version,
                                             bool stopsClient)
{
    TJournal journal { version, stopsClient, false, {} };
    for (size_t i = 0; i < files.size(); ++i) {
        TStagedFile &f = *files[i];
        // A file that is replaced keeps its mode; a new one is the user's
        // alone.
        const QFileDevice::Permissions old = QFile::permissions(f.Target);
        f.File->setPermissions(old ? old
                                   : f.Program ? kv::OwnerOnlyFile | QFileDevice::ExeOwner
                                               : kv::OwnerOnlyFile);
        // A download gets its name in the folder only when that is asked for.
        beforeChange();
        const QString staged = QFileInfo(f.File->fileName()).fileName();
        const QString target = QFileInfo(f.Target).fileName();
        journal.Entries.append(
            { target, staged, exists(f.Target) ? QStringLiteral(".%1.old%2.part").arg(target).arg(i) : QString() });
    }
    if (!WriteJournal(journal))
        throw EUpdateFailed(QStringLiteral("Cannot write in the program folder: nothing was installed."));
    // From here on the journal's undo, or the next start, removes the new
    // copies.
    for (const auto &f : files)
        f->File->setAutoRemove(false);
    return journal;
}

void TUpdateFlow::InstallAll(const std::vector<std::unique_ptr<TStagedFile>> &files, TJournal &journal)
{
    for (size_t i = 0; i < files.size(); ++i) {
        const TJournalEntry &e = journal.Entries.at(qsizetype(i));
        if ((!e.Backup.isEmpty() && !linkPath(installPath(e.Target), installPath(e.Backup)))
            || !renamePath(installPath(e.Staged), installPath(e.Target))) {
            UndoInstall(journal);
            throw EUpdateFailed(
                QStringLiteral("%1 could not be installed: nothing was installed.").arg(files[i]->Name));
        }
    }
    if (!CommitInstall(journal)) {
        UndoInstall(journal);
        throw EUpdateFailed(QStringLiteral("Cannot write in the program folder: nothing was installed."));
    }
}

bool TUpdateFlow::FinishInstall(const TJournal &journal)
{
    // Every old file has its second name before any new copy is moved, so
    // that a failure can still be undone.
    for (const TJournalEntry &e : journal.Entries) {
        if (!e.Backup.isEmpty() && exists(installPath(e.Staged)) && !exists(installPath(e.Backup))
            && exists(installPath(e.Target)) && !linkPath(installPath(e.Target), installPath(e.Backup)))
            return false;
    }
    for (const TJournalEntry &e : journal.Entries) {
        if (exists(installPath(e.Staged)) && !renamePath(installPath(e.Staged), installPath(e.Target)))
            return false;
    }
    return true;
}

bool TUpdateFlow::CommitInstall(TJournal &journal)
{
    if (!journal.Placed) {
        // The renames reach the disk before the journal says they are done.
        SyncFolder();
        journal.Placed = true;
        if (!WriteJournal(journal)) {
            journal.Placed = false;
            return false;
        }
    }
    // Noted before the journal goes: "Last Version" never lags the files.
    LastVersion = journal.Version;
    beforeChange();
    kv::IniFile(path(QString(kv::files::UpdaterIni)))
        .writeString(MainSection, QStringLiteral("Last Version"), journal.Version);
    for (const TJournalEntry &e : journal.Entries) {
        if (!e.Backup.isEmpty() && exists(installPath(e.Backup)))
            unlinkPath(installPath(e.Backup));
    }
    SyncFolder();
    RemoveJournal();
    return true;
}

void TUpdateFlow::UndoInstall(const TJournal &journal)
{
    for (auto it = journal.Entries.crbegin(); it != journal.Entries.crend(); ++it) {
        const TJournalEntry &e = *it;
        const QString target = installPath(e.Target);
        const QString staged = installPath(e.Staged);
        const QString backup = e.Backup.isEmpty() ? QString() : installPath(e.Backup);
        bool ok = true;
        if (exists(staged)) {
            // Not in place: the old file still has its own name. Its second
            // name goes first, so that a cut here never looks placed.
            if (!backup.isEmpty() && exists(backup))
                ok = unlinkPath(backup);
            ok = unlinkPath(staged) && ok;
        } else if (!backup.isEmpty()) {
            if (exists(backup))
                ok = renamePath(backup, target);
        } else if (exists(target)) {
            ok = unlinkPath(target);
        }
        if (!ok)
            kv::appendErrorLog(AppDir, QStringLiteral("Update: the old %1 could not be put back").arg(e.Target));
    }
    RemoveJournal();
}

void TUpdateFlow::RemoveStrayDownloads()
{
    // Only names that tempFileFor and the install give, for files that an
    // update may install: never a file of the user's.
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("\\.(.+)\\.(?:[A-Za-z0-9]{6}|old[0-9]+)\\.part")));
    QStringList removed;
    const QStringList names = QDir(InstallDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        const QString file = match.captured(1);
        struct stat st;
        if ((IsUpdatableFileName(file) || file == QLatin1String(kv::files::Information))
            && ::lstat(encoded(installPath(name)).constData(), &st) == 0 && S_ISREG(st.st_mode)
            && unlinkPath(installPath(name)))
            removed.append(name);
    }
    if (removed.isEmpty())
        return;
    SyncFolder();
    kv::appendErrorLog(AppDir,
        QStringLiteral("Update: the files downloaded for an install that never began were removed: ")
            + removed.join(QStringLiteral(", ")));
}

QCoro::Task<> TUpdateFlow::FinishInterruptedInstall()
{
    QByteArray data;
    QString error;
    const kv::ReadStatus status = kv::readWholeFile(installPath(JournalName), &data, &error, 1 << 20);
    if (status == kv::ReadStatus::Missing) {
        RemoveStrayDownloads();
        co_return;
    }
    TJournal journal;
    if (status != kv::ReadStatus::Ok || !parseJournal(data, &journal)) {
        kv::appendErrorLog(AppDir, QStringLiteral("Update: the journal of an interrupted install cannot be read, and is removed"));
        RemoveJournal();
        co_return;
    }
    QPointer<TUpdateFlow> self(this);
    if (journal.ClientStopped) {
        // Program files were being replaced: the client must not run from
        // them meanwhile. It is started again when the updater ends.
        const bool stopped = co_await StopClient();
        if (!self)
            co_return;
        if (!stopped) {
            kv::appendErrorLog(AppDir, QStringLiteral("Update: an interrupted install waits: the client did not stop"));
            co_return;
        }
    }
    // A new copy that is gone before the journal says "placed" and is not
    // in place cannot be put there: every old file goes back.
    const bool lost = std::any_of(journal.Entries.cbegin(), journal.Entries.cend(), [this](const TJournalEntry &e) {
        return !exists(installPath(e.Staged)) && !exists(installPath(e.Backup.isEmpty() ? e.Target : e.Backup));
    });
    bool finished = true;
    if (journal.Placed) {
        CommitInstall(journal);
    } else if (lost || !FinishInstall(journal) || !CommitInstall(journal)) {
        finished = false;
        UndoInstall(journal);
    }
    RemoveStrayDownloads();
    kv::appendErrorLog(AppDir, finished ? QStringLiteral("Update: an interrupted install of version %1 was finished").arg(journal.Version)
                                        : QStringLiteral("Update: an interrupted install of version %1 could not be finished and was undone")
                                              .arg(journal.Version));
}

void TUpdateFlow::StartInstaller(const QString &fileName)
{
    const QString base = fileName.section(QLatin1Char('.'), 0, 0);
    const bool program = fileName.section(QLatin1Char('.'), 1).compare(QLatin1String("eee"), Qt::CaseInsensitive) == 0;
    // The client is started once, when the window closes, and the updater
    // does not start a second updater; any other program is its own
    // installer.
    if (program && base != QString(kv::files::UpdaterProgram) && base != QString(kv::files::ClientProgram)) {
        QStringList arguments;
        if (VisibleUpdate == 1)
            arguments.append(QStringLiteral("/silent"));
        kv::startProgram(base, arguments, AppDir);
    }
}

QCoro::Task<bool> TUpdateFlow::StopClient()
{
    if (ClientStopped)
        co_return true;
    QPointer<TUpdateFlow> self(this);
    const std::chrono::milliseconds limit = Scaled(StopClientLimit);
    QElapsedTimer clock;
    clock.start();
    if (kv::postQuitToWindow(ClientWindowClass)) {
        const bool gone = co_await kv::waitWindowGone(ClientWindowClass, limit);
        if (!gone || !self)
            co_return false;
        ClientQuit = true;
    }
    // The window goes before the client has saved its settings and freed
    // its single-instance lock: files replaced before that could be written
    // over, and a client started again would stop at that lock.
    while (kv::NamedLock::isSet(QString::fromLatin1(kv::events::Running))) {
        if (clock.elapsed() >= limit.count())
            co_return false;
        co_await kv::sleepFor(Scaled(ClientLockPoll));
        if (!self)
            co_return false;
    }
    ClientStopped = true;
    co_return true;
}

void TUpdateFlow::RestartClient()
{
    if (!ClientStopped && !ClientQuit)
        return;
    // "UPDATED": the client makes no scheduled update start today, so a
    // failed run cannot start the next one at once.
    kv::startProgram(QString(kv::files::ClientProgram), {QStringLiteral("UPDATED")}, AppDir);
    ClientStopped = false;
    ClientQuit = false;
}

void TUpdateFlow::StartAnnounce()
{
    if (QFileInfo(installPath(QString(kv::files::AnnounceProgram))).isExecutable())
        kv::startProgram(QString(kv::files::AnnounceProgram), {}, AppDir);
}
