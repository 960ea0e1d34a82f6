#pragma once
// The client's start at login: the user's autostart entry of the desktop,
// "Kestrelvane.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart
// by default), whose Exec= names the client by its absolute path, through
// env with KESTRELVANE_HOME when that names the program folder. There is no
// entry for all users, so nothing here needs root.

#include <QString>

// What the entry starts: the client, and the program folder it passes on as
// KESTRELVANE_HOME (empty: none).
struct TAutoStartCommand
{
    QString Program;
    QString Home;
    bool isEmpty() const { return Program.isEmpty(); }
    friend bool operator==(const TAutoStartCommand &, const TAutoStartCommand &) = default;
};

// The entry's file.
QString AutoStartEntryPath();

// What the entry starts: the first argument of its Exec= as the desktop
// unquotes it, or the program after env and its variables. Empty when there
// is no entry, when it cannot be read, or when it is marked Hidden=true (the
// desktop then treats it as deleted).
TAutoStartCommand ReadAutoStartCommand();
QString ReadAutoStartProgram();

// Writes the entry that starts the command (a program alone: no program
// folder passed on), replacing any entry of that name; removes it. Both
// raise kv::Exception with the reason on failure; a program whose path holds
// '%' is refused so (the desktop would not start it), and the entry that
// was there stays.
void WriteAutoStartEntry(const TAutoStartCommand &command);
void WriteAutoStartEntry(const QString &program);
void DeleteAutoStartEntry();

// The client as the other programs start it, beside this program, as the
// entry names it; with this program's folder when KESTRELVANE_HOME is set.
QString AutoStartClientProgram();
TAutoStartCommand AutoStartClientCommand();
// Whether a found entry starts this client, whatever folder it passes on.
bool IsClientAutoStart(const TAutoStartCommand &found);

// An Exec= value that starts exactly this command, and the command of such a
// value: the desktop's quoting, '%' written as "%%", and the escapes of a
// string value.
QString AutoStartExecValue(const TAutoStartCommand &command);
QString AutoStartExecValue(const QString &program);
TAutoStartCommand ExecValueCommand(const QString &value);
QString ExecValueProgram(const QString &value);

// What the close of the main window does with the entry: the box's change
// mark, whether it is checked, the command found at activation and the
// client's command.
enum class TAutoStartChange { None, Write, Delete };
TAutoStartChange AutoStartChange(bool changed, bool checked, const TAutoStartCommand &found, const TAutoStartCommand &command);
