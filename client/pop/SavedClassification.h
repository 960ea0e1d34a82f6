#pragma once
// The account's held messages as the last scan and the preview window left
// them, kept in "<account>.pvw" so that the next scan reuses their classes by
// UID and the user's preview decisions reach it. One line per record, CR LF:
//     "Sender","UID","Subject",ClientNumber,Size,Class,DeleteMark,SeenInPreview
// Text fields quoted, with character 31 for a double quote in them; Booleans
// written -1 and 0; records with an empty sender or a blank class left out;
// an empty class reads as 'X' (not classified). A record whose class is
// provisional (its stamp left unchecked, no decision of the user since) is
// written with an empty class, so it is never reused.

#include "AccountFiles.h"
#include "MessageList.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

// '"' + the text with character 31 for '"' + '"'. A CR, LF or character 0
// becomes a blank: it would break the line or cut the field on reading.
QByteArray QuoteField(const QByteArray &text);
// The text with '"' for every character 31.
QByteArray UnquoteField(const QByteArray &text);

// The file's whole text.
QByteArray FormatSavedClassification(const TDynamicMessageArray &messages);
// One record per line; an empty line gives a zero record, and so does a line
// that does not read, which is also reported in *errors ("line 3: ...").
TDynamicMessageArray ParseSavedClassification(const QByteArrayList &lines, QStringList *errors = nullptr);

// Reads the account's file into heldMessages, only when that is empty (held
// mail in memory, such as the preview window's decisions, is never replaced).
// Errors go to the log; what reads is kept.
void LoadSavedClassification(const QString &accountName, TDynamicMessageArray &heldMessages,
                             const ErrorSink &log = ClientErrorLog());
// Replaces the account's file atomically; deletes it when nothing is held. A
// file that cannot be written is told as WriteAccountFile tells it.
bool SaveClassification(const QString &accountName, const TDynamicMessageArray &heldMessages);

QString SavedClassificationPath(const QString &accountName);
