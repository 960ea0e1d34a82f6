#pragma once
// Netscape 4 ("Messenger") and Netscape 6/7 keep their account settings in
// a per-user prefs.js of user_pref lines; the registry says which users or
// versions exist and where the file lies. These handlers list the accounts,
// and connect one to the local proxy (install), restore it (uninstall) or
// test it (verify) by walking the file's lines.
//
// A walk changes lines in memory only; the file is written once at its end,
// atomically with the original kept beside it, so a walk that is refused
// leaves it as it was. Netscape 6/7 numbers its mail servers: server 1 is
// the main account and owns the one outgoing server all of them share. Its
// servers' SSL/TLS choices become the accounts' security and are turned off
// while connected, as the local ports are plain text.

#include "MailPrograms.h"
#include "MailProgramFile.h"

#include <QByteArrayList>
#include <QString>

class TNetscapeAdapters
{
public:
    explicit TNetscapeAdapters(TAdapterHost &host) : m_host(host) {}

    bool FindNetscape4Accounts(int RowIndex);
    // A Windows path; empty when the program's key is missing.
    QString GetNetscape4PrefsPath(rAccountVars Account);
    bool EditNetscape4Prefs(const QString &Path, rAccountVars &Account, int Mode);

    bool FindNetscape7Accounts(int RowIndex);
    void FindNetscape72Accounts(int RowIndex);
    // A Linux path; empty when there is none.
    QString GetNetscape7PrefsPath(rAccountVars Account);
    // The server of the account ("1" for the main account); empty when the
    // file names no server so.
    static QByteArray GetNetscape7ServerNumber(const QByteArrayList &Lines, const QString &AccountName);
    // The record of the program's "(Main)" account in WFAccounts.ini; an
    // empty one when there is none.
    rAccountVars GetMainAccountVars(rAccountVars Account);
    bool EditNetscape7Prefs(const QString &Path, rAccountVars &Account, int Mode);

    bool ApplyNetscape4(rAccountVars &Account, int Mode);
    bool ApplyNetscape7(rAccountVars &Account, int Mode);

private:
    TAdapterHost &m_host;
};
