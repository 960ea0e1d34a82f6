/*
 * Carries out the file helpers with POSIX calls beneath Qt. Whole-file writes go through QSaveFile
 * with every step checked and synced; appends use one descriptor and cut back what a failed write
 * left; reads stat a path both before and after opening it. The outcomes of writeFileAtomically,
 * writeFileCopy and reporting appends pass through noteWrite, which shares a mutex-guarded set of
 * failing paths and the failure handler across threads, so a run of failures on one file is told
 * once. FileLock holds an flock on a side file.
 */
#include "Files.h"

#include "ErrorLog.h"
#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QScopeGuard>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

QString systemError(int code)
{
    return QString::fromLocal8Bit(strerror(code));
}

struct WriteFailures
{
    QMutex lock;
    // Paths whose last write failed; a success removes the path again.
    QSet<QString> failed;
    WriteFailureHandler handler;
};

WriteFailures &writeFailures()
{
    static WriteFailures failures;
    return failures;
}

// The user hears of a file once when its writes start to fail, and again
// only after one has succeeded in between.
bool noteWrite(const QString &path, bool ok, const QString &why)
{
    WriteFailures &failures = writeFailures();
    // The handler is copied under the lock and called after the lock is released, so a handler
    // that writes a file, and so reaches noteWrite again, does not lock the mutex twice.
    WriteFailureHandler handler;
    {
        QMutexLocker locker(&failures.lock);
        if (ok) {
            failures.failed.remove(path);
            return true;
        }
        // Already reported: a repeated failure returns false without telling anyone.
        if (failures.failed.contains(path))
            return false;
        failures.failed.insert(path);
        handler = failures.handler;
    }
    if (handler)
        handler(path, why);
    else
        appendErrorLog(programFolder(), writeFailureText(path, why));
    return false;
}

void syncFolder(const QString &folder)
{
    // Syncing the folder's own descriptor makes a rename in it reach the disk; a folder that
    // cannot be opened is passed over.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Fills the save file and renames it over its path. A file that exists keeps
// its mode; a new one is owner-only, or has mode when one is given, from its
// first byte on. A failed flush is the usual sign of a full disk: the write
// itself only filled the buffer.
bool commitSaveFile(QSaveFile &file, const QByteArray &data, std::optional<QFileDevice::Permissions> mode, QString *error)
{
    // Looked at before the save starts: permissions are set on the temporary file only when a mode
    // is given or no file exists yet.
    const bool existed = QFileInfo::exists(file.fileName());
    const auto fail = [&](const QString &why) {
        if (error)
            *error = why;
        // Cancelling drops the temporary file, so the old file stays untouched.
        file.cancelWriting();
        return noteWrite(file.fileName(), false, why);
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail(file.errorString());
    if ((mode || !existed) && !file.setPermissions(mode.value_or(OwnerOnlyFile)))
        return fail(file.errorString());
    if (file.write(data) != data.size() || !file.flush())
        return fail(file.errorString());
    // The flush only hands the data to the system; fsync makes it reach the disk before the
    // rename.
    if (::fsync(file.handle()) != 0)
        return fail(systemError(errno));
    if (!file.commit())
        return fail(file.errorString());
    // The rename reaches the disk too; a link's file lies in its target's folder.
    syncFolder(QFileInfo(QFileInfo(file.fileName()).canonicalFilePath()).path());
    return noteWrite(file.fileName(), true, {});
}

bool appendChecked(const QString &path, const QByteArray &data, QString *error)
{
    const auto fail = [&](int code) {
        if (error)
            *error = systemError(code);
        return false;
    };
    const QByteArray name = QFile::encodeName(path);
    // Checked before the open, since O_CREAT would hide whether this call made the file.
    const bool existed = ::access(name.constData(), F_OK) == 0;
    const int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_CLOEXEC, OwnerOnlyFileMode);
    if (fd < 0)
        return fail(errno);
    // The guard closes the descriptor on every return, after any undo has used it.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return fail(errno);
    // What a failed write left of data is cut off again, and a file that
    // this write made goes again.
    const auto undo = [&](int code) {
        if (!existed)
            ::unlink(name.constData());
        else if (S_ISREG(info.st_mode))
            [[maybe_unused]] const int rc = ::ftruncate(fd, info.st_size);
        return fail(code);
    };
    qsizetype done = 0;
    while (done < data.size()) {
        // With O_APPEND each write lands at the current end; after a short write the loop goes on
        // with the rest.
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return undo(n < 0 ? errno : ENOSPC);
        done += n;
    }
    if (::fsync(fd) != 0)
        return undo(errno);
    return true;
}

} // namespace

QString writeFailureText(const QString &path, const QString &why)
{
    return QStringLiteral("file write error on: %1 (%2); the file is kept as it was").arg(path, why);
}

