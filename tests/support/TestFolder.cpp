#include "TestFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace kvtest {

namespace {
const char *const ProgramsVariable = "KESTRELVANE_TEST_PROGRAMS";
} // namespace

TestFolder::TestFolder()
{
    QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString user = m_user.path();
    const QList<std::pair<const char *, QString>> folders{
        {"KESTRELVANE_HOME", m_home.path()},
        {"XDG_RUNTIME_DIR", m_runtime.path()},
        {"HOME", user},
        {"WINEPREFIX", user + QStringLiteral("/.wine")},
        {"XDG_CONFIG_HOME", user + QStringLiteral("/.config")},
        {"XDG_DATA_HOME", user + QStringLiteral("/.local/share")},
        {"XDG_CACHE_HOME", user + QStringLiteral("/.cache")},
    };
    for (const auto &[name, path] : folders) {
        m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
        qputenv(name, QFile::encodeName(path));
    }
    m_saved.append({ProgramsVariable, qEnvironmentVariableIsSet(ProgramsVariable), qgetenv(ProgramsVariable)});
}

TestFolder::~TestFolder()
{
    for (const Saved &saved : std::as_const(m_saved)) {
        if (saved.had)
            qputenv(saved.name, saved.value);
        else
            qunsetenv(saved.name);
    }
}

QByteArray TestFolder::read(const QString &name) const
{
    QFile f(file(name));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll();
}

bool TestFolder::write(const QString &name, const QByteArray &data) const
{
    QFile f(file(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(data) == data.size();
}

QString TestFolder::programsPath()
{
    if (m_programsPath.isEmpty()) {
        m_programs = std::make_unique<QTemporaryDir>();
        setProgramsPath(m_programs->path());
    }
    return m_programsPath;
}

void TestFolder::setProgramsPath(const QString &path)
{
    m_programsPath = path;
    qputenv(ProgramsVariable, QFile::encodeName(path));
}

bool TestFolder::writeProgram(const QString &name, const QByteArray &script)
{
    const QString path = programsPath() + QLatin1Char('/') + name;
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(script) == script.size()
           && f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

static QString fromEnv(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString binDir()
{
    return fromEnv("KV_BIN_DIR", QCoreApplication::applicationDirPath() + QStringLiteral("/../bin"));
}

QString testBinDir()
{
    return fromEnv("KV_TEST_BIN_DIR", QCoreApplication::applicationDirPath());
}

QString sourceDir()
{
    return fromEnv("KV_SOURCE_DIR", QString());
}

} // namespace kvtest
