#include "RegistryAdapters.h"

#include "JXUtil.h"
#include "MailProgramFile.h"
#include "Registry.h"
#include "RegistryValues.h"
#include "WFAccounts.h"

#include <QFileInfo>

#include <memory>

const QString TRegistryAdapters::OutlookExpressAccounts = QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts");
const QString TRegistryAdapters::Outlook2000Accounts =
    QStringLiteral("\\Software\\Microsoft\\Office\\Outlook\\OMI Account Manager\\Accounts");
const QString TRegistryAdapters::OfficeKey = QStringLiteral("\\Software\\Microsoft\\Office");
const QString TRegistryAdapters::ProfilesKey =
    QStringLiteral("\\Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles");
const QString TRegistryAdapters::ProfileAccountsKey = QStringLiteral("9375CFF0413111D3B88A00104B2A6676");

namespace {

const QString Localhost = QStringLiteral("LOCALHOST");
const QString SMTPServer = QStringLiteral("SMTP Server");
const QString POP3Server = QStringLiteral("POP3 Server");
const QString SMTPPort = QStringLiteral("SMTP Port");
const QString POP3Port = QStringLiteral("POP3 Port");
const QString AccountNameValue = QStringLiteral("Account Name");

// "This server requires a secure connection": a DWORD, 0 or absent for
// plain text. Outlook Express and Outlook 98/2000 keep it under the first
// name, Outlook's profiles under the second.
const QStringList POP3Secure = {QStringLiteral("POP3 Secure Connection"), QStringLiteral("POP3 Use SSL")};
const QStringList SMTPSecure = {QStringLiteral("SMTP Secure Connection"), QStringLiteral("SMTP Use SSL")};

bool isLocalhost(const QString &host)
{
    return host.compare(Localhost, Qt::CaseInsensitive) == 0;
}

// The name after the list text's program part ("Outlook: Work" gives "Work").
QString nameAfterColon(const QString &accountName)
{
    QString rest = accountName;
    QString head;
    CutToken(rest, QLatin1Char(':'), head);
    return rest.trimmed();
}

// A port value as a number: a REG_DWORD, or a text that is a decimal number.
bool readPort(kv::Registry &reg, const QString &name, int &port)
{
    const QVariant value = ReadRegValue(reg, name);
    if (value.typeId() == QMetaType::Int) {
        port = value.toInt();
        return true;
    }
    bool ok = false;
    port = value.toString().toInt(&ok);
    return ok;
}

// The secure-connection values of a server that are on.
QStringList secureValuesOn(kv::Registry &reg, const QStringList &names)
{
    QStringList on;
    for (const QString &name : names) {
        int value = 0;
        if (readPort(reg, name, value) && value != 0)
            on.append(name);
    }
    return on;
}

// The security of a server whose program asks for a secure connection. The
// programs speak TLS from the first byte to a POP3 server, and to an SMTP
// server on 465; on any other SMTP port they send STARTTLS.
QString securityOfSecureFlag(bool pop, int port)
{
    return SecurityOfSocketType(pop || port == 465 ? 3 : 2, port, pop ? 995 : 465);
}

} // namespace

void TRegistryAdapters::RequireReadableRegistry()
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.keyExists(QStringLiteral("\\")) && QFileInfo::exists(reg.prefix().userRegistryFile()))
        throw EMailProgramRefused(reg.lastError().isEmpty() ? QStringLiteral("The registry of the mail programs cannot be read.")
                                                            : reg.lastError());
}

bool TRegistryAdapters::HasAccountValue()
{
    kv::Registry &reg = m_host.Reg();
    return reg.valueExists(QStringLiteral("Email")) || reg.valueExists(QStringLiteral("SMTP Email Address"));
}

// ---------------------------------------------------------------- finders

bool TRegistryAdapters::AddRegistryAccounts(int RowIndex, const QString &Prefix, const QString &KeyPath)
{
    kv::Registry &reg = m_host.Reg();
    bool result = false;
    if (!reg.openKey(KeyPath))
        return false;
    const QStringList accounts = reg.getKeyNames();
    for (const QString &account : accounts) {
        reg.openKey(QStringLiteral("\\"));
        if (!reg.openKey(KeyPath + QLatin1Char('\\') + account))
            return false;
        if (!HasAccountValue())
            continue;
        try {
            m_host.AddAccountItem(Prefix + ReadRegText(reg, AccountNameValue), RowIndex, false);
            result = true;
        } catch (const kv::ERegistryException &) {
            // A name the programs cannot have written: that key is no account.
        }
    }
    return result;
}

