#include "ProgramFolder.h"

#include "Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <unistd.h>

namespace kv {

QString programFolder()
{
    const QString home = qEnvironmentVariable("KESTRELVANE_HOME");
    if (!home.isEmpty())
        return QDir::cleanPath(QDir(home).absolutePath());
    return QCoreApplication::applicationDirPath();
}

QString programFile(const QString &fileName)
{
    return programFolder() + QLatin1Char('/') + fileName;
}

QString programsFolder()
{
#ifdef KV_TEST_HOOKS
    // Tests give the stand-ins of the other programs a folder of their own.
    const QString programs = qEnvironmentVariable("KESTRELVANE_TEST_PROGRAMS");
    if (!programs.isEmpty())
        return QDir::cleanPath(QDir(programs).absolutePath());
#endif
    return QCoreApplication::applicationDirPath();
}

QString programExecutable(const QString &name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        base.chop(4);
    return programsFolder() + QLatin1Char('/') + base;
}

namespace {

// The folders used where no XDG_RUNTIME_DIR is set.
QString ownRuntimeFolder()
{
    return QDir::tempPath() + QStringLiteral("/kestrelvane-%1").arg(getuid());
}

QString homeRuntimeFolder()
{
    return QDir::homePath() + QLatin1String("/.cache/kestrelvane-runtime");
}

} // namespace

QString runtimeFolder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString dir;
    // A program started without XDG_RUNTIME_DIR sets it to this very folder
    // for Qt and for the programs it starts: the same folder for all.
    if (!base.isEmpty() && (base == ownRuntimeFolder() || base == homeRuntimeFolder()))
        dir = base;
    else if (!base.isEmpty() && QFileInfo(base).isDir())
        dir = base + QLatin1String("/kestrelvane");
    else
        dir = ownRuntimeFolder();
    makeFolders(dir);
    // A folder under /tmp that someone else made first is not ours to trust.
    if (QFileInfo(dir).ownerId() != getuid())
        dir = homeRuntimeFolder();
    makeFolders(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

} // namespace kv
