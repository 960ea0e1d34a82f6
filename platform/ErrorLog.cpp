#include "ErrorLog.h"

#include "FileNames.h"
#include "Files.h"

namespace kv {

QByteArray errorLogLine(const QDateTime &when, const QString &text)
{
    QByteArray line = when.toString(QStringLiteral("MM/dd HH:mm:ss:zzz")).toLatin1();
    line += ' ';
    line += text.toUtf8();
    line += "\r\n";
    return line;
}

void appendErrorLog(const QString &folder, const QString &text)
{
    // One write of the whole line, so lines of two writers never interleave;
    // on a full disk no piece of it stays.
    appendToFile(folder + QLatin1Char('/') + files::ErrorLog, errorLogLine(QDateTime::currentDateTime(), text), nullptr,
                 false);
}

} // namespace kv
