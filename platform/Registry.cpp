/*
 * Reads and edits the text registry files of a Wine prefix. RegistryHive parses a file into head
 * lines and keys; each key holds entries that keep their original lines, so serialize() writes
 * untouched lines back as they were. Registry loads one hive per root on first use and resolves
 * key names against the open key. flush() writes a modified hive only when no server is found
 * running for the prefix and the file still equals the parsed text, keeping a backup that
 * restoreBackups can put back. WinePrefix locates the files, maps paths through dosdevices and
 * finds the server's folders.
 */
#include "Registry.h"

#include "Ascii.h"
#include "Files.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

// Raw type numbers kept in Value::rawType; the file's str(n) and hex(n) prefixes give such numbers
// in hex.
constexpr quint32 REG_SZ = 1;
constexpr quint32 REG_EXPAND_SZ = 2;
constexpr quint32 REG_BINARY = 3;
constexpr quint32 REG_DWORD = 4;
constexpr quint32 REG_MULTI_SZ = 7;

// Suffix of the copy of a hive's previous text that flush() keeps; restoreBackups strips it to
// find the hive file again.
const char BackupSuffix[] = ".kvbackup";

// Any raw number without a case of its own becomes Other; rawType still keeps it, so the value is
// written back with the same number.
RegDataType typeOf(quint32 raw)
{
    switch (raw) {
    case REG_SZ:
        return RegDataType::String;
    case REG_EXPAND_SZ:
        return RegDataType::ExpandString;
    case REG_MULTI_SZ:
        return RegDataType::MultiString;
    case REG_DWORD:
        return RegDataType::DWord;
    case REG_BINARY:
        return RegDataType::Binary;
    default:
        return RegDataType::Other;
    }
}

// Stores each UTF-16 code unit low byte first; with terminate, two zero bytes follow, as string
// values keep them. E.g. "A" gives 41 00 00 00.
QByteArray utf16Bytes(const QString &text, bool terminate)
{
    QByteArray data;
    data.reserve((text.size() + 1) * 2);
    for (QChar c : text) {
        data.append(char(c.unicode() & 0xff));
        data.append(char(c.unicode() >> 8));
    }
    if (terminate)
        data.append(2, '\0');
    return data;
}

// Reverses utf16Bytes. An odd trailing byte is dropped, and a terminator becomes a QChar(0) in the
// text.
QString fromUtf16Bytes(const QByteArray &data)
{
    QString text;
    for (qsizetype i = 0; i + 1 < data.size(); i += 2)
        text.append(QChar(ushort(uchar(data[i]) | (uchar(data[i + 1]) << 8))));
    return text;
}

// Reads an escaped string up to the unescaped end character, as Wine writes
// it; pos ends after that character. False when the end never comes.
bool parseEscaped(const QByteArray &line, qsizetype &pos, char end, QString &out)
{
    out.clear();
    while (pos < line.size()) {
        const char c = line[pos++];
        if (c == end)
            return true;
        if (c != '\\') {
            // Unescaped bytes are taken one per character as Latin-1 and are not decoded as UTF-8;
            // escaped() writes characters above 127 as \x escapes, which this function reads back.
            out.append(QChar(uchar(c)));
            continue;
        }
        if (pos >= line.size())
            return false;
        const char e = line[pos++];
        switch (e) {
        case 'a': out.append(QChar(7)); break;
        case 'b': out.append(QChar(8)); break;
        case 'e': out.append(QChar(27)); break;
        case 'f': out.append(QChar(12)); break;
        case 'n': out.append(QChar(10)); break;
        case 'r': out.append(QChar(13)); break;
        case 't': out.append(QChar(9)); break;
        case 'v': out.append(QChar(11)); break;
        case 'x': {
            ushort v = 0;
            int n = 0;
            // Reads up to four hex digits: "\x41" is one character, and "\x00e91" is U+00E9
            // followed by '1'. An \x with no digit is an error.
            while (n < 4 && pos < line.size() && kv::hexDigitValue(line[pos]) >= 0) {
                v = ushort(v * 16 + kv::hexDigitValue(line[pos++]));
                ++n;
            }
            if (n == 0)
                return false;
            out.append(QChar(v));
            break;
        }
        default:
            // Reads one to three octal digits: "\0" and "\000" are both a zero character, and
            // "\1234" is octal 123 followed by '4'.
            if (e >= '0' && e <= '7') {
                ushort v = ushort(e - '0');
                int n = 1;
                while (n < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
                    v = ushort(v * 8 + (line[pos++] - '0'));
                    ++n;
                }
                out.append(QChar(v));
            } else {
                // Any other escaped character stands for itself, which covers \\, \" and \].
                out.append(QChar(uchar(e)));
            }
        }
    }
    return false;
}

