#pragma once
// ErrorLog.txt: a text file in the program folder that only grows, one line
// per unexpected error: "mm/dd hh:mm:ss:zzz", a blank, the text, CR LF.

#include <QByteArray>
#include <QDateTime>
#include <QString>

namespace kv {

QByteArray errorLogLine(const QDateTime &when, const QString &text);
// Appends one line, whole or not at all; a file that cannot be written is
// passed over silently.
void appendErrorLog(const QString &folder, const QString &text);

} // namespace kv
