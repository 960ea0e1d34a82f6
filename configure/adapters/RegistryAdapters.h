#pragma once
// Outlook Express, Outlook 9x, Outlook 2000 and XP Outlook keep each mail
// account as one registry key of the current user, with its name, address,
// servers and ports as values. These handlers list those accounts and
// connect one to the local proxy (install), restore it (uninstall) or test
// that it still points at the proxy (verify). A server's "requires a secure
// connection" value becomes the account's security and is turned off, as the
// local port is plain text; the uninstall turns it on again.
//
// Each handler changes every value it has to or none: the values are read
// and checked first, then written. An account whose settings cannot be
// connected safely (it already points at LOCALHOST, or keeps a server in a
// binary value too short for "LOCALHOST") is refused with
// EMailProgramRefused, which tells the user why.

#include "MailPrograms.h"

#include <QList>
#include <QString>
#include <QVariant>

class TRegistryAdapters
{
public:
    explicit TRegistryAdapters(TAdapterHost &host) : m_host(host) {}

    static const QString OutlookExpressAccounts;
    static const QString Outlook2000Accounts;
    static const QString OfficeKey;
    static const QString ProfilesKey;
    static const QString ProfileAccountsKey;

    bool AddRegistryAccounts(int RowIndex, const QString &Prefix, const QString &KeyPath);
    QString FindRegistryAccountKey(const QString &KeyPath, const QString &Name);
    QString FindProfileAccountKey(rAccountVars Account);

    bool FindOutlookExpressAccounts(int RowIndex);
    bool FindOutlook9xAccounts(int RowIndex);
    bool FindOutlook2000Accounts(int RowIndex);
    bool FindOutlookXPAccounts(int RowIndex);

    // On the registry's current key.
    bool InstallRegistryAccount(rAccountVars &Account);
    bool UninstallRegistryAccount(rAccountVars &Account);
    bool VerifyRegistryAccount(rAccountVars &Account);

    bool ApplyToNamedRegistryAccount(const QString &KeyPath, rAccountVars &Account, int Mode);
    bool ApplyToRegistryKey(const QString &KeyPath, rAccountVars &Account, int Mode);
    bool ApplyOutlook9x(rAccountVars &Account, int Mode);
    bool ApplyOutlookXP(rAccountVars &Account, int Mode);

private:
    struct Write
    {
        QString name;
        QVariant value;
        int mode;
    };
    // What an install or uninstall will write into one account key, and the
    // record as it will be afterwards.
    struct Plan
    {
        QString key;
        QList<Write> writes;
        rAccountVars account;
    };

    Plan PlanInstall(const rAccountVars &Account);
    Plan PlanUninstall(const rAccountVars &Account);
    bool Verify(rAccountVars &Account);
    // Whether the current key's servers still lead to the proxy.
    bool UsesProxy();
    // Plans, verifies, or applies the mode on the current key; raises for a
    // refusal, gives false for any other error.
    bool ApplyOnCurrentKey(rAccountVars &Account, int Mode);
    void Commit(const Plan &plan);
    bool HasAccountValue();
    // Raises when the registry file exists but is damaged.
    void RequireReadableRegistry();

    TAdapterHost &m_host;
};