QString TRegistryAdapters::FindRegistryAccountKey(const QString &KeyPath, const QString &Name)
{
    kv::Registry &reg = m_host.Reg();
    QString result;
    if (!reg.openKey(KeyPath))
        return {};
    const QStringList accounts = reg.getKeyNames();
    for (const QString &account : accounts) {
        reg.openKey(QStringLiteral("\\"));
        if (!reg.openKey(KeyPath + QLatin1Char('\\') + account))
            return {};
        try {
            if (HasAccountValue() && SafeSectionName(ReadRegText(reg, AccountNameValue)).compare(Name, Qt::CaseInsensitive) == 0) {
                result = reg.currentPath();
                break;
            }
        } catch (const kv::ERegistryException &) {
        }
    }
    reg.openKey(QStringLiteral("\\"));
    return result;
}

QString TRegistryAdapters::FindProfileAccountKey(rAccountVars Account)
{
    QString name = Account.AccountName;
    QString profile;
    CutToken(name, QChar(31), profile);
    return FindRegistryAccountKey(ProfilesKey + QLatin1Char('\\') + profile.trimmed() + QLatin1Char('\\') + ProfileAccountsKey,
                                  name.trimmed());
}

bool TRegistryAdapters::FindOutlookExpressAccounts(int RowIndex)
{
    return AddRegistryAccounts(RowIndex, QStringLiteral("Outlook Express: "), OutlookExpressAccounts);
}

bool TRegistryAdapters::FindOutlook2000Accounts(int RowIndex)
{
    return AddRegistryAccounts(RowIndex, QStringLiteral("Outlook 2000 or Express Imported: "), Outlook2000Accounts);
}

bool TRegistryAdapters::FindOutlookXPAccounts(int RowIndex)
{
    kv::Registry &reg = m_host.Reg();
    bool result = false;
    reg.setRootKey(kv::RegRoot::CurrentUser);
    QStringList profiles;
    if (reg.openKey(ProfilesKey))
        profiles = reg.getKeyNames();
    for (const QString &profile : std::as_const(profiles)) {
        const QString key = ProfilesKey + QLatin1Char('\\') + profile + QLatin1Char('\\') + ProfileAccountsKey;
        if (reg.openKey(key))
            result = AddRegistryAccounts(RowIndex, profile + QChar(31), key) || result;
    }
    return result;
}

namespace {
// The account folders of every numbered Office version under the open
// Office key, each one that opens.
QStringList OutlookAccountFolders(kv::Registry &reg, const QString &officeKey)
{
    QStringList folders;
    const QStringList versions = reg.getKeyNames();
    for (const QString &version : versions) {
        if (version.isEmpty() || !version[0].isDigit() || version[0].unicode() > '9')
            continue;
        const QString accounts = officeKey + QLatin1Char('\\') + version + QStringLiteral("\\Outlook\\Internet Account Manager\\Accounts");
        if (reg.openKey(accounts))
            folders.append(accounts);
    }
    return folders;
}
} // namespace

bool TRegistryAdapters::FindOutlook9xAccounts(int RowIndex)
{
    kv::Registry &reg = m_host.Reg();
    bool result = false;
    if (!reg.openKey(OfficeKey))
        return false;
    for (const QString &accounts : OutlookAccountFolders(reg, OfficeKey)) {
        reg.openKey(accounts);
        const QStringList names = reg.getKeyNames();
        for (const QString &name : names) {
            if (!reg.openKey(accounts + QLatin1Char('\\') + name))
                return false;
            if (reg.valueExists(SMTPServer)) {
                m_host.AddAccountItem(QStringLiteral("Outlook: ") + name, RowIndex, false);
                result = true;
            }
        }
    }
    return result;
}

// ---------------------------------------------------------------- one key

