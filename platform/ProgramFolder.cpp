#include "ProgramFolder.h"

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

QString programExecutable(const QString &name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive))
        base.chop(4);
    const QString inFolder = programFile(base);
    if (QFileInfo(inFolder).isExecutable())
        return inFolder;
    return QCoreApplication::applicationDirPath() + QLatin1Char('/') + base;
}

QString runtimeFolder()
{
    QString base = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QString dir;
    if (!base.isEmpty() && QFileInfo(base).isDir())
        dir = base + QLatin1String("/kestrelvane");
    else
        dir = QDir::tempPath() + QStringLiteral("/kestrelvane-%1").arg(getuid());
    QDir().mkpath(dir);
    // A folder under /tmp that someone else made first is not ours to trust.
    if (QFileInfo(dir).ownerId() != getuid())
        dir = QDir::homePath() + QLatin1String("/.cache/kestrelvane-runtime");
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return dir;
}

} // namespace kv
