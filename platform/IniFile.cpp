/*
 * Keeps an INI file as its raw lines in memory and reloads them whenever the file's stat stamp
 * changes. Reads scan those lines for a section header, then for a key line inside it. Writes go
 * through modify(), which takes a FileLock, forces a reload and applies a change lambda to
 * m_lines. It saves only when the lambda reports a change. A Batch raises m_batchDepth, so that
 * refresh() keeps the lines already in memory and modify() only marks them dirty; the outermost
 * Batch's commit saves once and releases the lock. The file's line end and whether its last line
 * was terminated are remembered, so a save reproduces them.
 */
#include "IniFile.h"

#include "Files.h"

#include <QFile>

#include <charconv>
#include <sys/stat.h>

namespace kv {

namespace {

QByteArray trimmed(const QByteArray &text)
{
    return text.trimmed();
}

// Any line whose trimmed text starts with '[' counts as a header, even without a ']'; the name is
// then the rest of the line. E.g. "  [Main] ; x" gives "Main", and "[Main" also gives "Main".
bool isSectionLine(const QByteArray &line, QByteArray *name)
{
    const QByteArray t = trimmed(line);
    if (!t.startsWith('['))
        return false;
    int close = t.indexOf(']');
    QByteArray inner = close < 0 ? t.mid(1) : t.mid(1, close - 1);
    if (name)
        *name = trimmed(inner);
    return true;
}

// Splits at the first '=', so a value may itself contain '='. A line with no '=' or with an empty
// key is not a key line, which leaves comments and junk where they are. E.g. " a b = 'x=y' " gives
// key "a b" and value "x=y".
bool splitKeyLine(const QByteArray &line, QByteArray *key, QByteArray *value)
{
    const int eq = line.indexOf('=');
    if (eq < 0)
        return false;
    QByteArray k = trimmed(line.left(eq));
    if (k.isEmpty())
        return false;
    if (key)
        *key = k;
    if (value) {
        QByteArray v = trimmed(line.mid(eq + 1));
        // A value in matching quotes is read without them.
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.mid(1, v.size() - 2);
        *value = v;
    }
    return true;
}

// Names are compared after UTF-8 decoding and without regard to case, so "[MAIN]" is found for
// "main".
bool sameName(const QByteArray &stored, const QString &wanted)
{
    return QString::fromUtf8(stored).compare(wanted, Qt::CaseInsensitive) == 0;
}

} // namespace

IniFile::IniFile(QString path) : m_path(std::move(path)) {}

IniFile::~IniFile()
{
    delete m_batchLock;
}

// Size, nanosecond mtime and inode together notice both an edit in place and a replacement by
// rename, which brings a new inode. A missing file gives a stamp with exists false and all other
// fields zero.
IniFile::Stamp IniFile::currentStamp() const
{
    Stamp s;
    struct stat st;
    if (::stat(QFile::encodeName(m_path).constData(), &st) == 0) {
        s.exists = true;
        s.size = st.st_size;
        s.mtimeNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
        s.inode = st.st_ino;
    }
    return s;
}

void IniFile::refresh()
{
    // Inside a batch the lines in memory are the truth until the save.
    if (m_batchDepth > 0 && m_loaded)
        return;
    // An unchanged stamp means the file is not read again, so repeated reads cost one stat each.
    const Stamp now = currentStamp();
    if (m_loaded && now == m_stamp)
        return;
    m_loaded = true;
    m_stamp = now;
    m_lines.clear();
    QByteArray data;
    QString error;
    const ReadStatus status = readWholeFile(m_path, &data, &error);
    // Only a Failed read keeps its message, which makes modify() refuse to write. Any other status
    // that is not Ok, such as a missing file, loads as no lines.
    m_readError = status == ReadStatus::Failed ? error : QString();
    if (status != ReadStatus::Ok)
        return;
    // The first CR LF anywhere makes the file CR LF; otherwise the file is LF if it holds any LF.
    // A file with neither (empty, a single line, or CR only) is saved with CR LF.
    m_eol = data.contains("\r\n") ? QByteArray("\r\n") : (data.contains('\n') ? QByteArray("\n") : QByteArray("\r\n"));
    // An empty file counts as ending with a line end, so the lines later written to it are each
    // terminated.
    m_endsWithEol = data.isEmpty() || data.endsWith('\n') || data.endsWith('\r');
    // Lines end at CR LF, LF or CR.
    QByteArray line;
    for (int i = 0; i < data.size(); ++i) {
        const char c = data.at(i);
        if (c == '\r' || c == '\n') {
            m_lines.append(line);
            line.clear();
            if (c == '\r' && i + 1 < data.size() && data.at(i + 1) == '\n')
                ++i;
        } else {
            line.append(c);
        }
    }
    // A final line without its end is kept. A trailing end adds no empty line: "a\nb\n" gives two
    // lines, and m_endsWithEol restores the last "\n" on save.
    if (!line.isEmpty())
        m_lines.append(line);
}

int IniFile::findSection(const QString &section) const
{
    QByteArray name;
    for (int i = 0; i < m_lines.size(); ++i)
        if (isSectionLine(m_lines.at(i), &name) && sameName(name, section))
            return i;
    return -1;
}

// Returns the index of the next header after sectionLine, or m_lines.size(). Blank and junk lines
// before that header belong to the section.
int IniFile::sectionEnd(int sectionLine) const
{
    int i = sectionLine + 1;
    while (i < m_lines.size() && !isSectionLine(m_lines.at(i), nullptr))
        ++i;
    return i;
}

// Only the first matching key in the first section of that name is found. A repeated section or
// key later in the file is never seen by reads or by writeString.
int IniFile::findKey(int sectionLine, const QString &key) const
{
    if (sectionLine < 0)
        return -1;
    const int end = sectionEnd(sectionLine);
    QByteArray k;
    for (int i = sectionLine + 1; i < end; ++i)
        if (splitKeyLine(m_lines.at(i), &k, nullptr) && sameName(k, key))
            return i;
    return -1;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &def)
{
    refresh();
    // A missing section gives -1, which findKey passes through, so a missing section and a missing
    // key both return def.
    const int line = findKey(findSection(section), key);
    if (line < 0)
        return def;
    QByteArray value;
    splitKeyLine(m_lines.at(line), nullptr, &value);
    return QString::fromUtf8(value);
}

int IniFile::readInteger(const QString &section, const QString &key, int def)
{
    // An empty value and a missing key both give def, because readString's default here is empty.
    const QByteArray text = readString(section, key).toLatin1();
    if (text.isEmpty())
        return def;
    const char *begin = text.constData();
    const char *end = begin + text.size();
    bool negative = false;
    // The sign comes before any radix prefix, so "-$1F" and "-0x1F" both read -31.
    if (*begin == '-' || *begin == '+') {
        negative = *begin == '-';
        ++begin;
    }
    int base = 10;
    if (begin < end && *begin == '$') {
        base = 16;
        ++begin;
    } else if (end - begin > 2 && begin[0] == '0' && (begin[1] == 'x' || begin[1] == 'X')) {
        base = 16;
        begin += 2;
    }
    // One sign only: the digits' parse would take a second one, and its
    // smallest value has no negation.
    if (begin == end || *begin == '-')
        return def;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    // Text left over, as in "12abc", makes the whole value def rather than a partial number.
    if (ec != std::errc() || ptr != end)
        return def;
    if (negative)
        value = -value;
    // Hexadecimal up to 0xFFFFFFFF keeps its 32 bits, so "$FFFFFFFF" reads -1. Decimal 4294967295
    // is out of range and gives def.
    if (base == 16 && !negative && value > INT_MAX && value <= 0xFFFFFFFFLL)
        return int(quint32(value));
    if (value < INT_MIN || value > INT_MAX)
        return def;
    return int(value);
}

bool IniFile::readBool(const QString &section, const QString &key, bool def)
{
    // A word such as "true" or "yes" is not an integer, so it gives def rather than true.
    return readInteger(section, key, def ? 1 : 0) != 0;
}

double IniFile::readFloat(const QString &section, const QString &key, double def)
{
    const QByteArray text = readString(section, key).toLatin1();
    if (text.isEmpty())
        return def;
    double value = 0;
    // std::from_chars ignores the locale and does not take a leading '+', so "+1.5" gives def. As
    // in readInteger, the whole text must be consumed.
    auto [ptr, ec] = std::from_chars(text.constData(), text.constData() + text.size(), value);
    if (ec != std::errc() || ptr != text.constData() + text.size())
        return def;
    return value;
}

QStringList IniFile::readSections()
{
    refresh();
    QStringList result;
    QByteArray name;
    for (const QByteArray &line : std::as_const(m_lines)) {
        if (!isSectionLine(line, &name))
            continue;
        const QString s = QString::fromUtf8(name);
        // A section repeated in the file is listed once, under the first spelling seen.
        if (!result.contains(s, Qt::CaseInsensitive))
            result.append(s);
    }
    return result;
}

QList<std::pair<QByteArray, QByteArray>> IniFile::sectionEntries(const QString &section)
{
    refresh();
    QList<std::pair<QByteArray, QByteArray>> entries;
    const int start = findSection(section);
    if (start < 0)
        return entries;
    const int end = sectionEnd(start);
    QByteArray key, value;
    // Only key lines are returned; a key repeated within the section appears each time it occurs.
    for (int i = start + 1; i < end; ++i)
        if (splitKeyLine(m_lines.at(i), &key, &value))
            entries.append({key, value});
    return entries;
}

QStringList IniFile::readSection(const QString &section)
{
    QStringList result;
    for (const auto &[key, value] : sectionEntries(section))
        result.append(QString::fromUtf8(key));
    return result;
}

QStringList IniFile::readSectionValues(const QString &section)
{
    QStringList result;
    for (const auto &[key, value] : sectionEntries(section))
        result.append(QString::fromUtf8(key) + QLatin1Char('=') + QString::fromUtf8(value));
    return result;
}

bool IniFile::sectionExists(const QString &section)
{
    refresh();
    return findSection(section) >= 0;
}

bool IniFile::valueExists(const QString &section, const QString &key)
{
    refresh();
    return findKey(findSection(section), key) >= 0;
}

// Joins the lines with m_eol and ends the last line only when the loaded file ended its own. The
// file is then replaced through writeFileAtomically.
bool IniFile::save()
{
    QByteArray data;
    for (int i = 0; i < m_lines.size(); ++i) {
        data += m_lines.at(i);
        if (i + 1 < m_lines.size() || m_endsWithEol)
            data += m_eol;
    }
    QString error;
    if (!writeFileAtomically(m_path, data, &error)) {
        m_lastError = error;
        // After a failed write, memory may hold changes that are not on disk, so the next refresh
        // must load again even if the stamp matches.
        m_loaded = false; // read the file afresh next time
        return false;
    }
    // Stamping after our own save keeps the next refresh from reading back what was just written.
    m_stamp = currentStamp();
    return true;
}

// change edits m_lines and returns whether it changed anything. When it returns false the save is
// skipped, and modify still returns true because nothing needed writing.
bool IniFile::modify(const std::function<bool()> &change)
{
    m_lastError.clear();
    // A file that is there but could not be read is never replaced by the
    // few keys of this write.
    const auto unreadable = [this] {
        if (m_readError.isEmpty())
            return false;
        m_lastError = QStringLiteral("the file cannot be read: ") + m_readError;
        return true;
    };
    // Inside a batch no lock is taken here, because the Batch holds one, and nothing is saved. The
    // outermost commit saves if any change set m_batchDirty.
    if (m_batchDepth > 0) {
        refresh();
        if (unreadable())
            return false;
        if (change())
            m_batchDirty = true;
        return true;
    }
    // Read-modify-write under the lock, so that another program's write
    // between our read and our save is not lost.
    FileLock lock(m_path);
    // Forcing a reload after taking the lock makes the change apply to the file as it is now, not
    // to lines cached before the lock.
    m_loaded = false;
    refresh();
    if (unreadable())
        return false;
    if (!change())
        return true;
    return save();
}

bool IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    return modify([&] {
        // The new line has no blanks around '=' and keeps the key as the caller spelled it.
        const QByteArray line = key.toUtf8() + '=' + value.toUtf8();
        int start = findSection(section);
        if (start < 0) {
            // A new section is appended at the end of the file. One blank line goes before it when
            // the file's last line is not blank.
            if (!m_lines.isEmpty() && !trimmed(m_lines.last()).isEmpty())
                m_lines.append(QByteArray());
            m_lines.append('[' + section.toUtf8() + ']');
            m_lines.append(line);
            // The appended lines are terminated on save, even if the old last line was not.
            m_endsWithEol = true;
            return true;
        }
        const int existing = findKey(start, key);
        if (existing >= 0) {
            // The stored spelling of the key stays.
            QByteArray storedKey;
            splitKeyLine(m_lines.at(existing), &storedKey, nullptr);
            const QByteArray replaced = storedKey + '=' + value.toUtf8();
            // Returning false when the line is already identical skips the save, so the file and
            // its stamp stay untouched.
            if (m_lines.at(existing) == replaced)
                return false;
            m_lines[existing] = replaced;
            return true;
        }
        // After the section's last non-blank line.
        int insertAt = sectionEnd(start);
        // Backing up over trailing blank lines keeps the blank line that separates this section
        // from the next one below the new key. E.g. lines "[A]", "a=1", "", "[B]": sectionEnd
        // gives 3, insertAt backs up to 2, and the key goes right after "a=1".
        while (insertAt > start + 1 && trimmed(m_lines.at(insertAt - 1)).isEmpty())
            --insertAt;
        m_lines.insert(insertAt, line);
        // A key inserted as the very last line is terminated on save.
        if (insertAt == m_lines.size() - 1)
            m_endsWithEol = true;
        return true;
    });
}

