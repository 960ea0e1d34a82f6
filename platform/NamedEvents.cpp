/*
 * Implements the two kinds of cross-process event as files in runtimeFolder(). A NamedLock is an
 * flock held on "<name>.lock"; a NamedFlag is the mere existence of "<name>.flag". Lock files are
 * created but never deleted, so holding or testing an event only takes or asks for the lock. Flags
 * are set by creating the file and reset by unlinking it, and waitBlocking polls for the file.
 */
#include "NamedEvents.h"

#include "ProgramFolder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace kv {

namespace {

QByteArray eventPath(const QString &name, const char *suffix)
{
    return QFile::encodeName(runtimeFolder() + QLatin1Char('/') + name + QLatin1String(suffix));
}

int openLockFile(const QString &name)
{
    return ::open(eventPath(name, ".lock").constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

} // namespace

NamedLock::NamedLock(QString name) : m_name(std::move(name)) {}

NamedLock::~NamedLock()
{
    release();
}

// A second call while the lock is held returns true without opening another descriptor. LOCK_NB
// makes a lock held elsewhere fail at once instead of waiting.
bool NamedLock::tryAcquire()
{
    if (m_fd >= 0)
        return true;
    const int fd = openLockFile(m_name);
    if (fd < 0)
        return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void NamedLock::release()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

bool NamedLock::isSet(const QString &name)
{
    const int fd = openLockFile(name);
    if (fd < 0)
        return false;
    // flock conflicts between open files, also within one process.
    const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

void NamedFlag::set(const QString &name)
{
    const int fd = ::open(eventPath(name, ".flag").constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

void NamedFlag::reset(const QString &name)
{
    ::unlink(eventPath(name, ".flag").constData());
}

bool NamedFlag::isSet(const QString &name)
{
    return ::access(eventPath(name, ".flag").constData(), F_OK) == 0;
}

bool NamedFlag::waitBlocking(const QString &name, std::chrono::milliseconds timeout,
                             std::chrono::milliseconds poll)
{
    QDeadlineTimer deadline(timeout);
    for (;;) {
        if (isSet(name))
            return true;
        if (deadline.hasExpired())
            return false;
        // Sleeps the shorter of the poll interval and the time left, at least 1 ms. E.g. a 250 ms
        // timeout with 100 ms polls tests at about 0, 100, 200 and 250 ms, then returns false.
        QThread::msleep(std::min<qint64>(poll.count(), std::max<qint64>(1, deadline.remainingTime())));
    }
}

} // namespace kv
