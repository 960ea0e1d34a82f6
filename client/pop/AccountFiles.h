#pragma once
// Per-account files in the program folder (".vmg" stamp cache, ".pvw" saved
// classification) and where their errors go.

#include "AccountFileName.h"

#include <QByteArray>
#include <QString>

#include <functional>

// Receives the text of an error that is logged, not raised.
using ErrorSink = std::function<void(const QString &text)>;

// The client's error log: ErrorLog.txt in the program folder.
ErrorSink ClientErrorLog();

// The account's file of that extension in the program folder.
QString AccountFilePath(const QString &accountName, const QString &extension);

// Replaces the file atomically; false on failure, which is told as every kept
// file's is (kv::setWriteFailureHandler), once until the file is written.
bool WriteAccountFile(const QString &path, const QByteArray &data);