bool IniFile::writeInteger(const QString &section, const QString &key, int value)
{
    return writeString(section, key, QString::number(value));
}

bool IniFile::writeBool(const QString &section, const QString &key, bool value)
{
    return writeString(section, key, value ? QStringLiteral("1") : QStringLiteral("0"));
}

bool IniFile::writeFloat(const QString &section, const QString &key, double value)
{
    char buffer[64];
    auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    Q_UNUSED(ec);
    // std::to_chars with no precision gives the shortest text that reads back as the same double,
    // with '.' whatever the locale. 64 bytes hold any such text, so ec is not checked.
    return writeString(section, key, QString::fromLatin1(buffer, ptr - buffer));
}

bool IniFile::deleteKey(const QString &section, const QString &key)
{
    return modify([&] {
        // Only the first matching key of the first matching section is removed.
        const int line = findKey(findSection(section), key);
        if (line < 0)
            return false;
        m_lines.removeAt(line);
        return true;
    });
}

bool IniFile::eraseSection(const QString &section)
{
    return modify([&] {
        bool changed = false;
        // The search starts again from the top after each removal, so every section of that name
        // goes, repeats included, together with all its lines up to the next header.
        for (int start = findSection(section); start >= 0; start = findSection(section)) {
            const int end = sectionEnd(start);
            m_lines.remove(start, end - start);
            changed = true;
        }
        return changed;
    });
}

