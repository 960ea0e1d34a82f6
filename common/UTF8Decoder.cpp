#include "UTF8Decoder.h"

#include "Ascii.h"
#include "JXUtil.h"

#include <QStringDecoder>

QString TUTF8Decoder::DecodeHeaderWord(const QByteArray &text)
{
    if (text.size() <= 12 || !text.startsWith("=?") || !text.endsWith("?="))
        return HeaderText(text);
    QByteArray rest = text;
    QByteArray piece;
    CutToken(rest, '?', piece); // the '=' in front
    QByteArray charset;
    CutToken(rest, '?', charset);
    // Charset names are case-insensitive, and may carry a language ("*en").
    if (TextBefore(charset, '*').compare("utf-8", Qt::CaseInsensitive) != 0)
        return HeaderText(text);
    QByteArray encoding;
    CutToken(rest, '?', encoding);
    QByteArray encoded;
    CutToken(rest, '?', encoded);
    // Whatever follows (further words included) is dropped.

    QByteArray bytes;
    const char kind = encoding.isEmpty() ? '\0' : char(QChar::toUpper(uchar(encoding.at(0))));
    if (kind == 'B') {
        if (encoded.size() % 4 != 0)
            throw EDecodeError(QStringLiteral("Uneven size in DecodeToStream."));
        // Characters outside the alphabet are skipped, not reported.
        bytes = QByteArray::fromBase64(encoded);
    } else if (kind == 'Q') {
        bytes = DecodeQuotedText(encoded);
    } else {
        return HeaderText(text);
    }
    return QString::fromUtf8(bytes);
}

QByteArray TUTF8Decoder::DecodeQuotedText(const QByteArray &text)
{
    QByteArray blanked = text;
    for (char &c : blanked) {
        if (c == ' ' || c == '\v')
            return blanked; // a blank has no place in an encoded word
        if (c == '_')
            c = ' ';
    }
    QByteArray result;
    result.reserve(blanked.size());
    for (qsizetype i = 0; i < blanked.size(); ++i) {
        const char c = blanked.at(i);
        if (c == '=' && i + 2 < blanked.size()) {
            const int high = kv::hexDigitValue(blanked.at(i + 1));
            const int low = kv::hexDigitValue(blanked.at(i + 2));
            if (high >= 0 && low >= 0) {
                result.append(char(high * 16 + low));
                i += 2;
                continue;
            }
        }
        result.append(c);
    }
    return result;
}

QString TUTF8Decoder::HeaderText(const QByteArray &text)
{
    QStringDecoder utf8(QStringConverter::Utf8);
    const QString asUtf8 = utf8.decode(text);
    if (!utf8.hasError())
        return asUtf8;
    QStringDecoder windows("windows-1252");
    if (!windows.isValid())
        return QString::fromLatin1(text);
    return windows.decode(text);
}
