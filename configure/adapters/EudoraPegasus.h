#pragma once
// Eudora and Pegasus Mail keep their account settings in text files: Eudora
// in an INI file that its command line in the registry names, one section
// per personality; Pegasus in PMAIL.ini under its base folder, which names
// an SMTP and a POP3 definition file with "Host" and "Port" lines. These
// handlers list their accounts and connect one to the local proxy
// (install), restore it (uninstall) or test it (verify).
//
// Every change is planned in memory first and then written file by file
// atomically, with the original kept beside each: an account's files change
// all together or not at all. A file that is missing where the program's
// settings say it is, damaged, or not as expected is refused with
// EMailProgramRefused and nothing is written.

#include "MailPrograms.h"
#include "MailProgramFile.h"

#include <QString>

class TEudoraPegasusAdapters
{
public:
    explicit TEudoraPegasusAdapters(TAdapterHost &host) : m_host(host) {}

    // Eudora's INI path as its command line gives it (a Windows path);
    // empty when not found.
    void GetEudoraIniPath(QString &Path);
    bool FindEudoraAccounts(int RowIndex);
    bool ApplyEudora(rAccountVars &Account, int Mode);

    bool FindPegasusAccounts(int RowIndex);
    bool ApplyPegasus(rAccountVars &Account, int Mode);
    // Rewrites or checks the Host and Port lines of one loaded definition
    // file; false when it has no lines, or a verify finds it changed.
    bool EditPegasusDefinition(TMailProgramText &File, bool IsSMTP, rAccountVars &Account, int Mode);

private:
    // The Linux path of Eudora's INI; empty when there is none.
    QString EudoraIniFile();

    TAdapterHost &m_host;
};
