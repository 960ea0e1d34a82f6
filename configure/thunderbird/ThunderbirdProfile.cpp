#include "ThunderbirdProfile.h"

#include "IniFile.h"
#include "PrefsFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace kv::thunderbird {

namespace {

QString resolvePath(const QString &root, const QString &path, bool relative)
{
    if (path.isEmpty())
        return {};
    if (relative || QDir::isRelativePath(path))
        return QDir::cleanPath(root + QLatin1Char('/') + path);
    return QDir::cleanPath(path);
}

struct ProfileEntry
{
    QString stored; // Path as profiles.ini has it
    QString folder;
    bool isDefault = false;
};

QList<ProfileEntry> readProfiles(IniFile &ini, const QString &root)
{
    QList<ProfileEntry> result;
    for (const QString &section : ini.readSections()) {
        if (!section.startsWith(QLatin1String("Profile"), Qt::CaseInsensitive))
            continue;
        ProfileEntry entry;
        entry.stored = ini.readString(section, QStringLiteral("Path"));
        if (entry.stored.isEmpty())
            continue;
        entry.folder = resolvePath(root, entry.stored, ini.readInteger(section, QStringLiteral("IsRelative"), 0) != 0);
        entry.isDefault = ini.readInteger(section, QStringLiteral("Default"), 0) != 0;
        result.append(entry);
    }
    return result;
}

// The folder an [Install...] section names as its default. Its Default is
// stored like the profile's Path, so the profile with that Path tells
// whether it is relative.
QString installDefault(IniFile &ini, const QString &root, const QList<ProfileEntry> &profiles)
{
    for (const QString &section : ini.readSections()) {
        if (!section.startsWith(QLatin1String("Install"), Qt::CaseInsensitive))
            continue;
        const QString stored = ini.readString(section, QStringLiteral("Default"));
        if (stored.isEmpty())
            continue;
        for (const ProfileEntry &p : profiles)
            if (p.stored == stored)
                return p.folder;
        const QString folder = resolvePath(root, stored, false);
        if (QFileInfo(folder).isDir())
            return folder;
    }
    return {};
}

bool isLiveThunderbird(qint64 pid)
{
    if (pid <= 0)
        return false;
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM)
        return false;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return false;
    // A pid reused by another program after a crash does not hold the lock.
    return comm.readAll().trimmed().toLower().contains("thunderbird");
}

qint64 lockLinkHolder(const QString &folder)
{
    const QByteArray raw = QFile::encodeName(folder + QStringLiteral("/lock"));
    char buffer[256];
    const ssize_t n = ::readlink(raw.constData(), buffer, sizeof buffer - 1);
    if (n <= 0)
        return 0;
    QByteArray link(buffer, n);
    const qsizetype colon = link.lastIndexOf(':');
    QByteArray pidText = link.mid(colon + 1);
    if (pidText.startsWith('+'))
        pidText.remove(0, 1);
    bool ok = false;
    const qint64 pid = pidText.toLongLong(&ok);
    return ok && isLiveThunderbird(pid) ? pid : 0;
}

qint64 parentLockHolder(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/.parentlock"));
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    qint64 holder = 0;
    if (::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
        holder = probe.l_pid > 0 ? probe.l_pid : -1;
    ::close(fd);
    return holder;
}

} // namespace

Places Places::fromEnvironment()
{
    Places places;
    places.home = QDir::homePath();
    places.xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    places.programFolders = {QStringLiteral("/usr/lib/thunderbird"), QStringLiteral("/usr/lib64/thunderbird"),
                             QStringLiteral("/usr/local/lib/thunderbird"), QStringLiteral("/opt/thunderbird")};
    return places;
}

QStringList profileRoots(const Places &places)
{
    const QString config = places.xdgConfigHome.isEmpty() ? places.home + QStringLiteral("/.config") : places.xdgConfigHome;
    return {places.home + QStringLiteral("/.thunderbird"), config + QStringLiteral("/thunderbird"),
            places.home + QStringLiteral("/snap/thunderbird/common/.thunderbird"),
            places.home + QStringLiteral("/.var/app/org.mozilla.Thunderbird/.thunderbird")};
}

std::optional<Profile> findDefaultProfile(const Places &places, QString *why)
{
    for (const QString &root : profileRoots(places)) {
        const QString iniPath = root + QStringLiteral("/profiles.ini");
        if (!QFileInfo(iniPath).isFile())
            continue;
        IniFile ini(iniPath);
        const QList<ProfileEntry> profiles = readProfiles(ini, root);
        QString folder = installDefault(ini, root, profiles);
        if (folder.isEmpty()) {
            for (const ProfileEntry &p : profiles)
                if (p.isDefault) {
                    folder = p.folder;
                    break;
                }
        }
        if (folder.isEmpty() && profiles.size() == 1)
            folder = profiles.front().folder;
        if (folder.isEmpty()) {
            if (why)
                *why = QStringLiteral("%1 names no default Thunderbird profile.").arg(iniPath);
            return std::nullopt;
        }
        if (!QFileInfo(folder).isDir()) {
            if (why)
                *why = QStringLiteral("The Thunderbird profile %1 named in %2 does not exist.").arg(folder, iniPath);
            return std::nullopt;
        }
        Profile profile;
        profile.root = root;
        profile.folder = folder;
        profile.prefsPath = folder + QStringLiteral("/prefs.js");
        profile.version = thunderbirdVersion(places, folder);
        return profile;
    }
    if (why)
        *why = QStringLiteral("No Thunderbird profile was found.");
    return std::nullopt;
}

QString thunderbirdVersion(const Places &places, const QString &profileFolder)
{
    IniFile compatibility(profileFolder + QStringLiteral("/compatibility.ini"));
    QStringList folders = places.programFolders;
    const QString lastAppDir = compatibility.readString(QStringLiteral("Compatibility"), QStringLiteral("LastAppDir"));
    if (!lastAppDir.isEmpty())
        folders.prepend(lastAppDir);
    for (const QString &folder : folders) {
        const QString path = folder + QStringLiteral("/application.ini");
        if (!QFileInfo(path).isFile())
            continue;
        IniFile app(path);
        const QString version = app.readString(QStringLiteral("App"), QStringLiteral("Version"));
        if (!version.isEmpty())
            return version;
    }
    const QString last = compatibility.readString(QStringLiteral("Compatibility"), QStringLiteral("LastVersion"));
    return last.section(QLatin1Char('_'), 0, 0);
}

qint64 profileHolder(const QString &profileFolder)
{
    if (const qint64 pid = lockLinkHolder(profileFolder))
        return pid;
    return parentLockHolder(profileFolder);
}

QByteArrayList userJsOverrides(const QString &profileFolder, const QByteArrayList &wanted)
{
    PrefsFile userJs;
    if (!userJs.load(profileFolder + QStringLiteral("/user.js")))
        return {};
    QByteArrayList found;
    for (const QByteArray &key : wanted)
        if (userJs.has(key) && !found.contains(key))
            found.append(key);
    return found;
}

} // namespace kv::thunderbird