IniFile::Batch::Batch(IniFile &ini) : m_ini(ini)
{
    // Only the outermost Batch takes the lock and reloads; nested batches share its lines and its
    // lock.
    if (m_ini.m_batchDepth++ == 0) {
        m_ini.m_batchLock = new FileLock(m_ini.m_path);
        // The reload happens under the lock, so the batch starts from the file as it is on disk.
        m_ini.m_loaded = false;
        m_ini.refresh();
        m_ini.m_batchDirty = false;
    }
}

bool IniFile::Batch::commit()
{
    // A second commit does nothing, so the destructor's call after an explicit commit does not
    // lower m_batchDepth twice.
    if (m_done)
        return true;
    m_done = true;
    bool ok = true;
    if (--m_ini.m_batchDepth == 0) {
        // A file that could not be read at the batch's start is never overwritten, so the whole
        // batch fails.
        if (!m_ini.m_readError.isEmpty()) {
            m_ini.m_lastError = QStringLiteral("the file cannot be read: ") + m_ini.m_readError;
            ok = false;
        } else if (m_ini.m_batchDirty) {
            ok = m_ini.save();
        }
        m_ini.m_batchDirty = false;
        // The lock is released only after the save, so other writers get in once the batched lines
        // are on disk.
        delete m_ini.m_batchLock;
        m_ini.m_batchLock = nullptr;
    }
    return ok;
}

IniFile::Batch::~Batch()
{
    // A batch not yet committed is committed, not discarded, when it goes out of scope; its result
    // then shows only through lastError().
    commit();
}

} // namespace kv
