#pragma once
// Stateless helpers over text, numbers and paths that every program uses.
// Byte text (QByteArray) is mail and file text; QString is text a person
// reads. Both overloads behave alike; character tests compare codes.

#include "Await.h"
#include "Exceptions.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

// Raised when a wait for an event runs out of time.
KV_DECLARE_EXCEPTION(EWaitTimeOut, kv::Exception)

// Keeps the parts of a number: digits, one leading '-', the first '.'
// ("0" is put before a '.' that comes first). Never empty.
QByteArray CleanNumberText(const QByteArray &text);
QString CleanNumberText(const QString &text);

// Cleaned, then converted; '.' is the decimal point whatever the locale.
// CleanStrToInt raises kv::EConvertError for a '.' or a number out of range.
int CleanStrToInt(const QByteArray &text);
int CleanStrToInt(const QString &text);
double CleanStrToFloat(const QByteArray &text);
double CleanStrToFloat(const QString &text);

// Rounds to that many decimals (0 or less: a whole number), ties to even.
double RoundToDecimals(int decimals, double value);

// head := the text before the first separator (or character 0) of source;
// source := the text after it, or empty when there is none.
void CutToken(QByteArray &source, char separator, QByteArray &head);
void CutToken(QString &source, QChar separator, QString &head);

// The text before the first separator (all of it when there is none), and
// the text after it (empty when there is none), as CutToken cuts them.
QByteArray TextBefore(const QByteArray &text, char separator);
QByteArray TextAfter(const QByteArray &text, char separator);

QByteArray StripLeadingChar(char c, const QByteArray &text);
QString StripLeadingChar(QChar c, const QString &text);

QByteArray RemoveChars(const QByteArray &text, const QByteArray &chars);
QString RemoveChars(const QString &text, const QString &chars);

// Drops trailing CR and LF, but never the first character.
QByteArray TrimTrailingCRLF(const QByteArray &text);
QString TrimTrailingCRLF(const QString &text);

// Drops every trailing CR and LF: an empty line comes back empty.
QByteArray WithoutLineEnd(const QByteArray &line);

// Peer or error text as one line for a log or a reply: each control
// character a blank, blanks run together, cut to maxLength characters
// where it is not negative.
QString OneLine(const QString &text, qsizetype maxLength = -1);

// Cuts out the first occurrence of part (case-sensitive).
QByteArray RemoveSubstring(const QByteArray &part, const QByteArray &text);
QString RemoveSubstring(const QString &part, const QString &text);

// 0 when one text begins with the other, ignoring the case of A-Z. An empty
// second text matches anything; an empty first text matches only an empty
// second one. Callers test only for 0.
int CompareLeading(const QByteArray &first, const QByteArray &second);
int CompareLeading(const QString &first, const QString &second);

// Appends the lines of the text; the CR or LF that ends a line is used up by
// it, and every third further break in a row gives one empty line.
void SplitLines(const QByteArray &text, QByteArrayList &list);
void SplitLines(const QString &text, QStringList &list);

// The path without its last levels components; '\' and '/' both separate.
QString StripPathLevels(const QString &path, int levels);

// Returns when the event is set; raises EWaitTimeOut with the message when it
// is not set within the seconds (plus one last 90 ms wait). The event loop
// runs while it waits.
QCoro::Task<> WaitForEventOrTimeout(kv::AsyncEvent &event, int seconds, QString message);

// True when every character is a digit, a '.' or a blank (also when empty).
bool IsNumericAddress(const QByteArray &text);
bool IsNumericAddress(const QString &text);

// Byte-wise reversible scramble that hides a stored password from casual
// reading. It is no encryption.
QByteArray ScramblePassword(const QByteArray &text);
QByteArray UnscramblePassword(const QByteArray &text);

// The running program's version, or "version not available".
QString GetFileVersionString();
