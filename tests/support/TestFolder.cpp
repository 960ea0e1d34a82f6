#include "TestFolder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace kvtest {

TestFolder::TestFolder()
{
    m_hadHome = qEnvironmentVariableIsSet("KESTRELVANE_HOME");
    m_oldHome = qgetenv("KESTRELVANE_HOME");
    m_hadRuntime = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
    m_oldRuntime = qgetenv("XDG_RUNTIME_DIR");
    QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("KESTRELVANE_HOME", QFile::encodeName(m_home.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime.path()));
}

TestFolder::~TestFolder()
{
    if (m_hadHome)
        qputenv("KESTRELVANE_HOME", m_oldHome);
    else
        qunsetenv("KESTRELVANE_HOME");
    if (m_hadRuntime)
        qputenv("XDG_RUNTIME_DIR", m_oldRuntime);
    else
        qunsetenv("XDG_RUNTIME_DIR");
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
