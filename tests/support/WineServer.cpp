#include "WineServer.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvtest {

FakeWineServer::FakeWineServer(const QString &folder, int lifeMs, const QString &file, const QByteArray &text)
{
    QDir().mkpath(folder);
    int ready[2];
    if (::pipe(ready) != 0)
        return;
    // Everything the child needs is made before the fork: it only makes
    // system calls.
    const QByteArray lockPath = QFile::encodeName(folder + QStringLiteral("/lock"));
    const QByteArray target = QFile::encodeName(file);
    const QByteArray temporary = target + ".kvtest-save";
    m_pid = ::fork();
    if (m_pid == 0) {
        ::close(ready[0]);
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT, 0600);
        struct flock lock{};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLKW, &lock) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "x", 1);
        ::close(ready[1]);
        if (lifeMs < 0) {
            for (;;)
                ::pause();
        }
        ::usleep(useconds_t(lifeMs) * 1000);
        if (!target.isEmpty()) {
            const int out = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out >= 0) {
                (void)!::write(out, text.constData(), size_t(text.size()));
                ::close(out);
                ::rename(temporary.constData(), target.constData());
            }
        }
        ::_exit(0);
    }
    ::close(ready[1]);
    char c;
    m_started = m_pid > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
}

FakeWineServer::~FakeWineServer()
{
    end();
}

void FakeWineServer::end()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    m_pid = -1;
    m_started = false;
}

// ---------------------------------------------------------------- real Wine

QString RealWine::missing()
{
    QStringList absent;
    for (const char *program : {"wine", "wineboot", "wineserver"})
        if (QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty())
            absent.append(QString::fromLatin1(program));
    return absent.join(QStringLiteral(", "));
}

RealWine::RealWine(const QString &prefix, const QString &tmpDir) : m_prefix(prefix), m_tmpDir(tmpDir) {}

QProcessEnvironment RealWine::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEPREFIX"), m_prefix);
    if (!m_tmpDir.isEmpty())
        env.insert(QStringLiteral("TMPDIR"), m_tmpDir);
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No downloads of Wine's Mono and Gecko, and no windows.
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    return env;
}

bool RealWine::run(const QString &program, const QStringList &arguments, int timeoutMs, QByteArray *output) const
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    if (output)
        *output = process.readAll();
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool RealWine::addValue(const QString &key, const QString &value, const QString &data) const
{
    return run(QStringLiteral("wine"), {QStringLiteral("reg"), QStringLiteral("add"), key, QStringLiteral("/v"), value,
                                        QStringLiteral("/d"), data, QStringLiteral("/f")});
}

QString RealWine::query(const QString &key, const QString &value) const
{
    QByteArray output;
    if (!run(QStringLiteral("wine"), {QStringLiteral("reg"), QStringLiteral("query"), key, QStringLiteral("/v"), value}, 60000, &output))
        return QStringLiteral("<no value>");
    // "    SMTP Server    REG_SZ    LOCALHOST"
    static const QRegularExpression line(QStringLiteral("^\\s+(.+?)\\s+(REG_\\w+)\\s+(.*?)\\s*$"),
                                         QRegularExpression::MultilineOption);
    for (auto it = line.globalMatch(QString::fromLocal8Bit(output)); it.hasNext();) {
        const auto match = it.next();
        if (match.captured(1).compare(value, Qt::CaseInsensitive) == 0)
            return match.captured(3);
    }
    return QStringLiteral("<no value>");
}

bool RealWine::waitForServer() const
{
    return run(QStringLiteral("wineserver"), {QStringLiteral("-w")}, 60000);
}

bool RealWine::startWaiting(QProcess &process, const QString &windowsProgram) const
{
    process.setProcessEnvironment(environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    // cmd's "pause" waits for a key from its input, which stays open.
    process.start(QStringLiteral("wine"), {windowsProgram, QStringLiteral("/c"), QStringLiteral("pause")});
    return process.waitForStarted(10000);
}

} // namespace kvtest