// special names the two characters that must be escaped in this context besides the backslash:
// quote marks in names and strings, brackets in key headers.
QByteArray escaped(const QString &text, const char *special)
{
    // Indexed by control code. An entry other than '.' is the letter written after the backslash;
    // '.' means the code is written in octal.
    static const char escapes[] = ".......abtnvfr.............e....";
    QByteArray out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const ushort c = text[i].unicode();
        // A \x escape is padded to four digits when a hex digit follows, so that parseEscaped
        // stops before it. E.g. "é1" is written as \x00e9 then 1, while "é!" gives \xe9!.
        const bool nextHex = i + 1 < text.size() && text[i + 1].unicode() < 128
                             && kv::hexDigitValue(char(text[i + 1].unicode())) >= 0;
        if (c > 127) {
            out += nextHex ? "\\x" + QByteArray::number(c, 16).rightJustified(4, '0')
                           : "\\x" + QByteArray::number(c, 16);
        } else if (c < 32) {
            // In the same way, an octal escape is padded to three digits when an octal digit
            // follows.
            const bool nextOctal = i + 1 < text.size() && text[i + 1] >= QLatin1Char('0') && text[i + 1] <= QLatin1Char('7');
            if (escapes[c] != '.')
                out += QByteArray("\\") + escapes[c];
            else if (nextOctal)
                out += "\\" + QByteArray::number(c, 8).rightJustified(3, '0');
            else
                out += "\\" + QByteArray::number(c, 8);
        } else {
            if (c == '\\' || c == uchar(special[0]) || c == uchar(special[1]))
                out += '\\';
            out += char(c);
        }
    }
    return out;
}

// Key paths are kept without leading or trailing backslashes, so "\Software\X\" and "Software\X"
// name the same key.
QString canonicalKey(QString path)
{
    while (path.startsWith(QLatin1Char('\\')))
        path.remove(0, 1);
    while (path.endsWith(QLatin1Char('\\')))
        path.chop(1);
    return path;
}

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// Whether path lies below parent (empty parent: everything); rest gets what
// follows parent's separator.
bool below(const QString &path, const QString &parent, QString *rest)
{
    if (parent.isEmpty()) {
        *rest = path;
        return !path.isEmpty();
    }
    // The separator test keeps parent "Soft" from matching "Software": the character at the
    // parent's length must be a backslash, with at least one character after it.
    if (path.size() <= parent.size() + 1 || path[parent.size()] != QLatin1Char('\\'))
        return false;
    if (!sameName(path.left(parent.size()), parent))
        return false;
    *rest = path.mid(parent.size() + 1);
    return true;
}

// The working folders named leaf of the user's own processes. Wine's server
// works in its server folder for its whole life, wherever the TMPDIR of the
// program that started it put that folder.
QStringList runningServerFolders(const QString &leaf)
{
    // Scans /proc for this user's processes and keeps the working folders whose last component is
    // leaf. A process whose cwd link cannot be read is skipped.
    QStringList folders;
    const uid_t me = ::getuid();
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        if (pid.isEmpty() || !pid[0].isDigit())
            continue;
        const QByteArray proc = QFile::encodeName(QStringLiteral("/proc/") + pid);
        struct stat owner;
        if (::stat(proc.constData(), &owner) != 0 || owner.st_uid != me)
            continue;
        char target[4096];
        // readlink adds no terminator, so the length it returns bounds the text.
        const ssize_t size = ::readlink((proc + "/cwd").constData(), target, sizeof target - 1);
        if (size <= 0)
            continue;
        const QString folder = QFile::decodeName(QByteArray(target, size));
        if (folder.startsWith(QLatin1Char('/')) && folder.section(QLatin1Char('/'), -1) == leaf)
            folders.append(folder);
    }
    return folders;
}

} // namespace

// ---------------------------------------------------------------- prefix

WinePrefix::WinePrefix(QString path) : m_path(QDir::cleanPath(std::move(path))) {}

// WINEPREFIX takes precedence; otherwise the prefix is ~/.wine.
WinePrefix WinePrefix::fromEnvironment()
{
    const QString env = qEnvironmentVariable("WINEPREFIX");
    if (!env.isEmpty())
        return WinePrefix(env);
    return WinePrefix(QDir::homePath() + QStringLiteral("/.wine"));
}

// A prefix counts as present when either registry file is a regular file.
bool WinePrefix::exists() const
{
    return QFileInfo(userRegistryFile()).isFile() || QFileInfo(systemRegistryFile()).isFile();
}

QString WinePrefix::userRegistryFile() const
{
    return m_path + QStringLiteral("/user.reg");
}

QString WinePrefix::systemRegistryFile() const
{
    return m_path + QStringLiteral("/system.reg");
}

