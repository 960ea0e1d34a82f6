#include "MailMessage.h"

#include "JXUtil.h"

#include <QLocale>
#include <QStringDecoder>
#include <QUuid>

namespace {

const QByteArray WordStart = "=?UTF-8?B?";
const QByteArray WordEnd = "?=";
// 39 bytes give 52 base64 characters: a word of 64, a line of at most 73.
constexpr qsizetype WordBytes = 39;
// A plain subject line stays far below the 998 characters of a mail line.
constexpr qsizetype PlainSubjectLimit = 900;

bool isPlainAscii(const QByteArray &text)
{
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || (u < 0x20 && c != '\t'))
            return false;
    }
    return true;
}

// RFC 5322 date, in English whatever the user's locale.
QByteArray mailDate(const QDateTime &when)
{
    const QLocale c = QLocale::c();
    const int offset = when.offsetFromUtc() / 60;
    const QString zone = QString::asprintf("%c%02d%02d", offset < 0 ? '-' : '+', qAbs(offset) / 60, qAbs(offset) % 60);
    return (c.toString(when, QStringLiteral("ddd, d MMM yyyy hh:mm:ss ")) + zone).toLatin1();
}

QByteArray domainOf(const QByteArray &address)
{
    const qsizetype at = address.lastIndexOf('@');
    QByteArray domain = at < 0 ? QByteArray() : address.mid(at + 1);
    for (char c : domain)
        if (!(QChar::isLetterOrNumber(uchar(c)) || c == '.' || c == '-'))
            return "localhost";
    return domain.isEmpty() ? QByteArray("localhost") : domain;
}

} // namespace

QByteArray HeaderSafe(const QByteArray &text)
{
    return RemoveChars(text, QByteArray("\r\n\0", 3));
}

QString HeaderSafe(const QString &text)
{
    return RemoveChars(text, QString(QStringLiteral("\r\n")) + QChar(0));
}

QString MailText(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    return decoder.hasError() ? QString::fromLatin1(bytes) : text;
}

QByteArray SubjectHeader(const QString &subject)
{
    const QByteArray utf8 = HeaderSafe(subject).toUtf8();
    if (isPlainAscii(utf8) && utf8.size() <= PlainSubjectLimit)
        return "Subject: " + utf8;
    // Encoded words, cut only between whole UTF-8 characters.
    QByteArray result = "Subject:";
    qsizetype pos = 0;
    while (pos < utf8.size()) {
        qsizetype end = qMin(pos + WordBytes, utf8.size());
        while (end < utf8.size() && end > pos && (uchar(utf8.at(end)) & 0xC0) == 0x80)
            --end;
        if (pos > 0)
            result += "\r\n";
        result += ' ' + WordStart + utf8.mid(pos, end - pos).toBase64() + WordEnd;
        pos = end;
    }
    return result;
}

QByteArray QuotedPrintable(const QByteArray &utf8)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray result;
    QByteArray line;
    auto endLine = [&](bool hard) {
        // A blank or tab at the end of a line is encoded, so no relay drops it.
        if (hard && !line.isEmpty() && (line.endsWith(' ') || line.endsWith('\t'))) {
            const char last = line.back();
            line.chop(1);
            line += '=';
            line += hex[uchar(last) >> 4];
            line += hex[uchar(last) & 0xF];
        }
        result += line;
        result += hard ? "\r\n" : "=\r\n";
        line.clear();
    };
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < utf8.size() && utf8.at(i + 1) == '\n')
                ++i;
            endLine(true);
            continue;
        }
        QByteArray piece;
        const auto u = uchar(c);
        if ((u >= 33 && u <= 126 && c != '=') || c == ' ' || c == '\t') {
            piece = QByteArray(1, c);
            // A line that begins with "." needs no dot-stuffing on any relay.
            if (line.isEmpty() && c == '.')
                piece = "=2E";
        } else {
            piece = QByteArray("=") + hex[u >> 4] + hex[u & 0xF];
        }
        // 75 characters and a soft break "=" make the 76 of a line.
        if (line.size() + piece.size() > 75)
            endLine(false);
        line += piece;
    }
    if (!line.isEmpty())
        endLine(true);
    return result;
}

QByteArray BuildMailMessage(const rMailMessage &message)
{
    const QByteArray from = HeaderSafe(message.From);
    QByteArray text;
    text += "From: <" + from + ">\r\n";
    text += "To: <" + HeaderSafe(message.To) + ">\r\n";
    text += SubjectHeader(message.Subject) + "\r\n";
    text += "Date: " + mailDate(message.Date) + "\r\n";
    text += "Message-ID: <" + QUuid::createUuid().toByteArray(QUuid::WithoutBraces) + '@' + domainOf(from) + ">\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += QByteArray("Content-Type: ") + (message.Html ? "text/html" : "text/plain") + "; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: quoted-printable\r\n";
    text += "\r\n";
    text += QuotedPrintable(message.Body.toUtf8());
    return text;
}