TRegistryAdapters::Plan TRegistryAdapters::PlanInstall(const rAccountVars &Account)
{
    kv::Registry &reg = m_host.Reg();
    Plan plan{reg.currentPath(), {}, Account};
    rAccountVars &a = plan.account;
    const QString smtp = ReadRegText(reg, SMTPServer);
    const QString pop = ReadRegText(reg, POP3Server);
    for (const QString &name : {SMTPServer, POP3Server}) {
        const int size = RegTextSize(reg, name, Localhost);
        if (size >= 0 && size / 2 < Localhost.size())
            throw EMailProgramRefused(QStringLiteral("The eMail Account: %1\r\ncannot be connected: the mail program keeps its "
                                                     "\"%2\" in %3 bytes, too few for LOCALHOST.")
                                          .arg(Account.AccountName, name)
                                          .arg(size));
    }
    a.SMTPHost = smtp;
    plan.writes.append({SMTPServer, Localhost, rwOwnType});
    a.POPHost = pop;
    plan.writes.append({POP3Server, Localhost, rwOwnType});
    a.EMailAddress = ReadRegText(reg, QStringLiteral("SMTP eMail Address"));
    if (a.EMailAddress.isEmpty())
        a.EMailAddress = ReadRegText(reg, QStringLiteral("Email"));
    const auto port = [&](const QString &name, int fallback, int local, int &old) {
        int p = 0;
        if (!readPort(reg, name, p) || p == 0)
            p = fallback;
        if (local != p)
            plan.writes.append({name, local, rwInteger});
        old = p;
    };
    port(SMTPPort, 25, a.LocalSMTPPort, a.OldSMTPPort);
    port(POP3Port, 110, a.LocalPOPPort, a.OldPOPPort);
    // A secure connection is recorded for the client and turned off: the
    // program now talks to the plain local port. Without one the client's
    // port rule holds, and the uninstall has nothing to turn back on.
    const auto secure = [&](const QStringList &names, bool pop, int old, QString &security) {
        const QStringList on = secureValuesOn(reg, names);
        security = on.isEmpty() ? QString() : securityOfSecureFlag(pop, old);
        for (const QString &name : on)
            plan.writes.append({name, 0, rwInteger});
    };
    secure(POP3Secure, true, a.OldPOPPort, a.POPSecurity);
    secure(SMTPSecure, false, a.OldSMTPPort, a.SMTPSecurity);
    RefuseProxyAsOriginal(a);
    return plan;
}

TRegistryAdapters::Plan TRegistryAdapters::PlanUninstall(const rAccountVars &Account)
{
    kv::Registry &reg = m_host.Reg();
    Plan plan{reg.currentPath(), {}, Account};
    rAccountVars &a = plan.account;
    const auto server = [&](const QString &name, QString &host) {
        if (!isLocalhost(ReadRegText(reg, name)))
            return;
        const int size = RegTextSize(reg, name, host);
        if (size >= 0 && size / 2 < host.size())
            throw EMailProgramRefused(QStringLiteral("The eMail Account: %1\r\ncannot be restored: the mail program keeps its "
                                                     "\"%2\" in %3 bytes, too few for %4.")
                                          .arg(Account.AccountName, name)
                                          .arg(size)
                                          .arg(host));
        plan.writes.append({name, host, rwOwnType});
        host.clear();
    };
    server(SMTPServer, a.SMTPHost);
    server(POP3Server, a.POPHost);
    a.EMailAddress.clear();
    const auto port = [&](const QString &name, int &local, int old) {
        int p = 0;
        if (!readPort(reg, name, p))
            p = 0;
        if (local == p) {
            plan.writes.append({name, old, rwInteger});
            local = 0;
        }
    };
    port(SMTPPort, a.LocalSMTPPort, a.OldSMTPPort);
    port(POP3Port, a.LocalPOPPort, a.OldPOPPort);
    // The secure connection the install turned off is turned on again,
    // where the value still stands at off.
    const auto secure = [&](const QStringList &names, const QString &security) {
        if (SocketTypeOfSecurity(security) == 0)
            return;
        for (const QString &name : names) {
            int value = 0;
            if (readPort(reg, name, value) && value == 0)
                plan.writes.append({name, 1, rwInteger});
        }
    };
    secure(POP3Secure, a.POPSecurity);
    secure(SMTPSecure, a.SMTPSecurity);
    return plan;
}

