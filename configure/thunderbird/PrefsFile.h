#pragma once
// The preference file of a Thunderbird profile (prefs.js), read and edited
// line by line. Thunderbird writes it in UTF-8 with LF line ends, one
// user_pref("key", value); line per preference; every line the adapter does
// not change is written back byte for byte as it was read.

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace kv::thunderbird {

// One parsed preference line. valueBegin and valueEnd delimit the value's
// text in the line (quotes and escapes included), so that a new value can be
// put in without touching anything else of the line.
struct PrefLine
{
    QByteArray key;
    QByteArray value; // unescaped, without quotes
    bool quoted = false;
    qsizetype valueBegin = 0;
    qsizetype valueEnd = 0;
};

// Parses user_pref("key", value); (blanks allowed between the tokens, as
// Thunderbird's own reader allows them). Anything else gives nothing.
std::optional<PrefLine> parsePrefLine(const QByteArray &line);

// The value written the way Thunderbird writes it: a text in double quotes
// with '\', '"', CR and LF escaped, or a bare number.
QByteArray prefValueText(const QByteArray &value, bool quoted);

// A whole user_pref line without its line end.
QByteArray prefLineText(const QByteArray &key, const QByteArray &value, bool quoted);

class PrefsFile
{
public:
    // False with *error when the file is missing or cannot be read.
    bool load(const QString &path, QString *error = nullptr);
    // Reads text that came from elsewhere (tests, user.js).
    void setText(const QByteArray &text);

    const QString &path() const { return m_path; }
    qsizetype lineCount() const { return m_lines.size(); }

    // The line that sets the key, or -1. When a key is set twice the last line
    // counts, as it does for Thunderbird. Keys match exactly.
    qsizetype find(const QByteArray &key) const;
    bool has(const QByteArray &key) const { return find(key) >= 0; }
    // The value of the key's line; def when there is none.
    QByteArray value(const QByteArray &key, const QByteArray &def = {}) const;
    std::optional<PrefLine> line(qsizetype index) const;

    // Replaces the value of the line, keeping its kind (text or number).
    void setValue(qsizetype index, const QByteArray &value);
    // Inserts a user_pref line in front of the line at index.
    void insert(qsizetype index, const QByteArray &key, const QByteArray &value, bool quoted);

    bool changed() const { return m_changed; }
    QByteArray text() const;

    // Writes the file atomically; the file as it was before goes to
    // backupPath() first. False with *error on failure: the file is then
    // untouched.
    bool save(QString *error = nullptr);
    QString backupPath() const;

private:
    struct Line
    {
        QByteArray text; // without its line end
        QByteArray eol;  // "\n", "\r\n", "\r" or empty for an unended last line
    };

    QString m_path;
    QByteArray m_original;
    QList<Line> m_lines;
    bool m_changed = false;
};

} // namespace kv::thunderbird
