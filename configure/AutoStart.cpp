#include "AutoStart.h"

#include "Exceptions.h"
#include "FileNames.h"
#include "Files.h"
#include "ProgramFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

namespace {

const QLatin1StringView EntryName{"Kestrelvane.desktop"};
const QLatin1StringView EntryGroup{"[Desktop Entry]"};

QString autoStartFolder()
{
    // A relative XDG_CONFIG_HOME is to be ignored, as the base directory
    // rules say.
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config))
        config = QDir::homePath() + QLatin1String("/.config");
    return config + QLatin1String("/autostart");
}

// The escapes of a string value: \s \n \t \r \\. Any other backslash is
// left for the Exec quoting to read.
QString unescapeString(const QString &value)
{
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(i + 1);
        switch (next.unicode()) {
        case 's': out += QLatin1Char(' '); break;
        case 'n': out += QLatin1Char('\n'); break;
        case 't': out += QLatin1Char('\t'); break;
        case 'r': out += QLatin1Char('\r'); break;
        case '\\': out += QLatin1Char('\\'); break;
        default: out += c; out += next; break;
        }
        ++i;
    }
    return out;
}

// The keys of the entry's main group.
QHash<QString, QString> entryKeys(const QByteArray &text)
{
    QHash<QString, QString> keys;
    bool inGroup = false;
    for (const QByteArray &raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inGroup = line == EntryGroup;
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (inGroup && equals > 0 && !keys.contains(line.left(equals).trimmed()))
            keys.insert(line.left(equals).trimmed(), line.mid(equals + 1).trimmed());
    }
    return keys;
}

} // namespace

QString AutoStartEntryPath()
{
    return autoStartFolder() + QLatin1Char('/') + EntryName;
}

QString AutoStartClientProgram()
{
    return kv::programExecutable(QString(kv::files::ClientProgram));
}

QString AutoStartExecValue(const QString &program)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : program) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    QString value;
    for (const QChar c : std::as_const(quoted)) {
        switch (c.unicode()) {
        case '\\': value += QLatin1String("\\\\"); break;
        case '\n': value += QLatin1String("\\n"); break;
        case '\t': value += QLatin1String("\\t"); break;
        case '\r': value += QLatin1String("\\r"); break;
        default: value += c; break;
        }
    }
    return value;
}

QString ExecValueProgram(const QString &value)
{
    const QString command = unescapeString(value);
    qsizetype i = 0;
    while (i < command.size() && (command.at(i) == QLatin1Char(' ') || command.at(i) == QLatin1Char('\t')))
        ++i;
    QString program;
    if (i < command.size() && command.at(i) == QLatin1Char('"')) {
        for (++i; i < command.size() && command.at(i) != QLatin1Char('"'); ++i) {
            const QChar c = command.at(i);
            if (c == QLatin1Char('\\') && i + 1 < command.size()
                && QStringLiteral("\"`$\\").contains(command.at(i + 1)))
                program += command.at(++i);
            else
                program += c;
        }
        if (i >= command.size())
            return {}; // no closing quote: not a command the desktop would run
    } else {
        for (; i < command.size() && command.at(i) != QLatin1Char(' ') && command.at(i) != QLatin1Char('\t'); ++i)
            program += command.at(i);
    }
    return program.replace(QLatin1String("%%"), QLatin1String("%"));
}

QString ReadAutoStartProgram()
{
    QByteArray text;
    if (kv::readWholeFile(AutoStartEntryPath(), &text) != kv::ReadStatus::Ok)
        return {};
    const QHash<QString, QString> keys = entryKeys(text);
    if (keys.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return {};
    return ExecValueProgram(keys.value(QStringLiteral("Exec")));
}

void WriteAutoStartEntry(const QString &program)
{
    // GLib looks for the program of Exec= before it turns "%%" into '%', so
    // the desktop would never start one whose path holds '%'.
    if (program.contains(QLatin1Char('%')))
        throw kv::Exception(QStringLiteral("Kestrelvane cannot start when you log in from a folder whose path holds '%' "
                                           "(%1): the desktop does not start such a program. Move Kestrelvane to a "
                                           "folder without '%' in its path, then switch this on again.")
                                .arg(QFileInfo(program).path()));
    const QString path = AutoStartEntryPath();
    QString error;
    if (!kv::makeFolders(QFileInfo(path).path()))
        error = QStringLiteral("the folder cannot be made");
    const QByteArray entry = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Kestrelvane\n"
                             "Comment=Keeps spam out of your mail program\n"
                             "Exec=" + AutoStartExecValue(program).toUtf8() + "\n"
                             "Terminal=false\n";
    if (error.isEmpty() && kv::writeFileAtomically(path, entry, &error))
        return;
    throw kv::Exception(QStringLiteral("Kestrelvane could not be set to start when you log in: %1 (%2)").arg(path, error));
}

void DeleteAutoStartEntry()
{
    const QString path = AutoStartEntryPath();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return;
    QFile file(path);
    if ((!info.isDir() || info.isSymLink()) && file.remove())
        return;
    throw kv::Exception(QStringLiteral("Kestrelvane's start when you log in could not be removed: %1 (%2)")
                            .arg(path, file.errorString()));
}

TAutoStartChange AutoStartChange(bool changed, bool checked, const QString &found, const QString &program)
{
    if (!changed)
        return TAutoStartChange::None;
    if (!found.isEmpty()) {
        if (!checked)
            return TAutoStartChange::Delete;
        // The path is compared exactly: file names differ in letter case.
        return found != program ? TAutoStartChange::Write : TAutoStartChange::None;
    }
    return checked ? TAutoStartChange::Write : TAutoStartChange::None;
}
