#pragma once
// Starting the product's other programs and watching them: no window needed.

#include <QString>
#include <QStringList>

namespace kv {

enum class ShowMode { Normal, Hidden };

// Starts a program of the product (name as stored, ".exe" optional) detached,
// in the given working folder. The started program learns the show mode from
// its environment (startShowMode()). Returns whether it started.
bool startProgram(const QString &name, const QStringList &arguments, const QString &workingFolder,
                  ShowMode mode = ShowMode::Normal, qint64 *pid = nullptr);
// How this program was asked to show its main window.
ShowMode startShowMode();
// Whether a process still runs: present and not a zombie (one that has
// ended but whose parent has not yet collected it).
bool processRuns(qint64 pid);

} // namespace kv
