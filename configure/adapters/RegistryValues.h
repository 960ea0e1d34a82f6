#pragma once
// Values of the current registry key in the forms the Windows mail programs
// use: texts as REG_SZ or as REG_BINARY holding one 8-bit character per two
// bytes, numbers as REG_DWORD.

#include <QByteArray>
#include <QString>
#include <QVariant>

namespace kv {
class Registry;
}

// The write modes of WriteRegValue.
enum TRegWriteMode { rwText = 0, rwInteger = 1, rwOwnType = 2 };

// A REG_SZ value's text, a REG_DWORD value's number, a REG_BINARY value's
// even-offset bytes other than 0; empty (invalid) for a missing, empty or
// other value. A REG_BINARY value over 256 bytes raises ERegistryException.
QVariant ReadRegValue(kv::Registry &reg, const QString &name);
// The value as text: a number in decimal, nothing as "".
QString ReadRegText(kv::Registry &reg, const QString &name);

// The REG_BINARY form of a text in exactly size bytes, the rest 0. A text
// that does not fit is an error (EMailProgramRefused): a host name cut short
// would point the program at some other server.
QByteArray TextToWideBytes(const QString &text, int size);

// The byte size a rwOwnType write of the text uses, or -1 when it writes a
// REG_SZ (the value is one, or any text fits).
int RegTextSize(kv::Registry &reg, const QString &name, const QString &text);

// rwText: REG_SZ; rwInteger: REG_DWORD; rwOwnType: REG_SZ when the value is
// one, else REG_BINARY of the value's present size (twice the text's length
// for a new value). Other modes write nothing.
void WriteRegValue(kv::Registry &reg, const QString &name, const QVariant &value, int mode);
