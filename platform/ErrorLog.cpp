#include "ErrorLog.h"

#include "FileNames.h"

#include <QFile>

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
    QFile file(folder + QLatin1Char('/') + files::ErrorLog);
    // One write of the whole line, so lines of two writers never interleave.
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write(errorLogLine(QDateTime::currentDateTime(), text));
}

} // namespace kv