QStringList WinePrefix::serverFolders() const
{
    // Candidate folders are /tmp/.wine-<uid>/leaf, the folder named by the prefix's wineserver
    // file under TMPDIR and /tmp, and the working folders of running processes named like leaf.
    struct stat info;
    if (::stat(QFile::encodeName(m_path).constData(), &info) != 0)
        return {};
    // The folder name comes from the prefix folder's device and inode in hex, so it follows that
    // folder rather than its path. E.g. device 0x803 and inode 0x1a2b give "server-803-1a2b".
    const QString leaf = QStringLiteral("server-%1-%2").arg(qulonglong(info.st_dev), 0, 16).arg(qulonglong(info.st_ino), 0, 16);
    QStringList folders{QStringLiteral("/tmp/.wine-%1/").arg(::getuid()) + leaf};
    QByteArray name;
    // A name containing '/' or starting with '.' is not used, so every candidate stays directly
    // under its temporary root.
    readWholeFile(m_path + QStringLiteral("/wineserver"), &name, nullptr, 256);
    name = name.trimmed();
    if (!name.isEmpty() && !name.contains('/') && !name.startsWith('.')) {
        // The server takes the temporary folder of the program that started it.
        QStringList roots;
        const QString tmp = qEnvironmentVariable("TMPDIR");
        if (!tmp.isEmpty())
            roots.append(QDir::cleanPath(tmp));
        roots.append(QStringLiteral("/tmp"));
        // When TMPDIR is /tmp, removeDuplicates keeps the same candidate from appearing twice.
        roots.removeDuplicates();
        for (const QString &root : std::as_const(roots))
            folders.append(root + QLatin1Char('/') + QFile::decodeName(name) + QLatin1Char('/') + leaf);
    }
    // One started under another TMPDIR lives where no name here leads.
    folders += runningServerFolders(leaf);
    folders.removeDuplicates();
    return folders;
}

namespace {

// Absent means there is no lock file; Free means no process holds a write lock on it; Held means
// one does, or that it could not be told.
enum class LockState { Absent, Free, Held };

// Wine's server holds a write lock on the whole of its folder's "lock" for
// as long as it lives. Only asked, never taken: a server starting meanwhile
// must find it free.
LockState serverLock(const QString &folder)
{
    // Only a missing file or folder counts as Absent; any other open failure counts as Held, so
    // uncertainty blocks writing.
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/lock")).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? LockState::Absent : LockState::Held;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_GETLK only reports whether a write lock would conflict and takes nothing. The
    // zero-initialised l_start and l_len cover the whole file.
    const bool asked = ::fcntl(fd, F_GETLK, &lock) == 0;
    ::close(fd);
    // What cannot be told counts as running: writing under a live server
    // loses the change.
    return asked && lock.l_type == F_UNLCK ? LockState::Free : LockState::Held;
}

} // namespace

bool WinePrefix::serverRunning() const
{
    for (const QString &folder : serverFolders()) {
        // Wine uses only a folder of the user's own, as here: one that
        // another user made in /tmp says nothing about this prefix.
        struct stat owner;
        // lstat does not follow a symbolic link, so only a real folder owned by this user is
        // considered.
        if (::lstat(QFile::encodeName(folder).constData(), &owner) != 0 || !S_ISDIR(owner.st_mode)
            || owner.st_uid != ::getuid())
            continue;
        switch (serverLock(folder)) {
        case LockState::Held:
            return true;
        case LockState::Free:
            // A socket beside a free lock is what a server that was killed
            // leaves; Wine's next server takes the folder over.
            continue;
        // With no lock file, a socket still counts as a running server; a folder with neither says
        // nothing.
        case LockState::Absent: {
            struct stat info;
            if (::lstat(QFile::encodeName(folder + QStringLiteral("/socket")).constData(), &info) == 0 && S_ISSOCK(info.st_mode))
                return true;
        }
        }
    }
    // No candidate folder showed a live server.
    return false;
}

// Maps "C:\dir\file" to <prefix>/dosdevices/c:/dir/file, matching each component against what
// exists without regard to case. Returns empty for a path without an ASCII drive letter, a drive
// with no dosdevices entry, or a ".." component.
QString WinePrefix::toLinuxPath(const QString &windowsPath) const
{
    QString path = windowsPath;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.size() < 2 || path[1] != QLatin1Char(':') || !path[0].isLetter() || path[0].unicode() > 127)
        return {};
    const QString drive = m_path + QStringLiteral("/dosdevices/") + path[0].toLower() + QLatin1Char(':');
    if (!QFileInfo(drive).isDir())
        return {};
    QString result = drive;
    const QStringList parts = path.mid(2).split(QLatin1Char('\\'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..") || part.contains(QChar(0)))
            return {};
        QString name = part;
        // A component that exists as spelled is kept. Otherwise the first entry matching it
        // without regard to case is used, and a name with no match stays as given, so a path to a
        // file not yet created still maps.
        if (!QFileInfo::exists(result + QLatin1Char('/') + part)) {
            const QStringList entries = QDir(result).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
            for (const QString &entry : entries) {
                if (sameName(entry, part)) {
                    name = entry;
                    break;
                }
            }
        }
        result += QLatin1Char('/') + name;
    }
    return result;
}

