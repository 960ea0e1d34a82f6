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
    QString error;
    if (kv::writeFileAtomically(path, data, &error))
        return true;
    if (log)
        log(QStringLiteral("file write error on: ") + path + QStringLiteral(" (") + error + QLatin1Char(')'));
    return false;
}
