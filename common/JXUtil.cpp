#include "JXUtil.h"

#include "Ascii.h"
#include "BuildConfig.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

inline int code(char c) { return static_cast<unsigned char>(c); }
inline int code(QChar c) { return c.unicode(); }

template <typename Str>
Str cleanNumberText(const Str &text)
{
    Str result;
    bool kept = false;
    bool point = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int c = code(text.at(i));
        if (c == 0)
            break;
        if (c >= '0' && c <= '9') {
            result.append(text.at(i));
            kept = true;
        } else if (c == '-') {
            if (!kept) {
                result.append(text.at(i));
                kept = true;
            }
        } else if (c == '.' && !point) {
            point = true;
            if (!kept)
                result = Str("0");
            result.append(text.at(i));
            kept = true;
        }
    }
    if (result.isEmpty() || result == Str("-"))
        return Str("0");
    return result;
}

QByteArray toLatin(const QByteArray &text) { return text; }
QByteArray toLatin(const QString &text) { return text.toLatin1(); }

template <typename Str>
int cleanStrToInt(const Str &text)
{
    const QByteArray clean = toLatin(cleanNumberText(text));
    int value = 0;
    const char *begin = clean.constData();
    const char *end = begin + clean.size();
    auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (ec != std::errc() || ptr != end)
        throw kv::EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(QString::fromLatin1(clean)));
    return value;
}

template <typename Str>
double cleanStrToFloat(const Str &text)
{
    QByteArray clean = toLatin(cleanNumberText(text));
    if (clean.endsWith('.'))
        clean.chop(1);
    if (clean.isEmpty() || clean == "-")
        return 0.0;
    double value = 0;
    const char *begin = clean.constData();
    const char *end = begin + clean.size();
    auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || ptr != end)
        throw kv::EConvertError(QStringLiteral("'%1' is not a valid floating point value").arg(QString::fromLatin1(clean)));
    return value;
}

template <typename Str, typename Ch>
void cutToken(Str &source, Ch separator, Str &head)
{
    qsizetype i = 0;
    while (i < source.size() && source.at(i) != separator && code(source.at(i)) != 0)
        ++i;
    head = source.left(i);
    source = i < source.size() ? source.mid(i + 1) : Str();
}

template <typename Str, typename Ch>
Str stripLeadingChar(Ch c, const Str &text)
{
    qsizetype i = 0;
    while (i < text.size() && text.at(i) == c)
        ++i;
    return text.mid(i);
}

template <typename Str>
Str removeChars(const Str &text, const Str &chars)
{
    if (chars.isEmpty())
        return text;
    Str result;
    for (qsizetype i = 0; i < text.size(); ++i)
        if (!chars.contains(text.at(i)))
            result.append(text.at(i));
    return result;
}

template <typename Str>
Str trimTrailingCRLF(const Str &text)
{
    qsizetype n = text.size();
    while (n > 1 && (code(text.at(n - 1)) == '\r' || code(text.at(n - 1)) == '\n'))
        --n;
    return text.left(n);
}

template <typename Str>
Str removeSubstring(const Str &part, const Str &text)
{
    if (part.isEmpty())
        return text;
    const qsizetype at = text.indexOf(part);
    if (at < 0)
        return text;
    Str result = text;
    result.remove(at, part.size());
    return result;
}

template <typename Str>
int compareFirst(const Str &a, const Str &b, qsizetype n)
{
    for (qsizetype i = 0; i < n; ++i) {
        const int d = kv::asciiLower(code(a.at(i))) - kv::asciiLower(code(b.at(i)));
        if (d != 0)
            return d;
    }
    return 0;
}

template <typename Str>
int compareLeading(const Str &first, const Str &second)
{
    const qsizetype l1 = first.size();
    const qsizetype l2 = second.size();
    if (l1 == 0 && l2 == 0)
        return 0;
    if (l2 < l1)
        return compareFirst(first, second, l2);
    if (l1 == 0)
        return -1;
    return -compareFirst(first, second, l1);
}

template <typename Str, typename List>
void splitLines(const Str &text, List &list)
{
    // A line is the run of characters since the last break; it is handed
    // on whole (mail text arrives here in large blocks).
    qsizetype lineStart = 0;
    int breaks = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int c = code(text.at(i));
        if (c != '\r' && c != '\n')
            continue;
        ++breaks;
        if (i > lineStart || breaks > 2) {
            list.append(text.mid(lineStart, i - lineStart));
            breaks = 0;
        }
        lineStart = i + 1;
    }
    if (lineStart < text.size())
        list.append(text.mid(lineStart));
}

template <typename Str>
bool isNumericAddress(const Str &text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int c = code(text.at(i));
        if (!((c >= '0' && c <= '9') || c == '.' || c == ' '))
            return false;
    }
    return true;
}

// The scramble: add an offset, then rotate the 8 bits left.
constexpr unsigned ScrambleOffset = 0x5A;
constexpr unsigned ScrambleRotation = 3;

} // namespace