QString WinePrefix::toWindowsPath(const QString &linuxPath) const
{
    const QString target = QFileInfo(linuxPath).absoluteFilePath();
    // A path that does not exist has no canonical form and is only cleaned, so symbolic links in
    // it are not resolved.
    const QString canonical = QFileInfo(target).canonicalFilePath().isEmpty() ? QDir::cleanPath(target)
                                                                               : QFileInfo(target).canonicalFilePath();
    QDir devices(m_path + QStringLiteral("/dosdevices"));
    QString best;
    QString bestRoot;
    const QStringList entries = devices.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        if (entry.size() != 2 || entry[1] != QLatin1Char(':') || !entry[0].isLetter())
            continue;
        const QString root = QFileInfo(devices.filePath(entry)).canonicalFilePath();
        if (root.isEmpty())
            continue;
        const bool inside = canonical == root || root == QLatin1String("/")
                            || canonical.startsWith(root + QLatin1Char('/'));
        if (inside && root.size() > bestRoot.size()) {
            bestRoot = root;
            best = entry.toUpper();
        }
    }
    if (best.isEmpty())
        return {};
    QString rest = canonical.mid(bestRoot == QLatin1String("/") ? 0 : bestRoot.size());
    rest.replace(QLatin1Char('/'), QLatin1Char('\\'));
    // The drive root itself leaves an empty rest, which becomes "C:\".
    if (!rest.startsWith(QLatin1Char('\\')))
        rest.prepend(QLatin1Char('\\'));
    return best + rest;
}

// ---------------------------------------------------------------- hive

bool RegistryHive::parse(const QByteArray &text, QString *error)
{
    // Clearing first keeps a reparse from mixing with earlier content; fail() clears again, so a
    // failed parse leaves an empty hive.
    m_head.clear();
    m_keys.clear();
    // The file's line end is its first line's: a CR at the end of a later
    // line of an LF file is that line's own text, and stays.
    const qsizetype firstLf = text.indexOf('\n');
    // E.g. "A\r\nB\r\n" is CR LF, while "A\nB\r\n" is LF and B keeps its CR as text.
    m_eol = firstLf > 0 && text.at(firstLf - 1) == '\r' ? QByteArray("\r\n") : QByteArray("\n");
    QByteArrayList lines = text.split('\n');
    // split leaves an empty last element when the text ends with '\n'. Dropping it avoids an extra
    // blank line, since serialize ends every line.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    if (m_eol == "\r\n") {
        for (QByteArray &line : lines)
            if (line.endsWith('\r'))
                line.chop(1);
    }
    const auto fail = [&](int lineNo, const QString &why) {
        *error = QStringLiteral("%1, line %2: %3").arg(fileName).arg(lineNo + 1).arg(why);
        m_head.clear();
        m_keys.clear();
        return false;
    };
    // The first line must be the registry header; it then becomes the first head line.
    if (lines.isEmpty() || lines[0].trimmed() != "WINE REGISTRY Version 2")
        return fail(0, QStringLiteral("not a Wine registry file"));

    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        const QByteArray trimmed = line.trimmed();
        // Each header starts a key. Its raw line is kept as header, so the text after ']' is
        // written back unchanged.
        if (trimmed.startsWith('[')) {
            Key key;
            qsizetype pos = line.indexOf('[') + 1;
            QString name;
            if (!parseEscaped(line, pos, ']', name))
                return fail(i, QStringLiteral("key name without its closing bracket"));
            key.path = canonicalKey(name);
            key.header = line;
            m_keys.append(key);
            continue;
        }
        Entry entry;
        entry.lines.append(line);
        // Before the first key, only blank and comment lines may follow the header line; they go
        // to m_head.
        if (m_keys.isEmpty()) {
            if (i > 0 && !trimmed.isEmpty() && !trimmed.startsWith(';') && !trimmed.startsWith('#'))
                return fail(i, QStringLiteral("text before the first key"));
            m_head.append(line);
            continue;
        }
        // Blank and comment lines inside a key become entries that are not values, so they are
        // written back where they were.
        if (trimmed.isEmpty() || trimmed.startsWith('#') || trimmed.startsWith(';')) {
            m_keys.last().entries.append(entry);
            continue;
        }
        if (!trimmed.startsWith('"') && !trimmed.startsWith('@'))
            return fail(i, QStringLiteral("a line that is neither a key nor a value"));
        // The value's name.
        qsizetype pos = line.indexOf(trimmed[0]) + 1;
        Value &value = entry.value;
        if (trimmed[0] == '"') {
            if (!parseEscaped(line, pos, '"', value.name))
                return fail(i, QStringLiteral("value name without its closing quote"));
        }
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size() || line[pos] != '=')
            return fail(i, QStringLiteral("value without '='"));
        ++pos;
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        QByteArray rest = line.mid(pos);
        // A plain quoted string is REG_SZ; str(n): carries its raw type in hex, e.g.
        // str(2):"%PATH%" is REG_EXPAND_SZ.
        if (rest.startsWith('"') || rest.startsWith("str(")) {
            value.rawType = REG_SZ;
            if (rest.startsWith("str(")) {
                const qsizetype close = rest.indexOf("):");
                bool ok = false;
                // close > 4 requires at least one digit between "str(" and "):"; a missing "):" or
                // an empty type fails.
                value.rawType = close > 4 ? rest.mid(4, close - 4).toUInt(&ok, 16) : 0;
                if (!ok)
                    return fail(i, QStringLiteral("bad string type"));
                // close is an offset within rest, which starts at pos, so pos moves just past
                // "):", where the opening quote must be.
                pos += close + 2;
            }
            if (pos >= line.size() || line[pos] != '"')
                return fail(i, QStringLiteral("string value without its opening quote"));
            ++pos;
            QString text;
            if (!parseEscaped(line, pos, '"', text))
                return fail(i, QStringLiteral("string value without its closing quote"));
            if (!line.mid(pos).trimmed().isEmpty())
                return fail(i, QStringLiteral("text after a string value"));
            // The text is kept as UTF-16 with its terminator.
            value.data = utf16Bytes(text, true);
        } else if (rest.startsWith("dword:")) {
            bool ok = false;
            const QByteArray digits = rest.mid(6).trimmed();
            const quint32 number = digits.toUInt(&ok, 16);
            // More than eight hex digits is refused even when the value fits, e.g.
            // dword:000000001.
            if (!ok || digits.size() > 8)
                return fail(i, QStringLiteral("bad DWORD value"));
            value.rawType = REG_DWORD;
            value.data.resize(4);
            // Stored low byte first: dword:00000102 gives the bytes 02 01 00 00.
            for (int b = 0; b < 4; ++b)
                value.data[b] = char((number >> (8 * b)) & 0xff);
        } else if (rest.startsWith("hex")) {
            value.rawType = REG_BINARY;
            const qsizetype colon = rest.indexOf(':');
            if (colon < 0)
                return fail(i, QStringLiteral("bad binary value"));
            if (rest.startsWith("hex(")) {
                bool ok = false;
                // hex(n): gives the raw type between "hex(" and the ')' just before the colon; a
                // plain "hex:" must have its colon at index 3.
                value.rawType = rest.mid(4, colon - 5).toUInt(&ok, 16);
                if (!ok || rest[colon - 1] != ')')
                    return fail(i, QStringLiteral("bad binary type"));
            } else if (colon != 3) {
                return fail(i, QStringLiteral("bad binary value"));
            }
            QByteArray bytes = rest.mid(colon + 1).trimmed();
            // A trailing backslash continues the byte list on the next line. That line is added to
            // this entry, so serialize writes it back unchanged, and i moves past it.
            while (bytes.endsWith('\\')) {
                bytes.chop(1);
                if (++i >= lines.size())
                    return fail(i - 1, QStringLiteral("binary value cut off at the end of the file"));
                entry.lines.append(lines[i]);
                bytes += lines[i].trimmed();
            }
            for (const QByteArray &part : bytes.split(',')) {
                // An empty list such as "hex:" gives no bytes; an empty part between or after
                // commas otherwise fails as a bad byte.
                if (part.isEmpty() && bytes.isEmpty())
                    break;
                bool ok = false;
                const uint byte = part.trimmed().toUInt(&ok, 16);
                if (!ok || byte > 255)
                    return fail(i, QStringLiteral("bad byte in a binary value"));
                value.data.append(char(byte));
            }
        } else {
            return fail(i, QStringLiteral("value of an unknown kind"));
        }
        value.type = typeOf(value.rawType);
        entry.isValue = true;
        m_keys.last().entries.append(entry);
    }
    // A successful parse leaves the hive loaded and unmodified.
    loaded = true;
    modified = false;
    return true;
}