bool TRegistryAdapters::Verify(rAccountVars &Account)
{
    kv::Registry &reg = m_host.Reg();
    Account.EMailAddress = ReadRegText(reg, QStringLiteral("SMTP eMail Address"));
    if (Account.EMailAddress.isEmpty())
        Account.EMailAddress = ReadRegText(reg, QStringLiteral("Email"));
    int smtp = 0;
    int pop = 0;
    return isLocalhost(ReadRegText(reg, SMTPServer)) && isLocalhost(ReadRegText(reg, POP3Server))
           && readPort(reg, SMTPPort, smtp) && smtp == Account.LocalSMTPPort && readPort(reg, POP3Port, pop)
           && pop == Account.LocalPOPPort && secureValuesOn(reg, POP3Secure).isEmpty()
           && secureValuesOn(reg, SMTPSecure).isEmpty();
}

bool TRegistryAdapters::UsesProxy()
{
    kv::Registry &reg = m_host.Reg();
    const auto leads = [&](const QString &server, const QString &portName, int def) {
        int port = def;
        readPort(reg, portName, port);
        return LeadsToProxy(ReadRegText(reg, server), port);
    };
    return leads(SMTPServer, SMTPPort, 25) || leads(POP3Server, POP3Port, 110);
}

void TRegistryAdapters::Commit(const Plan &plan)
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QLatin1Char('\\') + plan.key))
        throw kv::ERegistryException(QStringLiteral("The key %1 is gone.").arg(plan.key));
    for (const Write &write : plan.writes)
        WriteRegValue(reg, write.name, write.value, write.mode);
}

bool TRegistryAdapters::ApplyOnCurrentKey(rAccountVars &Account, int Mode)
{
    try {
        switch (Mode) {
        case amInstall:
        case amUninstall: {
            const Plan plan = Mode == amInstall ? PlanInstall(Account) : PlanUninstall(Account);
            Commit(plan);
            Account = plan.account;
            return true;
        }
        case amVerify:
            return Verify(Account);
        case amUsesProxy:
            return UsesProxy();
        default:
            return false;
        }
    } catch (const EMailProgramRefused &) {
        throw;
    } catch (const kv::Exception &) {
        return false;
    }
}

bool TRegistryAdapters::InstallRegistryAccount(rAccountVars &Account)
{
    return ApplyOnCurrentKey(Account, amInstall);
}

bool TRegistryAdapters::UninstallRegistryAccount(rAccountVars &Account)
{
    return ApplyOnCurrentKey(Account, amUninstall);
}

bool TRegistryAdapters::VerifyRegistryAccount(rAccountVars &Account)
{
    return ApplyOnCurrentKey(Account, amVerify);
}

// ---------------------------------------------------------------- apply

bool TRegistryAdapters::ApplyToNamedRegistryAccount(const QString &KeyPath, rAccountVars &Account, int Mode)
{
    kv::Registry &reg = m_host.Reg();
    reg.setRootKey(kv::RegRoot::CurrentUser);
    reg.openKey(QStringLiteral("\\"));
    if (!reg.openKey(KeyPath)) {
        RequireReadableRegistry();
        return false;
    }
    const QString name = nameAfterColon(Account.AccountName);
    QString found;
    try {
        const QStringList accounts = reg.getKeyNames();
        for (const QString &account : accounts) {
            if (!reg.openKey(KeyPath + QLatin1Char('\\') + account))
                continue;
            // The list text holds the name in its safe form.
            if (SafeSectionName(ReadRegText(reg, AccountNameValue)).compare(name, Qt::CaseInsensitive) == 0) {
                found = reg.currentPath();
                break;
            }
        }
    } catch (const kv::Exception &) {
        return false;
    }
    if (found.isEmpty())
        return false;
    reg.openKey(QLatin1Char('\\') + found);
    return ApplyOnCurrentKey(Account, Mode);
}

