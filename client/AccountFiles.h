#pragma once
// Per-account files in the program folder (".vmg" stamp cache, ".pvw" saved
// classification) and where their errors go.

#include <QByteArray>
#include <QString>

#include <functional>

// Receives the text of an error that is logged, not raised.
using ErrorSink = std::function<void(const QString &text)>;

// The client's error log: ErrorLog.txt in the program folder.
ErrorSink ClientErrorLog();

// File name without folder for the account's file of that extension (".vmg",
// ".pvw"). The account name without ':', blanks and '.' is kept when that
// leaves a plain file name: not empty, no '/', '\' or control character, not
// too long. Any other name becomes "Account-" + the name's UTF-8 bytes with
// every byte but A-Z, a-z, 0-9, '-', '_' and '@' written as '%' and two hex
// digits + ".acct" (a hash ends a name too long for the file system). Only
// those names hold a '.', and their escaping is reversible, so an unsafe name
// never shares a file with another account.
QString AccountFileName(const QString &accountName, const QString &extension);

// The same in the program folder.
QString AccountFilePath(const QString &accountName, const QString &extension);

// Replaces the file atomically; a failure is logged and gives false.
bool WriteAccountFile(const QString &path, const QByteArray &data, const ErrorSink &log);