// Every line, the last included, is followed by m_eol.
QByteArray RegistryHive::serialize() const
{
    QByteArray out;
    for (const QByteArray &line : m_head)
        out += line + m_eol;
    for (const Key &key : m_keys) {
        out += key.header + m_eol;
        for (const Entry &entry : key.entries)
            for (const QByteArray &line : entry.lines)
                out += line + m_eol;
    }
    return out;
}

QByteArrayList RegistryHive::formatValue(const Value &value)
{
    // The default value, which has an empty name, is written as @=; any other value gets an
    // escaped name in quotes.
    QByteArray line = value.name.isEmpty() ? QByteArray("@=") : "\"" + escaped(value.name, "\"\"") + "\"=";
    const QByteArray &data = value.data;
    const bool stringType = value.rawType == REG_SZ || value.rawType == REG_EXPAND_SZ || value.rawType == REG_MULTI_SZ;
    // A string type is written as text only when its data is whole UTF-16 units ending in a zero
    // unit; any other data falls through to the hex form, so no byte is lost.
    if (stringType && data.size() >= 2 && data.size() % 2 == 0 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0) {
        if (value.rawType != REG_SZ)
            line += "str(" + QByteArray::number(value.rawType, 16) + "):";
        line += "\"" + escaped(fromUtf16Bytes(data.left(data.size() - 2)), "\"\"") + "\"";
        return {line};
    }
    // DWORD data of exactly four bytes is written as eight hex digits; any other size goes to
    // hex(4).
    if (value.rawType == REG_DWORD && data.size() == 4) {
        const quint32 number = quint32(uchar(data[0])) | quint32(uchar(data[1])) << 8 | quint32(uchar(data[2])) << 16
                               | quint32(uchar(data[3])) << 24;
        return {line + "dword:" + QByteArray::number(number, 16).rightJustified(8, '0')};
    }
    // The hex list breaks after the comma that takes the line past 76 characters. That line ends
    // with a backslash, and the next one starts with two spaces, which parse joins back.
    line += value.rawType == REG_BINARY ? QByteArray("hex:") : "hex(" + QByteArray::number(value.rawType, 16) + "):";
    QByteArrayList lines;
    int count = int(line.size());
    for (qsizetype i = 0; i < data.size(); ++i) {
        line += QByteArray::number(uchar(data[i]), 16).rightJustified(2, '0');
        count += 2;
        if (i < data.size() - 1) {
            line += ',';
            if (++count > 76) {
                line += '\\';
                lines.append(line);
                line = "  ";
                count = 2;
            }
        }
    }
    lines.append(line);
    return lines;
}

