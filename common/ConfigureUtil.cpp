#include "ConfigureUtil.h"

#include "JXUtil.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include <pwd.h>
#include <unistd.h>

namespace {

template <typename List, typename Text>
int indexOfPrefix(const List &list, const Text &text)
{
    for (int i = 0; i < list.size(); ++i)
        if (CompareLeading(list[i], text) == 0)
            return i;
    return -1;
}

} // namespace

int IndexOfPrefix(const QStringList &list, const QString &text)
{
    return indexOfPrefix(list, text);
}

int IndexOfPrefix(const QByteArrayList &list, const QByteArray &text)
{
    return indexOfPrefix(list, text);
}

bool FindPrefix(const QStringList &list, const QString &text, int &index)
{
    index = IndexOfPrefix(list, text);
    return index != -1;
}

bool FindPrefix(const QByteArrayList &list, const QByteArray &text, int &index)
{
    index = IndexOfPrefix(list, text);
    return index != -1;
}

QString FindFileInTree(const QString &folder, const QString &fileName)
{
    const QString candidate = folder + QLatin1Char('/') + fileName;
    if (QFileInfo(candidate).isFile())
        return candidate;
    QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (entry.isFile() && entry.fileName().compare(fileName, Qt::CaseInsensitive) == 0)
            return entry.filePath();
    }
    for (const QFileInfo &entry : entries) {
        if (entry.fileName().startsWith(QLatin1Char('.')) || !entry.isDir() || entry.isSymLink())
            continue;
        const QString found = FindFileInTree(entry.filePath(), fileName);
        if (!found.isEmpty())
            return found;
    }
    return {};
}

bool DeleteFiles(const QString &mask)
{
    const QFileInfo info(mask);
    QDir dir = info.absoluteDir();
    const QFileInfoList matches = dir.entryInfoList({info.fileName()}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool ok = !matches.isEmpty();
    for (const QFileInfo &match : matches) {
        const bool removed = match.isDir() && !match.isSymLink() ? QDir(match.filePath()).removeRecursively()
                                                                 : QFile::remove(match.filePath());
        ok = ok && removed;
    }
    QThread::msleep(10);
    return ok;
}

QString GetWindowsUserName()
{
    const passwd *entry = ::getpwuid(::getuid());
    if (!entry || !entry->pw_name)
        return {};
    const QByteArray name(entry->pw_name);
    return name.size() >= 64 ? QString() : QString::fromLocal8Bit(name);
}
