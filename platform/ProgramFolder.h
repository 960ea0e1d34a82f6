#pragma once
// The program folder holds every file of the product. It is the folder of
// the running executable, or the folder that KESTRELVANE_HOME names, so that
// tests and the run script can point a program at a folder of their own.

#include <QString>

namespace kv {

QString programFolder();
// Full path of a file in the program folder.
QString programFile(const QString &fileName);
// Full path of one of the product's programs. A name ending in ".exe" (as
// stored files and manifests spell them) is taken without that ending. The
// program folder is searched first, then the running executable's folder.
QString programExecutable(const QString &name);
// Folder for the cross-process flags and the client's quit channel: one per
// user, not readable by others.
QString runtimeFolder();

} // namespace kv
