#pragma once
// The settings files of the mail programs that keep them in files (Eudora's
// INI, Pegasus' definition files, Netscape's prefs.js), as the adapters read
// and change them. A file is taken only from inside the Wine prefix or the
// user's home, after its path was made canonical, and only when it is a
// regular file of this user: a mail program's settings cannot point an edit
// anywhere else. A change replaces the whole file in one atomic rename, with
// the file as it was kept beside it ("<file>.kvbackup"), and is read back
// before it counts as done. Each file written is recorded in the current
// kv::ChangedFiles, which puts it back when the apply fails and removes the
// copy once the change is verified.

#include "Exceptions.h"
#include "Registry.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>
#include <QString>

// A mail program's setting that the adapter must not or cannot change; the
// message tells the user why. Nothing was written.
KV_DECLARE_EXCEPTION(EMailProgramRefused, kv::Exception)

// Raises EMailProgramRefused when the record an install planned names the
// proxy as an original server (the account already points at it): its real
// servers would be lost for good.
struct rAccountVars;
void RefuseProxyAsOriginal(const rAccountVars &Planned);

// The Linux path of an existing settings file named by a Windows path of a
// mail program ("C:\Mail\eudora.ini"), through the prefix's drives, letter
// case aside where the exact name does not exist. Empty when there is no such
// file. Raises EMailProgramRefused for a path that climbs with "..", or a
// file that is not a regular file of this user inside the prefix or home.
QString ResolveMailProgramFile(const kv::WinePrefix &prefix, const QString &windowsPath);

// The same checks for a Linux path; empty when there is no such file.
QString CheckMailProgramFile(const kv::WinePrefix &prefix, const QString &linuxPath);

// The lines of one settings file, each with its own line end.
class TMailProgramText
{
public:
    // Raises EMailProgramRefused when the file cannot be read or is no text
    // file (character 0 in it, or larger than a settings file can be).
    void Load(const QString &path);

    const QString &Path() const { return m_path; }
    QByteArrayList Lines;
    QByteArrayList Ends; // "\r\n", "\n", "\r", or empty for an unended last line

    // Every line ends with CR LF when written.
    void UseCRLF();
    QByteArray Text() const;
    bool Changed() const { return Text() != m_original; }

    // Writes every changed file of the list, or none: a file that cannot be
    // written (or does not read back as written, or changed on disk since it
    // was read) puts back those already written and raises
    // EMailProgramRefused.
    static void SaveAll(const QList<TMailProgramText *> &files);

private:
    QString m_path;
    QByteArray m_original;
};