// Paths match without regard to case; the first key with that path wins.
int RegistryHive::findKey(const QString &path) const
{
    for (int i = 0; i < m_keys.size(); ++i)
        if (sameName(m_keys[i].path, path))
            return i;
    return -1;
}

// The empty path is the root, present once the hive has loaded. Any other key exists if it has its
// own header or if some key lies below it, since a parent needs no header of its own.
bool RegistryHive::keyExists(const QString &path) const
{
    if (path.isEmpty())
        return loaded;
    QString rest;
    for (const Key &key : m_keys)
        if (sameName(key.path, path) || below(key.path, path, &rest))
            return true;
    return false;
}

// Children are the first component below path of each key beneath it, so a lone "A\B\C" makes B a
// subkey of A. Each name is listed once, in its first spelling.
QStringList RegistryHive::subKeys(const QString &path) const
{
    QStringList names;
    QString rest;
    for (const Key &key : m_keys) {
        if (!below(key.path, path, &rest))
            continue;
        const QString name = rest.section(QLatin1Char('\\'), 0, 0);
        if (!names.contains(name, Qt::CaseInsensitive))
            names.append(name);
    }
    return names;
}

QList<RegistryHive::Value> RegistryHive::values(const QString &path) const
{
    QList<Value> result;
    const int k = findKey(path);
    if (k >= 0)
        for (const Entry &entry : m_keys[k].entries)
            if (entry.isValue)
                result.append(entry.value);
    return result;
}

const RegistryHive::Value *RegistryHive::value(const QString &path, const QString &name) const
{
    const int k = findKey(path);
    if (k < 0)
        return nullptr;
    for (const Entry &entry : m_keys[k].entries)
        if (entry.isValue && sameName(entry.value.name, name))
            return &entry.value;
    return nullptr;
}

void RegistryHive::createKey(const QString &path)
{
    // Only an exact header counts here, so a key that exists only as a parent of others gets a
    // header of its own.
    if (findKey(path) >= 0)
        return;
    // Wine puts a blank line before every key.
    bool lastBlank = false;
    if (m_keys.isEmpty())
        lastBlank = !m_head.isEmpty() && m_head.last().trimmed().isEmpty();
    else if (!m_keys.last().entries.isEmpty())
        lastBlank = m_keys.last().entries.last().lines.last().trimmed().isEmpty();
    // A blank separator line is added only when the text before the new header does not already
    // end in one.
    if (!lastBlank) {
        if (m_keys.isEmpty())
            m_head.append(QByteArray());
        else
            m_keys.last().entries.append(Entry{{QByteArray()}, false, {}});
    }
    Key key;
    key.path = path;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The header carries the current time in seconds after the bracket, and the key's first entry
    // is a #time line in hex.
    key.header = "[" + escaped(path, "[]") + "] " + QByteArray::number(now);
    // 100 ns steps since 1601, as Wine stamps its keys.
    const quint64 fileTime = (quint64(now) + 11644473600ULL) * 10000000ULL;
    key.entries.append(Entry{{"#time=" + QByteArray::number(fileTime, 16)}, false, {}});
    m_keys.append(key);
    modified = true;
}

void RegistryHive::setValue(const QString &path, const Value &value)
{
    createKey(path);
    Key &key = m_keys[findKey(path)];
    Entry entry;
    entry.isValue = true;
    entry.value = value;
    entry.value.type = typeOf(value.rawType);
    entry.lines = formatValue(entry.value);
    // An existing value of the same name, in any case, is replaced in place and keeps its stored
    // spelling; modified is set only when the formatted lines differ. A new value goes after the
    // key's last non-blank entry, so trailing blank lines stay before the next key.
    int last = -1;
    for (int i = 0; i < key.entries.size(); ++i) {
        Entry &old = key.entries[i];
        if (old.isValue && sameName(old.value.name, value.name)) {
            // Formatted again because the stored name's spelling goes into the line.
            entry.value.name = old.value.name;
            entry.lines = formatValue(entry.value);
            if (old.lines != entry.lines) {
                old = entry;
                modified = true;
            }
            return;
        }
        if (!old.lines.value(0).trimmed().isEmpty())
            last = i;
    }
    key.entries.insert(last + 1, entry);
    modified = true;
}

bool RegistryHive::deleteValue(const QString &path, const QString &name)
{
    const int k = findKey(path);
    if (k < 0)
        return false;
    auto &entries = m_keys[k].entries;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries[i].isValue && sameName(entries[i].value.name, name)) {
            entries.removeAt(i);
            modified = true;
            return true;
        }
    }
    return false;
}

