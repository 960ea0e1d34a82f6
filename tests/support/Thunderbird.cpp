#include "Thunderbird.h"

#include "IniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTest>

namespace kvtest {

ThunderbirdHome::ThunderbirdHome() : m_environment(QProcessEnvironment::systemEnvironment())
{
    const QString home = m_home.path();
    m_environment.insert(QStringLiteral("HOME"), home);
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/run"));
    m_environment.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    // No crash reporter window, no remote control of another instance.
    m_environment.insert(QStringLiteral("MOZ_CRASHREPORTER_DISABLE"), QStringLiteral("1"));
    m_environment.insert(QStringLiteral("MOZ_NO_REMOTE"), QStringLiteral("1"));
    m_environment.remove(QStringLiteral("DISPLAY"));
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QDir().mkpath(home + QStringLiteral("/run"));
    QFile::setPermissions(home + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(home + QStringLiteral("/tmp"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ThunderbirdHome::~ThunderbirdHome()
{
    stop(10000);
}

QString ThunderbirdHome::program()
{
    return QStandardPaths::findExecutable(QStringLiteral("thunderbird"));
}

bool ThunderbirdHome::createProfile(const QString &name, QString *folder, QString *error)
{
    QProcess create;
    create.setProcessEnvironment(m_environment);
    create.setProcessChannelMode(QProcess::MergedChannels);
    create.start(program(), {QStringLiteral("--headless"), QStringLiteral("-CreateProfile"), name});
    if (!create.waitForFinished(60000) || create.exitCode() != 0) {
        *error = QStringLiteral("thunderbird -CreateProfile failed: ") + QString::fromUtf8(create.readAll());
        return false;
    }
    const QString root = home() + QStringLiteral("/.thunderbird");
    kv::IniFile ini(root + QStringLiteral("/profiles.ini"));
    for (const QString &section : ini.readSections()) {
        if (ini.readString(section, QStringLiteral("Name")) != name)
            continue;
        const QString path = ini.readString(section, QStringLiteral("Path"));
        *folder = ini.readInteger(section, QStringLiteral("IsRelative"), 0) ? root + QLatin1Char('/') + path : path;
        return QFileInfo(*folder).isDir();
    }
    *error = QStringLiteral("profiles.ini names no profile %1").arg(name);
    return false;
}

bool ThunderbirdHome::start(const QString &profileFolder, bool headless, QString *error)
{
    QStringList arguments;
    if (headless)
        arguments << QStringLiteral("--headless");
    arguments << QStringLiteral("--profile") << profileFolder;
    m_process.setProcessEnvironment(m_environment);
    m_process.start(program(), arguments);
    if (!m_process.waitForStarted(10000)) {
        *error = m_process.errorString();
        return false;
    }
    return true;
}

bool ThunderbirdHome::stop(int timeoutMs)
{
    if (m_process.state() == QProcess::NotRunning)
        return true;
    m_process.terminate();
    if (QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs))
        return true;
    m_process.kill();
    m_process.waitForFinished(5000);
    return false;
}

} // namespace kvtest
