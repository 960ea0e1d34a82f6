#include "AccountFiles.h"

#include "ErrorLog.h"
#include "Files.h"
#include "ProgramFolder.h"

#include <QHash>
#include <QMutex>

ErrorSink ClientErrorLog()
{
    return [](const QString &text) { kv::appendErrorLog(kv::programFolder(), text); };
}

QString AccountFilePath(const QString &accountName, const QString &extension)
{
    return kv::programFile(AccountFileName(accountName, extension));
}

namespace {

// What each file held when this process last wrote or read it, with the
// file's stamp then. Only the client writes these files, and an atomic save
// puts a new inode in place, so a file whose stamp has not moved still holds
// those bytes.
struct rKnownFile
{
    kv::FileStamp stamp;
    QByteArray data;
};

QMutex knownLock;
QHash<QString, rKnownFile> &knownFiles()
{
    static QHash<QString, rKnownFile> known;
    return known;
}

void remember(const QString &path, const kv::FileStamp &stamp, const QByteArray &data)
{
    QMutexLocker locker(&knownLock);
    if (stamp.exists)
        knownFiles().insert(path, {stamp, data});
    else
        knownFiles().remove(path);
}

bool holdsAlready(const QString &path, const kv::FileStamp &stamp, const QByteArray &data)
{
    QMutexLocker locker(&knownLock);
    const auto known = knownFiles().constFind(path);
    return stamp.exists && known != knownFiles().cend() && known->stamp == stamp && known->data == data;
}

} // namespace

bool WriteAccountFile(const QString &path, const QByteArray &data)
{
    // A session that changed nothing (the usual second check) leaves the
    // file alone: no write and no flush to disk, and no reading of it when
    // it is as this process left it.
    const kv::FileStamp stamp = kv::fileStamp(path);
    if (holdsAlready(path, stamp, data))
        return true;
    QByteArray current;
    if (kv::readWholeFile(path, &current) == kv::ReadStatus::Ok && current == data) {
        remember(path, stamp, data);
        return true;
    }
    if (kv::writeFileAtomically(path, data)) {
        remember(path, kv::fileStamp(path), data);
        return true;
    }
    remember(path, {}, {});
    return false;
}
