#pragma once
// Helpers of the shared unit that only Configure and its mail-program
// adapters use.

#include <QByteArrayList>
#include <QString>
#include <QStringList>

// The index of the first string that CompareLeading matches with the text
// (one begins with the other, letter case aside); -1 when none does.
int IndexOfPrefix(const QStringList &list, const QString &text);
int IndexOfPrefix(const QByteArrayList &list, const QByteArray &text);
bool FindPrefix(const QStringList &list, const QString &text, int &index);
bool FindPrefix(const QByteArrayList &list, const QByteArray &text, int &index);

// The full path of the first file of that name (letter case aside) in the
// folder's tree, depth first, in the order the file system lists entries;
// empty when there is none. Entries whose name begins with '.' are not
// entered, nor are symbolic links to folders (a Wine prefix links to "/").
QString FindFileInTree(const QString &folder, const QString &fileName);

// Deletes every file and folder that the mask ("folder/*.ini", wildcards '*'
// and '?' in the last part only) names, without asking. True when something
// matched and everything that matched was deleted.
bool DeleteFiles(const QString &mask);

// The name of the logged-on user, which Wine also gives its programs;
// empty when it cannot be had or needs 64 bytes or more.
QString GetWindowsUserName();