bool TRegistryAdapters::ApplyToRegistryKey(const QString &KeyPath, rAccountVars &Account, int Mode)
{
    kv::Registry &reg = m_host.Reg();
    reg.setRootKey(kv::RegRoot::CurrentUser);
    reg.openKey(QStringLiteral("\\"));
    if (!reg.openKey(QLatin1Char('\\') + KeyPath))
        return false;
    return ApplyOnCurrentKey(Account, Mode);
}

bool TRegistryAdapters::ApplyOutlookXP(rAccountVars &Account, int Mode)
{
    m_host.Reg().setRootKey(kv::RegRoot::CurrentUser);
    const QString key = FindProfileAccountKey(Account);
    if (key.isEmpty()) {
        RequireReadableRegistry();
        return false;
    }
    return ApplyToRegistryKey(key, Account, Mode);
}

bool TRegistryAdapters::ApplyOutlook9x(rAccountVars &Account, int Mode)
{
    kv::Registry &reg = m_host.Reg();
    reg.setRootKey(kv::RegRoot::CurrentUser);
    if (!reg.openKey(OfficeKey)) {
        RequireReadableRegistry();
        return false;
    }
    const QString name = nameAfterColon(Account.AccountName);
    // The account's key under every Office version that has it.
    QStringList keys;
    for (const QString &accounts : OutlookAccountFolders(reg, OfficeKey)) {
        reg.openKey(accounts);
        const QStringList names = reg.getKeyNames();
        for (const QString &account : names) {
            if (SafeSectionName(account) == name) {
                keys.append(accounts + QLatin1Char('\\') + account);
                break;
            }
        }
    }
    if (keys.isEmpty() || (Mode != amInstall && Mode != amUninstall && !ReadsOnly(Mode)))
        return false;
    try {
        if (Mode == amUsesProxy) {
            // Any version's key that still leads to the proxy.
            for (const QString &key : std::as_const(keys))
                if (reg.openKey(key) && UsesProxy())
                    return true;
            return false;
        }
        if (Mode == amVerify) {
            // Connected only while every version's key points at the proxy.
            bool all = true;
            for (const QString &key : std::as_const(keys)) {
                if (!reg.openKey(key))
                    return false;
                all = Verify(Account) && all;
            }
            return all;
        }
        // Every version's key is changed, or none.
        QList<Plan> plans;
        for (const QString &key : std::as_const(keys)) {
            if (!reg.openKey(key))
                return false;
            plans.append(Mode == amInstall ? PlanInstall(Account) : PlanUninstall(Account));
        }
        for (const Plan &plan : std::as_const(plans))
            Commit(plan);
        Account = plans.last().account;
        return true;
    } catch (const EMailProgramRefused &) {
        throw;
    } catch (const kv::Exception &) {
        return false;
    }
}

// ---------------------------------------------------------------- rows

void BindRegistryAdapters(TInstallersTable &Table, TAdapterHost &Host)
{
    auto adapters = std::make_shared<TRegistryAdapters>(Host);
    using Apply = std::function<bool(TRegistryAdapters &, rAccountVars &, int)>;
    using Find = bool (TRegistryAdapters::*)(int);
    const auto bind = [&](int row, Find find, Apply apply) {
        BindRow(Table[row], [adapters, find](int index) { return (adapters.get()->*find)(index); },
                [adapters, apply](rAccountVars &account, TApplyMode mode) { return apply(*adapters, account, mode); });
    };
    const auto named = [](const QString &key) {
        return [key](TRegistryAdapters &a, rAccountVars &account, int mode) {
            return a.ApplyToNamedRegistryAccount(key, account, mode);
        };
    };
    bind(rowOutlookExpress, &TRegistryAdapters::FindOutlookExpressAccounts, named(TRegistryAdapters::OutlookExpressAccounts));
    bind(rowOutlook9x, &TRegistryAdapters::FindOutlook9xAccounts, &TRegistryAdapters::ApplyOutlook9x);
    bind(rowOutlook200x, &TRegistryAdapters::FindOutlook2000Accounts, named(TRegistryAdapters::Outlook2000Accounts));
    bind(rowXPOutlook, &TRegistryAdapters::FindOutlookXPAccounts, &TRegistryAdapters::ApplyOutlookXP);
}