bool makeFolders(const QString &path)
{
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    qsizetype at = 0;
    while (at >= 0) {
        // Each '/' after the first character ends one prefix, and the last round takes the whole
        // path: for "/a/b" it makes "/a", then "/a/b".
        at = clean.indexOf(QLatin1Char('/'), at + 1);
        const QByteArray part = QFile::encodeName(at < 0 ? clean : clean.left(at));
        // A folder that exists (EEXIST) is passed over; the closing isDir check catches a file
        // standing where the folder should be.
        if (::mkdir(part.constData(), OwnerOnlyFolderMode) != 0 && errno != EEXIST)
            return false;
    }
    return QFileInfo(clean).isDir();
}

void setWriteFailureHandler(WriteFailureHandler handler)
{
    WriteFailures &failures = writeFailures();
    QMutexLocker locker(&failures.lock);
    failures.handler = std::move(handler);
}

bool appendToFile(const QString &path, const QByteArray &data, QString *error, bool report)
{
    QString why;
    const bool ok = appendChecked(path, data, &why);
    if (!ok && error)
        *error = why;
    // Without report, the caller gets the plain outcome and the set of failing paths is left
    // untouched.
    return report ? noteWrite(path, ok, why) : ok;
}

bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error)
{
    QSaveFile file(path);
    return commitSaveFile(file, data, std::nullopt, error);
}

bool writeFileCopy(const QString &path, const QByteArray &data, QFileDevice::Permissions mode, QString *error)
{
    if (QFileInfo(path).isSymLink() && !QFile::remove(path)) {
        if (error)
            *error = QStringLiteral("a link stands there and cannot be removed");
        return false;
    }
    QSaveFile file(path);
    return commitSaveFile(file, data, mode, error);
}

ReadStatus readWholeFile(const QString &path, QByteArray *data, QString *error, qint64 maxSize)
{
    data->clear();
    const auto failed = [&](const QString &why) {
        if (error)
            *error = why;
        data->clear();
        return ReadStatus::Failed;
    };
    const auto refusal = [&](const struct stat &info) -> QString {
        if (!S_ISREG(info.st_mode))
            return QStringLiteral("it is not a regular file (a pipe, a device or a folder)");
        if (info.st_size > maxSize)
            return QStringLiteral("it is larger than %1 bytes, more than such a file can be").arg(maxSize);
        return {};
    };
    const QByteArray name = QFile::encodeName(path);
    struct stat info;
    if (::stat(name.constData(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return ReadStatus::Missing;
        return failed(QString::fromLocal8Bit(strerror(errno)));
    }
    // Looked at before it is opened: opening a pipe waits for a writer, and
    // opening a device can act on it.
    if (const QString why = refusal(info); !why.isEmpty())
        return failed(why);
    // O_NONBLOCK keeps the open from waiting if a pipe has replaced the file since the stat.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(QString::fromLocal8Bit(strerror(errno)));
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // What was opened may have been put there since.
    if (::fstat(fd, &info) != 0)
        return failed(QString::fromLocal8Bit(strerror(errno)));
    if (const QString why = refusal(info); !why.isEmpty())
        return failed(why);
    // Reserved from the checked size, so a file that does not grow fills the buffer without
    // reallocating.
    data->reserve(qsizetype(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return failed(QString::fromLocal8Bit(strerror(errno)));
        if (n == 0)
            break;
        // A file that grows while it is read is held to the same limit.
        if (data->size() + n > maxSize)
            return failed(QStringLiteral("it grew larger than %1 bytes while it was read").arg(maxSize));
        data->append(buffer, n);
    }
    return ReadStatus::Ok;
}

FileStamp fileStamp(const QString &path)
{
    FileStamp stamp;
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return stamp;
    stamp.exists = true;
    stamp.size = info.st_size;
    // Seconds and nanoseconds are folded into one count: 3 s and 500 ns give 3000000500.
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    stamp.inode = info.st_ino;
    stamp.device = info.st_dev;
    return stamp;
}

FileLock::FileLock(const QString &path)
{
    const QByteArray lockPath = QFile::encodeName(path + QLatin1String(".lock"));
    // The side file is made if it is missing and is not removed here, so every process locks the
    // same file.
    m_fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;
    int rc;
    do {
        // Blocks until the lock is free; a wait interrupted by a signal is started again.
        rc = ::flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(m_fd);
        // Without the lock the descriptor is closed, so isLocked reports false and the destructor
        // does nothing.
        m_fd = -1;
    }
}

FileLock::~FileLock()
{
    if (m_fd >= 0) {
        ::flock(m_fd, LOCK_UN);
        ::close(m_fd);
    }
}

} // namespace kv