QByteArray CleanNumberText(const QByteArray &text) { return cleanNumberText(text); }
QString CleanNumberText(const QString &text) { return cleanNumberText(text); }
int CleanStrToInt(const QByteArray &text) { return cleanStrToInt(text); }
int CleanStrToInt(const QString &text) { return cleanStrToInt(text); }
double CleanStrToFloat(const QByteArray &text) { return cleanStrToFloat(text); }
double CleanStrToFloat(const QString &text) { return cleanStrToFloat(text); }

double RoundToDecimals(int decimals, double value)
{
    // nearbyint rounds ties to even in the default rounding mode. Rounding
    // the double itself (not through a 64-bit integer) keeps large values.
    if (!std::isfinite(value))
        return value;
    if (decimals <= 0)
        return std::nearbyint(value);
    const double power = std::pow(10.0, decimals);
    const double scaled = value * power;
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 0x1p53)
        return value; // no fraction left to round at this size
    return std::nearbyint(scaled) / power;
}

void CutToken(QByteArray &source, char separator, QByteArray &head) { cutToken(source, separator, head); }
void CutToken(QString &source, QChar separator, QString &head) { cutToken(source, separator, head); }
QByteArray TextBefore(const QByteArray &text, char separator)
{
    QByteArray rest = text;
    QByteArray head;
    cutToken(rest, separator, head);
    return head;
}
QByteArray TextAfter(const QByteArray &text, char separator)
{
    QByteArray rest = text;
    QByteArray head;
    cutToken(rest, separator, head);
    return rest;
}
QByteArray StripLeadingChar(char c, const QByteArray &text) { return stripLeadingChar(c, text); }
QString StripLeadingChar(QChar c, const QString &text) { return stripLeadingChar(c, text); }
QByteArray RemoveChars(const QByteArray &text, const QByteArray &chars) { return removeChars(text, chars); }
QString RemoveChars(const QString &text, const QString &chars) { return removeChars(text, chars); }
QByteArray TrimTrailingCRLF(const QByteArray &text) { return trimTrailingCRLF(text); }
QString TrimTrailingCRLF(const QString &text) { return trimTrailingCRLF(text); }

QByteArray WithoutLineEnd(const QByteArray &line)
{
    qsizetype size = line.size();
    while (size > 0 && (line.at(size - 1) == '\n' || line.at(size - 1) == '\r'))
        --size;
    return line.left(size);
}

QString OneLine(const QString &text, qsizetype maxLength)
{
    QString line = text;
    for (QChar &c : line) {
        if (c.unicode() < 32 || c.unicode() == 127)
            c = QLatin1Char(' ');
    }
    return line.simplified().left(maxLength);
}
QByteArray RemoveSubstring(const QByteArray &part, const QByteArray &text) { return removeSubstring(part, text); }
QString RemoveSubstring(const QString &part, const QString &text) { return removeSubstring(part, text); }
int CompareLeading(const QByteArray &first, const QByteArray &second) { return compareLeading(first, second); }
int CompareLeading(const QString &first, const QString &second) { return compareLeading(first, second); }
void SplitLines(const QByteArray &text, QByteArrayList &list) { splitLines(text, list); }
void SplitLines(const QString &text, QStringList &list) { splitLines(text, list); }
bool IsNumericAddress(const QByteArray &text) { return isNumericAddress(text); }
bool IsNumericAddress(const QString &text) { return isNumericAddress(text); }

QString StripPathLevels(const QString &path, int levels)
{
    auto isSeparator = [](QChar c) { return c == QLatin1Char('\\') || c == QLatin1Char('/'); };
    QString result = path;
    if (!result.isEmpty() && isSeparator(result.back()))
        result.chop(1);
    while (levels > 0 && !result.isEmpty() && result.back() != QLatin1Char(':')) {
        const QChar dropped = result.back();
        result.chop(1);
        if (isSeparator(dropped))
            --levels;
    }
    return result;
}

QCoro::Task<> WaitForEventOrTimeout(kv::AsyncEvent &event, int seconds, QString message)
{
    if (event.isSet())
        co_return;
    const auto limit = std::chrono::milliseconds(qint64(std::max(seconds, 0)) * 1000 + 90);
    if (!co_await event.wait(limit))
        throw EWaitTimeOut(message);
}

QByteArray ScramblePassword(const QByteArray &text)
{
    QByteArray result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const unsigned sum = (code(text.at(i)) + ScrambleOffset) & 0xFF;
        result[i] = char(((sum << ScrambleRotation) | (sum >> (8 - ScrambleRotation))) & 0xFF);
    }
    return result;
}

QByteArray UnscramblePassword(const QByteArray &text)
{
    QByteArray result(text.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < text.size(); ++i) {
        const unsigned b = code(text.at(i));
        const unsigned sum = ((b >> ScrambleRotation) | (b << (8 - ScrambleRotation))) & 0xFF;
        result[i] = char((sum - ScrambleOffset) & 0xFF);
    }
    return result;
}

QString GetFileVersionString()
{
    const QString version = QString::fromLatin1(kv::build::Version).trimmed();
    return version.isEmpty() ? QStringLiteral("version not available") : version;
}