bool RegistryHive::deleteKey(const QString &path)
{
    if (path.isEmpty())
        return false;
    QString rest;
    const qsizetype before = m_keys.size();
    // Removes the key and every key below it; an empty path, which is the root, was refused above.
    m_keys.removeIf([&](const Key &key) { return sameName(key.path, path) || below(key.path, path, &rest); });
    if (m_keys.size() == before)
        return false;
    modified = true;
    return true;
}

// ---------------------------------------------------------------- registry

Registry::Registry(WinePrefix prefix) : m_prefix(std::move(prefix)) {}

Registry::~Registry() = default;

void Registry::setRootKey(RegRoot root)
{
    // Changing the root closes the open key, because a path in one hive has no meaning in the
    // other.
    if (root == m_root)
        return;
    m_root = root;
    closeKey();
}

RegistryHive *Registry::hive(RegRoot root)
{
    // Loads a root's hive on first use and caches it. A missing or failed hive leaves loaded
    // false, so the next call tries again. A missing file gives null with no error; a read or
    // parse failure gives null with m_lastError set.
    std::unique_ptr<RegistryHive> &slot = root == RegRoot::CurrentUser ? m_user : m_machine;
    if (slot && slot->loaded)
        return slot.get();
    if (!slot)
        slot = std::make_unique<RegistryHive>();
    slot->fileName = root == RegRoot::CurrentUser ? m_prefix.userRegistryFile() : m_prefix.systemRegistryFile();
    // What failed at an earlier read says nothing about this one.
    m_lastError.clear();
    QByteArray text;
    QString error;
    const ReadStatus status = readWholeFile(slot->fileName, &text, &error);
    if (status == ReadStatus::Missing)
        return nullptr;
    if (status == ReadStatus::Failed) {
        m_lastError = QStringLiteral("%1 cannot be read: %2.").arg(slot->fileName, error);
        return nullptr;
    }
    if (!slot->parse(text, &error)) {
        m_lastError = error;
        return nullptr;
    }
    // original is the text that flush compares the disk against and writes into the backup.
    slot->original = text;
    return slot.get();
}

QString Registry::resolve(const QString &key) const
{
    // A leading backslash makes the key absolute; otherwise it is relative to the open key. E.g.
    // with "Software\A" open, "B" resolves to "Software\A\B" and "\B" to "B".
    if (key.startsWith(QLatin1Char('\\')) || m_current.isEmpty())
        return canonicalKey(key);
    return canonicalKey(m_current + QLatin1Char('\\') + key);
}

bool Registry::openKey(const QString &key, bool canCreate)
{
    RegistryHive *h = currentHive();
    if (!h)
        return false;
    const QString path = resolve(key);
    // A key that exists only as a parent of others can be opened. With canCreate, a missing key is
    // created in memory only, which marks the hive modified.
    if (!h->keyExists(path)) {
        if (!canCreate)
            return false;
        h->createKey(path);
    }
    m_current = path;
    m_open = true;
    return true;
}

void Registry::closeKey()
{
    m_current.clear();
    m_open = false;
}

bool Registry::keyExists(const QString &key)
{
    RegistryHive *h = currentHive();
    return h && h->keyExists(resolve(key));
}

bool Registry::deleteKey(const QString &key)
{
    RegistryHive *h = currentHive();
    return h && h->deleteKey(resolve(key));
}

QStringList Registry::getKeyNames()
{
    RegistryHive *h = currentHive();
    // With no key open, m_current is empty, which subKeys takes as the root, so the top-level keys
    // are listed.
    return h ? h->subKeys(m_current) : QStringList();
}

QStringList Registry::getValueNames()
{
    QStringList names;
    if (RegistryHive *h = currentHive())
        for (const RegistryHive::Value &value : h->values(m_current))
            names.append(value.name);
    return names;
}

bool Registry::hasSubKeys()
{
    return !getKeyNames().isEmpty();
}

bool Registry::valueExists(const QString &name)
{
    RegistryHive *h = currentHive();
    return h && h->value(m_current, name);
}

RegDataType Registry::getDataType(const QString &name)
{
    RegistryHive *h = currentHive();
    const RegistryHive::Value *value = h ? h->value(m_current, name) : nullptr;
    return value ? value->type : RegDataType::None;
}

int Registry::getDataSize(const QString &name)
{
    RegistryHive *h = currentHive();
    const RegistryHive::Value *value = h ? h->value(m_current, name) : nullptr;
    return value ? int(value->data.size()) : -1;
}

QByteArray Registry::readRaw(const QString &name, RegDataType *type)
{
    RegistryHive *h = currentHive();
    const RegistryHive::Value *value = h ? h->value(m_current, name) : nullptr;
    if (type)
        *type = value ? value->type : RegDataType::None;
    return value ? value->data : QByteArray();
}

QString Registry::readString(const QString &name)
{
    RegDataType type;
    const QByteArray data = readRaw(name, &type);
    // A missing value or hive reads as empty, while a value of another type throws.
    if (type == RegDataType::None)
        return {};
    if (type != RegDataType::String && type != RegDataType::ExpandString)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    QString text = fromUtf16Bytes(data);
    const qsizetype zero = text.indexOf(QChar(0));
    // The text ends at the first zero character, so the terminator and anything after it are
    // dropped.
    return zero >= 0 ? text.left(zero) : text;
}

