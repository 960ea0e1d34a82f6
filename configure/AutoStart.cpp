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

TAutoStartCommand AutoStartClientCommand()
{
    // The client started at login gets the program folder this one has.
    const bool ownFolder = qEnvironmentVariableIsEmpty("KESTRELVANE_HOME");
    return {AutoStartClientProgram(), ownFolder ? QString() : kv::programFolder()};
}

bool IsClientAutoStart(const TAutoStartCommand &found)
{
    // Earlier entries passed no program folder on, and some named the
    // client in the program folder.
    return !found.Program.isEmpty()
           && (found.Program == AutoStartClientProgram() || found.Program == kv::programFile(QString(kv::files::ClientProgram)));
}

namespace {

// One argument of Exec=, in the desktop's quotes: " ` $ \ escaped with a
// backslash, '%' written as "%%".
QString quoteArgument(const QString &argument)
{
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    return quoted + QLatin1Char('"');
}

// A command line as a string value: its escapes.
QString escapeString(const QString &command)
{
    QString value;
    for (const QChar c : command) {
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

const QString HomeAssignment = QStringLiteral("KESTRELVANE_HOME=");

// The arguments of an Exec= value as the desktop splits them; empty when a
// quote is never closed (not a command the desktop would run).
QStringList execArguments(const QString &value)
{
    const QString command = unescapeString(value);
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    QStringList arguments;
    qsizetype i = 0;
    while (true) {
        while (i < command.size() && blank(command.at(i)))
            ++i;
        if (i >= command.size())
            return arguments;
        QString argument;
        if (command.at(i) == QLatin1Char('"')) {
            for (++i; i < command.size() && command.at(i) != QLatin1Char('"'); ++i) {
                const QChar c = command.at(i);
                if (c == QLatin1Char('\\') && i + 1 < command.size()
                    && QStringLiteral("\"`$\\").contains(command.at(i + 1)))
                    argument += command.at(++i);
                else
                    argument += c;
            }
            if (i >= command.size())
                return {};
            ++i;
        } else {
            for (; i < command.size() && !blank(command.at(i)); ++i)
                argument += command.at(i);
        }
        arguments.append(argument.replace(QLatin1String("%%"), QLatin1String("%")));
    }
}

} // namespace

QString AutoStartExecValue(const TAutoStartCommand &command)
{
    // env passes the program folder on: the desktop sets no variables of
    // an entry's own.
    QString line = quoteArgument(command.Program);
    if (!command.Home.isEmpty())
        line = QStringLiteral("env ") + quoteArgument(HomeAssignment + command.Home) + QLatin1Char(' ') + line;
    return escapeString(line);
}

QString AutoStartExecValue(const QString &program)
{
    return AutoStartExecValue(TAutoStartCommand{program, {}});
}

TAutoStartCommand ExecValueCommand(const QString &value)
{
    QStringList arguments = execArguments(value);
    TAutoStartCommand command;
    if (!arguments.isEmpty() && (arguments.first() == QLatin1String("env") || arguments.first().endsWith(QLatin1String("/env")))) {
        arguments.removeFirst();
        // The variables up to the program; the last of each name counts.
        while (!arguments.isEmpty() && arguments.first().contains(QLatin1Char('='))
               && !arguments.first().startsWith(QLatin1Char('='))) {
            const QString assignment = arguments.takeFirst();
            if (assignment.startsWith(HomeAssignment))
                command.Home = assignment.mid(HomeAssignment.size());
        }
    }
    command.Program = arguments.value(0);
    if (command.Program.isEmpty())
        command.Home.clear();
    return command;
}

QString ExecValueProgram(const QString &value)
{
    return ExecValueCommand(value).Program;
}

TAutoStartCommand ReadAutoStartCommand()
{
    QByteArray text;
    if (kv::readWholeFile(AutoStartEntryPath(), &text) != kv::ReadStatus::Ok)
        return {};
    const QHash<QString, QString> keys = entryKeys(text);
    if (keys.value(QStringLiteral("Hidden")) == QLatin1String("true"))
        return {};
    return ExecValueCommand(keys.value(QStringLiteral("Exec")));
}

QString ReadAutoStartProgram()
{
    return ReadAutoStartCommand().Program;
}

void WriteAutoStartEntry(const TAutoStartCommand &command)
{
    const QString &program = command.Program;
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
                             "Exec=" + AutoStartExecValue(command).toUtf8() + "\n"
                             "Terminal=false\n";
    if (error.isEmpty() && kv::writeFileAtomically(path, entry, &error))
        return;
    throw kv::Exception(QStringLiteral("Kestrelvane could not be set to start when you log in: %1 (%2)").arg(path, error));
}

void WriteAutoStartEntry(const QString &program)
{
    WriteAutoStartEntry(TAutoStartCommand{program, {}});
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

TAutoStartChange AutoStartChange(bool changed, bool checked, const TAutoStartCommand &found, const TAutoStartCommand &command)
{
    if (!changed)
        return TAutoStartChange::None;
    if (!found.isEmpty()) {
        if (!checked)
            return TAutoStartChange::Delete;
        // The path is compared exactly: file names differ in letter case.
        return found != command ? TAutoStartChange::Write : TAutoStartChange::None;
    }
    return checked ? TAutoStartChange::Write : TAutoStartChange::None;
}
