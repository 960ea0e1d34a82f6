#include "StringListFix.h"

#include "Ascii.h"

#include <QSet>

#include <algorithm>
#include <utility>

namespace {
bool lessText(const QByteArray &a, const QByteArray &b)
{
    return CompareText(a, b) < 0;
}

// The text without its leading and trailing blanks and control characters.
std::pair<qsizetype, qsizetype> trimmedRange(QByteArrayView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && static_cast<unsigned char>(text.at(begin)) <= ' ')
        ++begin;
    while (end > begin && static_cast<unsigned char>(text.at(end - 1)) <= ' ')
        --end;
    return {begin, end};
}
} // namespace

int CompareText(const QByteArray &a, const QByteArray &b)
{
    return CompareTextOf(a, b);
}

QByteArrayView TrimmedView(QByteArrayView text)
{
    const auto [begin, end] = trimmedRange(text);
    return text.sliced(begin, end - begin);
}

QByteArray TrimText(const QByteArray &text)
{
    const auto [begin, end] = trimmedRange(text);
    return text.mid(begin, end - begin);
}

QByteArray FoldCase(QByteArrayView text)
{
    QByteArray result = text.toByteArray();
    for (char &c : result)
        c = char(kv::asciiLower(static_cast<unsigned char>(c)));
    return result;
}

QByteArray LowerTrimmed(const QByteArray &text)
{
    // One copy, lowered as it is made: a look-up key per message and call.
    return FoldCase(TrimmedView(text));
}

bool HasControlCharacter(QByteArrayView text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

QString fileReadErrorText(const QString &fileName, const QString &reason)
{
    QString text = QStringLiteral("file read error on: ") + fileName;
    if (!reason.isEmpty())
        text += QStringLiteral(" (") + reason + QLatin1Char(')');
    return text;
}

TSaveStringList::TSaveStringList(bool sorted, Duplicates duplicates)
    : m_sorted(sorted)
    , m_duplicates(duplicates)
{ }

qsizetype TSaveStringList::add(const QByteArray &line)
{
    if (!m_sorted) {
        if (m_duplicates == Duplicates::Ignore) {
            const qsizetype at = indexOf(line);
            if (at >= 0)
                return at;
        }
        m_lines.append(line);
        return m_lines.size() - 1;
    }
    const auto lower = std::lower_bound(m_lines.begin(), m_lines.end(), line, lessText);
    if (m_duplicates == Duplicates::Ignore && lower != m_lines.end() && CompareText(*lower, line) == 0)
        return lower - m_lines.begin();
    const auto upper = std::upper_bound(lower, m_lines.end(), line, lessText);
    const qsizetype at = upper - m_lines.begin();
    m_lines.insert(at, line);
    return at;
}

void TSaveStringList::sort()
{
    std::stable_sort(m_lines.begin(), m_lines.end(), lessText);
}

qsizetype TSaveStringList::indexOf(const QByteArray &line) const
{
    if (m_sorted) {
        const auto lower = std::lower_bound(m_lines.begin(), m_lines.end(), line, lessText);
        return (lower != m_lines.end() && CompareText(*lower, line) == 0) ? lower - m_lines.begin() : -1;
    }
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        if (CompareText(m_lines.at(i), line) == 0)
            return i;
    return -1;
}

QByteArray TSaveStringList::text() const
{
    QByteArray result;
    for (const QByteArray &line : m_lines)
        result += line + "\r\n";
    return result;
}

void TSaveStringList::setText(const QByteArray &text)
{
    QByteArrayList lines;
    qsizetype start = 0;
    const qsizetype size = text.size();
    while (start < size) {
        qsizetype end = start;
        while (end < size && text.at(end) != '\r' && text.at(end) != '\n')
            ++end;
        lines.append(text.mid(start, end - start));
        if (end < size && text.at(end) == '\r' && end + 1 < size && text.at(end + 1) == '\n')
            ++end;
        start = end + 1;
    }
    setLines(std::move(lines));
    if (m_lines.size() == 1 && m_lines.first().isEmpty())
        m_lines.clear();
}

void TSaveStringList::setLines(QByteArrayList lines)
{
    if (m_sorted) {
        std::stable_sort(lines.begin(), lines.end(), lessText);
        if (m_duplicates == Duplicates::Ignore) {
            const auto equal = [](const QByteArray &a, const QByteArray &b) { return CompareText(a, b) == 0; };
            lines.erase(std::unique(lines.begin(), lines.end(), equal), lines.end());
        }
    } else if (m_duplicates == Duplicates::Ignore) {
        QSet<QByteArray> seen;
        seen.reserve(lines.size());
        QByteArrayList kept;
        for (QByteArray &line : lines) {
            QByteArray key = FoldCase(line);
            if (!seen.contains(key)) {
                seen.insert(std::move(key));
                kept.append(std::move(line));
            }
        }
        lines = std::move(kept);
    }
    m_lines = std::move(lines);
}

kv::ReadStatus TSaveStringList::loadFromFile(const QString &fileName, QString *error)
{
    QByteArray data;
    const kv::ReadStatus status = kv::readWholeFile(fileName, &data, error);
    if (status != kv::ReadStatus::Failed)
        setText(data);
    return status;
}

void TSaveStringList::saveToFile(const QString &fileName) const
{
    if (!kv::writeFileAtomically(fileName, text()))
        throw EFileWriteError(QStringLiteral("file write error on: ") + fileName);
}
