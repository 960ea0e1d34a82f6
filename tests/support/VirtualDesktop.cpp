#include "VirtualDesktop.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLibraryInfo>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace kvtest {

namespace {

// Starts a program found on PATH with the environment given, its output to
// /dev/null, optionally with one more descriptor passed as fd 3. -1 when it
// cannot run.
pid_t spawn(const QList<QByteArray> &arguments, const QList<QByteArray> &environment, int passFd = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (passFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, passFd, 3);
    QList<char *> argv;
    for (const QByteArray &a : arguments)
        argv.append(const_cast<char *>(a.constData()));
    argv.append(nullptr);
    QList<char *> envp;
    for (const QByteArray &e : environment)
        envp.append(const_cast<char *>(e.constData()));
    envp.append(nullptr);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv.first(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return result == 0 ? pid : -1;
}

void end(pid_t &pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool onPath(const char *program)
{
    for (const QString &dir : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        if (QFileInfo(dir + QLatin1Char('/') + QLatin1String(program)).isExecutable())
            return true;
    }
    return false;
}

} // namespace

QList<QByteArray> VirtualDesktop::environment() const
{
    // The desktop's programs keep their files (the window manager's log and
    // sessions) in a home of their own, never in the user's.
    const QByteArray home = QFile::encodeName(m_home.path());
    const QList<std::pair<QByteArray, QByteArray>> own{{"HOME", home},
                                                       {"XDG_CACHE_HOME", home + "/.cache"},
                                                       {"XDG_CONFIG_HOME", home + "/.config"},
                                                       {"XDG_DATA_HOME", home + "/.local/share"},
                                                       {"XDG_STATE_HOME", home + "/.local/state"}};
    QList<QByteArray> result;
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        const QByteArray name = entry.left(entry.indexOf('='));
        if (std::none_of(own.begin(), own.end(), [&](const auto &pair) { return pair.first == name; }))
            result.append(entry);
    }
    for (const auto &[name, value] : own)
        result.append(name + '=' + value);
    return result;
}

VirtualDesktop::~VirtualDesktop()
{
    stop();
}

bool VirtualDesktop::start()
{
    for (const char *program : {"Xvfb", "trayer"}) {
        if (!onPath(program)) {
            m_missing = QStringLiteral("%1 is not installed").arg(QLatin1String(program));
            return false;
        }
    }
    const QString plugins = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms");
    if (QDir(plugins).entryList({QStringLiteral("libqxcb*")}).isEmpty()) {
        m_missing = QStringLiteral("Qt's xcb platform plugin is not installed");
        return false;
    }

    // Xvfb picks a free display itself and writes its number to fd 3.
    int pipeFds[2];
    if (pipe(pipeFds) != 0) {
        m_missing = QStringLiteral("no pipe");
        return false;
    }
    m_server = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, environment(),
                     pipeFds[1]);
    close(pipeFds[1]);
    QByteArray number;
    pollfd readable{pipeFds[0], POLLIN, 0};
    while (m_server > 0 && !number.endsWith('\n') && poll(&readable, 1, 10000) > 0) {
        char c;
        if (read(pipeFds[0], &c, 1) != 1)
            break;
        number.append(c);
    }
    close(pipeFds[0]);
    bool ok = false;
    const int display = number.trimmed().toInt(&ok);
    if (!ok) {
        m_missing = QStringLiteral("Xvfb did not start");
        stop();
        return false;
    }
    qputenv("DISPLAY", ":" + QByteArray::number(display));
    // Placement and frames as a user sees them, where a window manager is
    // installed.
    if (onPath("openbox"))
        m_windowManager = spawn({"openbox"}, environment());
    if (!startTrayHost()) {
        m_missing = QStringLiteral("trayer did not start");
        stop();
        return false;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The tray host speaks the X11 embedding protocol, not a bus's.
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    m_display = display;
    return true;
}

bool VirtualDesktop::startTrayHost()
{
    if (m_trayHost <= 0) {
        m_trayHost = spawn({"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "pixel", "--width",
                            QByteArray::number(TrayHostSize.width()), "--height",
                            QByteArray::number(TrayHostSize.height()), "--SetDockType", "true", "--transparent",
                            "false", "--tint", "0xdddddd"},
                            environment());
    }
    return m_trayHost > 0;
}

void VirtualDesktop::stopTrayHost()
{
    end(m_trayHost);
}

void VirtualDesktop::stop()
{
    end(m_trayHost);
    end(m_windowManager);
    end(m_server);
    m_display = -1;
}

QString VirtualDesktop::screenshotFolder()
{
    return qEnvironmentVariable("KV_SCREENSHOT_DIR");
}

} // namespace kvtest
