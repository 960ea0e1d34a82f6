#include "PrefsFile.h"

#include "Ascii.h"
#include "ChangedFiles.h"
#include "Files.h"

#include <QFile>
#include <QFileInfo>

namespace kv::thunderbird {

namespace {

void skipBlanks(const QByteArray &s, qsizetype &i)
{
    while (i < s.size() && kv::isBlank(s[i]))
        ++i;
}

// Reads a quoted text starting at s[i] (a '"' or '\''); i ends after the
// closing quote. Escapes as Thunderbird's reader knows them.
bool readQuoted(const QByteArray &s, qsizetype &i, QByteArray *out)
{
    const char quote = s[i++];
    QByteArray result;
    while (i < s.size()) {
        const char c = s[i++];
        if (c == quote) {
            *out = result;
            return true;
        }
        if (c != '\\') {
            result.append(c);
            continue;
        }
        if (i >= s.size())
            return false;
        const char e = s[i++];
        switch (e) {
        case 'n': result.append('\n'); break;
        case 'r': result.append('\r'); break;
        case 't': result.append('\t'); break;
        case 'x':
        case 'u': {
            const int digits = e == 'x' ? 2 : 4;
            if (i + digits > s.size())
                return false;
            char32_t code = 0;
            for (int k = 0; k < digits; ++k) {
                const int d = kv::hexDigitValue(s[i + k]);
                if (d < 0)
                    return false;
                code = code * 16 + char32_t(d);
            }
            i += digits;
            result.append(QString::fromUcs4(&code, 1).toUtf8());
            break;
        }
        default: result.append(e); break; // \\ \" \' and the rest stand for themselves
        }
    }
    return false;
}

} // namespace

std::optional<PrefLine> parsePrefLine(const QByteArray &line)
{
    static const QByteArray head = "user_pref";
    qsizetype i = 0;
    skipBlanks(line, i);
    if (line.mid(i, head.size()) != head)
        return std::nullopt;
    i += head.size();
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != '(')
        return std::nullopt;
    ++i;
    skipBlanks(line, i);
    PrefLine pref;
    if (i >= line.size() || line[i] != '"' || !readQuoted(line, i, &pref.key))
        return std::nullopt;
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != ',')
        return std::nullopt;
    ++i;
    skipBlanks(line, i);
    pref.valueBegin = i;
    if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {
        pref.quoted = true;
        if (!readQuoted(line, i, &pref.value))
            return std::nullopt;
    } else {
        while (i < line.size() && line[i] != ')' && !kv::isBlank(line[i]))
            ++i;
        pref.value = line.mid(pref.valueBegin, i - pref.valueBegin);
        if (pref.value.isEmpty())
            return std::nullopt;
    }
    pref.valueEnd = i;
    skipBlanks(line, i);
    if (i >= line.size() || line[i] != ')')
        return std::nullopt;
    return pref;
}

QByteArray prefValueText(const QByteArray &value, bool quoted)
{
    if (!quoted)
        return value;
    QByteArray out = "\"";
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out + '"';
}

QByteArray prefLineText(const QByteArray &key, const QByteArray &value, bool quoted)
{
    return "user_pref(" + prefValueText(key, true) + ", " + prefValueText(value, quoted) + ");";
}

bool PrefsFile::load(const QString &path, QString *error)
{
    m_path = path;
    QByteArray data;
    QString why;
    switch (readWholeFile(path, &data, &why)) {
    case ReadStatus::Ok:
        break;
    case ReadStatus::Missing:
        if (error)
            *error = QStringLiteral("%1 does not exist").arg(path);
        return false;
    case ReadStatus::Failed:
        if (error)
            *error = QStringLiteral("%1 cannot be read: %2").arg(path, why);
        return false;
    }
    setText(data);
    return true;
}

void PrefsFile::setText(const QByteArray &text)
{
    m_original = text;
    m_lines.clear();
    m_changed = false;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;
        Line line{text.mid(start, end - start), {}};
        if (end < text.size()) {
            const qsizetype eolLength = (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
            line.eol = text.mid(end, eolLength);
            end += eolLength;
        }
        m_lines.append(line);
        start = end;
    }
}

