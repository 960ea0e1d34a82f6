#include "Files.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

// Fills the save file and renames it over its path; mode, when given, is the
// new file's from its first byte on.
bool commitSaveFile(QSaveFile &file, const QByteArray &data, std::optional<QFileDevice::Permissions> mode, QString *error)
{
    if (!file.open(QIODevice::WriteOnly) || (mode && !file.setPermissions(*mode))) {
        if (error)
            *error = file.errorString();
        return false;
    }
    if (file.write(data) != data.size()) {
        if (error)
            *error = file.errorString();
        file.cancelWriting();
        return false;
    }
    file.flush();
    ::fsync(file.handle());
    if (!file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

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
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(QString::fromLocal8Bit(strerror(errno)));
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // What was opened may have been put there since.
    if (::fstat(fd, &info) != 0)
        return failed(QString::fromLocal8Bit(strerror(errno)));
    if (const QString why = refusal(info); !why.isEmpty())
        return failed(why);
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
    stamp.modifiedNs = qint64(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    stamp.changedNs = qint64(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    stamp.inode = info.st_ino;
    stamp.device = info.st_dev;
    return stamp;
}

FileLock::FileLock(const QString &path)
{
    const QByteArray lockPath = QFile::encodeName(path + QLatin1String(".lock"));
    m_fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        return;
    int rc;
    do {
        rc = ::flock(m_fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(m_fd);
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