int Registry::readInteger(const QString &name)
{
    RegDataType type;
    const QByteArray data = readRaw(name, &type);
    // Unlike readString, a missing value throws too, because its type None is not DWord.
    if (type != RegDataType::DWord || data.size() != 4)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    return int(quint32(uchar(data[0])) | quint32(uchar(data[1])) << 8 | quint32(uchar(data[2])) << 16
               | quint32(uchar(data[3])) << 24);
}

QByteArray Registry::readBinaryData(const QString &name)
{
    RegDataType type;
    const QByteArray data = readRaw(name, &type);
    if (type != RegDataType::Binary)
        throw ERegistryException(QStringLiteral("Invalid data type for '%1'").arg(name));
    return data;
}

RegistryHive &Registry::writableHive()
{
    RegistryHive *h = currentHive();
    // Writes need a loaded hive and an open key; the exception carries the load error when there
    // was one.
    if (!h || !m_open)
        throw ERegistryException(m_lastError.isEmpty() ? QStringLiteral("Failed to set data: no key is open")
                                                       : m_lastError);
    return *h;
}

void Registry::writeString(const QString &name, const QString &value)
{
    writableHive().setValue(m_current, {name, RegDataType::String, REG_SZ, utf16Bytes(value, true)});
}

void Registry::writeExpandString(const QString &name, const QString &value)
{
    writableHive().setValue(m_current, {name, RegDataType::ExpandString, REG_EXPAND_SZ, utf16Bytes(value, true)});
}

void Registry::writeInteger(const QString &name, int value)
{
    QByteArray data(4, '\0');
    for (int b = 0; b < 4; ++b)
        data[b] = char((quint32(value) >> (8 * b)) & 0xff);
    writableHive().setValue(m_current, {name, RegDataType::DWord, REG_DWORD, data});
}

void Registry::writeBinaryData(const QString &name, const QByteArray &data)
{
    writableHive().setValue(m_current, {name, RegDataType::Binary, REG_BINARY, data});
}

bool Registry::deleteValue(const QString &name)
{
    RegistryHive *h = currentHive();
    // Returns false rather than throwing when no key is open.
    return h && m_open && h->deleteValue(m_current, name);
}

bool Registry::isModified() const
{
    return (m_user && m_user->modified) || (m_machine && m_machine->modified);
}

bool Registry::flush()
{
    // m_backups lists only the backups of this flush; files from an earlier flush stay on disk but
    // are no longer tracked.
    m_backups.clear();
    // The user hive is written before the machine hive. A later failure can therefore leave the
    // user hive already written, with its backup listed in m_backups.
    for (RegistryHive *h : {m_user.get(), m_machine.get()}) {
        if (!h || !h->modified)
            continue;
        if (m_prefix.serverRunning()) {
            m_lastError = QStringLiteral("Wine is running for %1 (a Windows program, or Wine's server for a few seconds "
                                         "after the last one ended), so its registry cannot be changed now. Close the "
                                         "Windows programs and %2.")
                              .arg(m_prefix.path(), m_retryAdvice);
            return false;
        }
        QByteArray onDisk;
        QString error;
        // The file must still hold exactly the parsed text, so another writer's change is never
        // overwritten. A missing or unreadable file also stops the write.
        if (readWholeFile(h->fileName, &onDisk, &error) != ReadStatus::Ok || onDisk != h->original) {
            m_lastError = QStringLiteral("%1 changed since it was read; nothing was written.").arg(h->fileName);
            return false;
        }
        const QString backup = h->fileName + QLatin1String(BackupSuffix);
        const QByteArray text = h->serialize();
        // The old text goes to the backup before the hive file is replaced, and the backup is
        // listed only after both writes succeed.
        if (!writeFileAtomically(backup, h->original, &error) || !writeFileAtomically(h->fileName, text, &error)) {
            m_lastError = QStringLiteral("%1: %2").arg(h->fileName, error);
            return false;
        }
        m_backups.append(backup);
        // The new text becomes the reference for a later flush in this session.
        h->original = text;
        h->modified = false;
    }
    return true;
}

void Registry::discardChanges()
{
    // Both hives are dropped with any unsaved edits, so the next access parses the files afresh.
    m_user.reset();
    m_machine.reset();
}

void Registry::dropBackups()
{
    // Deletes the backups of the last flush; restoreBackups then has nothing left to restore.
    for (const QString &backup : std::as_const(m_backups))
        QFile::remove(backup);
    m_backups.clear();
}

bool Registry::restoreBackups()
{
    bool ok = true;
    for (const QString &backup : std::as_const(m_backups)) {
        // sizeof counts the terminating zero, hence the -1 when stripping the suffix.
        const QString file = backup.chopped(int(sizeof(BackupSuffix)) - 1);
        if (::rename(QFile::encodeName(backup).constData(), QFile::encodeName(file).constData()) != 0) {
            m_lastError = QStringLiteral("%1 could not be restored from %2").arg(file, backup);
            ok = false;
        }
    }
    m_backups.clear();
    // The cached hives are dropped, so the next access reads the restored files.
    discardChanges();
    return ok;
}

} // namespace kv
