#pragma once
// Subjects of held mail as the user reads them. A subject that is one MIME
// encoded word in UTF-8 ("=?UTF-8?B?...?=" or "=?utf-8?q?...?=") is decoded;
// anything else is shown as it is. Both programs that list held mail (the
// client's preview window and Replyward) use it.

#include "Exceptions.h"

#include <QByteArray>
#include <QString>

// A base64 text whose length is not a multiple of 4: "Uneven size in
// DecodeToStream.". Callers show the subject undecoded.
KV_DECLARE_EXCEPTION(EDecodeError, kv::Exception)

class TUTF8Decoder
{
public:
    // The decoded word, or the text unchanged. Only a text longer than 12
    // characters that begins with "=?" and ends with "?=" and names the
    // charset "utf-8" in any letter case is decoded, and only its first word.
    // Decoded bytes are read as UTF-8 (every valid sequence, four-byte ones too);
    // a byte that is not UTF-8 becomes U+FFFD and the rest is kept.
    // Raises EDecodeError for a 'B' word of uneven length.
    static QString DecodeHeaderWord(const QByteArray &text);
    // The Q decoding of an encoded word's text: '_' is a blank, "=XX" a byte.
    // A text holding a blank or a vertical tab is not a Q text: it comes back
    // with its underscores up to that point made blanks, nothing else done.
    static QByteArray DecodeQuotedText(const QByteArray &text);
    // Header text that is not an encoded word: UTF-8 when it is valid UTF-8,
    // else the 8-bit code page the mail programs write (Windows-1252).
    static QString HeaderText(const QByteArray &text);
};
