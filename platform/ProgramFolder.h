#pragma once
// The program folder holds the product's data: settings, lists, caches and
// logs. It is the folder of the running executable, or the folder that
// KESTRELVANE_HOME names, so that tests and the run script can point a
// program at a folder of their own. The programs themselves are found beside
// the running executable, wherever the data is.

#include <QString>

namespace kv {

QString programFolder();
// Full path of a file in the program folder.
QString programFile(const QString &fileName);
// The folder of the product's programs: the running executable's.
QString programsFolder();
// Full path of one of the product's programs, beside the running one. A name
// ending in ".exe" (as stored files and manifests spell them) is taken
// without that ending.
QString programExecutable(const QString &name);
// Folder for the cross-process flags and the client's quit channel: one per
// user, not readable by others.
QString runtimeFolder();

} // namespace kv
