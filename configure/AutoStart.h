#pragma once
// The client's start at login: the user's autostart entry of the desktop,
// "Kestrelvane.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart
// by default), whose Exec= names the client by its absolute path. There is no
// entry for all users, so nothing here needs root.

#include <QString>

// The entry's file.
QString AutoStartEntryPath();

// The program that the entry starts: the first argument of its Exec=, as the
// desktop unquotes it. Empty when there is no entry, when it cannot be read,
// or when it is marked Hidden=true (the desktop then treats it as deleted).
QString ReadAutoStartProgram();

// Writes the entry that starts the program, replacing any entry of that
// name; removes it. Both raise kv::Exception with the reason on failure; a
// program whose path holds '%' is refused so (the desktop would not start
// it), and the entry that was there stays.
void WriteAutoStartEntry(const QString &program);
void DeleteAutoStartEntry();

// The client as the other programs start it, as the entry names it.
QString AutoStartClientProgram();

// An Exec= value that starts exactly this program, and the program named by
// such a value: the desktop's quoting, '%' written as "%%", and the escapes
// of a string value.
QString AutoStartExecValue(const QString &program);
QString ExecValueProgram(const QString &value);

// What the close of the main window does with the entry: the box's change
// mark, whether it is checked, the program found at activation and the
// client of this program folder.
enum class TAutoStartChange { None, Write, Delete };
TAutoStartChange AutoStartChange(bool changed, bool checked, const QString &found, const QString &program);
