#include "AccountFiles.h"

#include "ErrorLog.h"
#include "Files.h"
#include "ProgramFolder.h"

ErrorSink ClientErrorLog()
{
    return [](const QString &text) { kv::appendErrorLog(kv::programFolder(), text); };
}

QString AccountFilePath(const QString &accountName, const QString &extension)
{
    return kv::programFile(AccountFileName(accountName, extension));
}

bool WriteAccountFile(const QString &path, const QByteArray &data, const ErrorSink &log)
{
    // A session that changed nothing (the usual second check) leaves the
    // file alone: no write and no flush to disk.
    QByteArray current;
    if (kv::readWholeFile(path, &current) == kv::ReadStatus::Ok && current == data)
        return true;
    QString error;
    if (kv::writeFileAtomically(path, data, &error))
        return true;
    if (log)
        log(QStringLiteral("file write error on: ") + path + QStringLiteral(" (") + error + QLatin1Char(')'));
    return false;
}