qsizetype PrefsFile::find(const QByteArray &key) const
{
    for (qsizetype i = m_lines.size() - 1; i >= 0; --i) {
        // Cheap test first: the key must appear in the line at all, unless
        // the line escapes something (the key may be written escaped).
        if (!m_lines[i].text.contains(key) && !m_lines[i].text.contains('\\'))
            continue;
        const auto pref = parsePrefLine(m_lines[i].text);
        if (pref && pref->key == key)
            return i;
    }
    return -1;
}

QByteArray PrefsFile::value(const QByteArray &key, const QByteArray &def) const
{
    const auto pref = line(find(key));
    return pref ? pref->value : def;
}

std::optional<PrefLine> PrefsFile::line(qsizetype index) const
{
    if (index < 0 || index >= m_lines.size())
        return std::nullopt;
    return parsePrefLine(m_lines[index].text);
}

void PrefsFile::setValue(qsizetype index, const QByteArray &value)
{
    const auto pref = line(index);
    if (!pref)
        return;
    QByteArray &text = m_lines[index].text;
    const QByteArray updated = text.left(pref->valueBegin) + prefValueText(value, pref->quoted) + text.mid(pref->valueEnd);
    if (updated != text) {
        text = updated;
        m_changed = true;
    }
}

void PrefsFile::insert(qsizetype index, const QByteArray &key, const QByteArray &value, bool quoted)
{
    index = qBound<qsizetype>(0, index, m_lines.size());
    // The new line ends like its neighbours do (Thunderbird: LF).
    QByteArray eol = "\n";
    if (index < m_lines.size() && !m_lines[index].eol.isEmpty())
        eol = m_lines[index].eol;
    else if (index > 0 && !m_lines[index - 1].eol.isEmpty())
        eol = m_lines[index - 1].eol;
    if (index == m_lines.size() && index > 0 && m_lines[index - 1].eol.isEmpty())
        m_lines[index - 1].eol = eol;
    m_lines.insert(index, Line{prefLineText(key, value, quoted), eol});
    m_changed = true;
}

QByteArray PrefsFile::text() const
{
    QByteArray out;
    out.reserve(m_original.size() + 256);
    for (const Line &line : m_lines)
        out += line.text + line.eol;
    return out;
}

QString PrefsFile::backupPath() const
{
    return m_path + QStringLiteral(".kestrelvane.bak");
}

bool PrefsFile::save(QString *error)
{
    QString why;
    // prefs.js may be a link, which Thunderbird saves through and so do we;
    // the backup holds the same settings, so it gets the same mode.
    const QFileDevice::Permissions mode = QFile::permissions(m_path);
    // A change that fails after all leaves the backup as it found it.
    const QFileInfo backup(backupPath());
    QByteArray backupBefore;
    const bool hadBackup = backup.exists() || backup.isSymLink();
    const bool backupRead = hadBackup && readWholeFile(backupPath(), &backupBefore, nullptr) == ReadStatus::Ok;
    if (!writeFileCopy(backupPath(), m_original, mode ? mode : QFileDevice::ReadOwner | QFileDevice::WriteOwner, &why)) {
        if (error)
            *error = QStringLiteral("The backup %1 cannot be written: %2").arg(backupPath(), why);
        return false;
    }
    if (!hadBackup)
        ChangedFiles::recordNew(backupPath());
    else if (backupRead)
        ChangedFiles::record(backupPath(), backupBefore);
    const QByteArray data = text();
    if (!writeFileAtomically(m_path, data, &why)) {
        if (error)
            *error = QStringLiteral("%1 cannot be written: %2").arg(m_path, why);
        return false;
    }
    // Put back should the apply fail after all.
    ChangedFiles::record(m_path, m_original);
    m_original = data;
    m_changed = false;
    return true;
}

} // namespace kv::thunderbird
