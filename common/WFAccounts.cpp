#include "WFAccounts.h"

#include "Exceptions.h"
#include "FileNames.h"

#include <QSet>

TWFAccounts::TWFAccounts(const QString &folder)
    : kv::IniFile(folder + QLatin1Char('/') + QString(kv::files::AccountsIni))
{
}

bool TWFAccounts::ReadAccount(const QString &section)
{
    if (!sectionExists(section))
        return false;
    rAccountVars &a = AccountVars;
    a.AccountName = readString(section, AccountKeys::AccountName);
    a.AccountType = readString(section, AccountKeys::AccountType, QStringLiteral("Auto"));
    a.Installed = readBool(section, AccountKeys::Installed, false);
    a.OldSMTPPort = readInteger(section, AccountKeys::OldSMTPPort, 25);
    a.OldPOPHost = readString(section, AccountKeys::OldPOPHost);
    a.OldPOPPort = readInteger(section, AccountKeys::OldPOPPort, 110);
    a.LocalSMTPPort = readInteger(section, AccountKeys::SMTPPort, 0);
    a.LocalPOPPort = readInteger(section, AccountKeys::POPPort, 0);
    a.SMTPHost = readString(section, AccountKeys::SMTPHost);
    a.POPHost = readString(section, AccountKeys::POPHost);
    a.EMailAddress = readString(section, AccountKeys::EMailAddress);
    a.Serial = readInteger(section, AccountKeys::Serial, 0);
    a.POPSecurity = readString(section, AccountKeys::POPSecurity);
    a.SMTPSecurity = readString(section, AccountKeys::SMTPSecurity);
    return true;
}

int TWFAccounts::HighestSerialInFile()
{
    int highest = 0;
    const QStringList sections = readSections();
    for (const QString &section : sections)
        highest = std::max(highest, readInteger(section, AccountKeys::Serial, 0));
    return highest;
}

void TWFAccounts::MoveUnsafeSections()
{
    const rAccountVars current = AccountVars;
    const QStringList sections = readSections();
    for (const QString &section : sections) {
        const QString name = readString(section, AccountKeys::AccountName);
        const QString safe = SafeSectionName(name);
        // A record of another name is never written over.
        if (name == safe || section == safe || sectionExists(safe) || !ReadAccount(section))
            continue;
        AccountVars.AccountName = safe;
        WriteAccount(safe);
        eraseSection(section);
    }
    AccountVars = current;
}

void TWFAccounts::NewAccount(const QString &name)
{
    // Nothing of the record loaded last may carry over: its security or
    // old ports would be taken for this account's.
    rAccountVars &a = AccountVars;
    a = rAccountVars();
    a.AccountName = name;
    FindFreePorts(a.LocalSMTPPort, a.LocalPOPPort);
    // Above every serial of the file, listed or not: a serial names the
    // account's challenges, and an account of a program no longer present
    // may still have some out.
    MaxSerial = std::max(MaxSerial, HighestSerialInFile()) + 1;
    a.Serial = MaxSerial;
}

void TWFAccounts::FindFreePorts(int &SMTPPort, int &POPPort)
{
    QSet<int> taken;
    const QStringList sections = readSections();
    for (const QString &section : sections) {
        taken.insert(readInteger(section, AccountKeys::SMTPPort, 0));
        taken.insert(readInteger(section, AccountKeys::POPPort, 0));
    }
    int candidate = FirstProxyPort;
#ifdef KV_TEST_HOOKS
    // Tests that start the client take ports that no other test uses.
    bool ok = false;
    const int first = qEnvironmentVariableIntValue("KESTRELVANE_TEST_FIRST_PROXY_PORT", &ok);
    if (ok && first > 1024 && first < LastProxyPort)
        candidate = first;
#endif
    while (candidate < LastProxyPort && (taken.contains(candidate) || taken.contains(candidate + 1)))
        candidate += 2;
    SMTPPort = candidate;
    POPPort = candidate + 1;
}

void TWFAccounts::WriteAccount(const QString &section)
{
    const rAccountVars &a = AccountVars;
    Batch batch(*this);
    writeString(section, AccountKeys::AccountName, a.AccountName);
    writeString(section, AccountKeys::AccountType, a.AccountType);
    writeBool(section, AccountKeys::Installed, a.Installed);
    writeInteger(section, AccountKeys::OldSMTPPort, a.OldSMTPPort);
    writeString(section, AccountKeys::OldPOPHost, a.OldPOPHost);
    writeInteger(section, AccountKeys::OldPOPPort, a.OldPOPPort);
    writeInteger(section, AccountKeys::SMTPPort, a.LocalSMTPPort);
    writeInteger(section, AccountKeys::POPPort, a.LocalPOPPort);
    writeString(section, AccountKeys::SMTPHost, a.SMTPHost);
    writeString(section, AccountKeys::POPHost, a.POPHost);
    writeString(section, AccountKeys::EMailAddress, a.EMailAddress);
    writeInteger(section, AccountKeys::Serial, a.Serial);
    if (!a.POPSecurity.isEmpty())
        writeString(section, AccountKeys::POPSecurity, a.POPSecurity);
    if (!a.SMTPSecurity.isEmpty())
        writeString(section, AccountKeys::SMTPSecurity, a.SMTPSecurity);
    commitOrRaise(batch);
}

void TWFAccounts::WriteServerFields(const QString &section)
{
    const rAccountVars &a = AccountVars;
    Batch batch(*this);
    writeInteger(section, AccountKeys::SMTPPort, a.LocalSMTPPort);
    writeString(section, AccountKeys::SMTPHost, a.SMTPHost);
    writeInteger(section, AccountKeys::OldSMTPPort, a.OldSMTPPort);
    writeInteger(section, AccountKeys::POPPort, a.LocalPOPPort);
    writeString(section, AccountKeys::POPHost, a.POPHost);
    writeInteger(section, AccountKeys::OldPOPPort, a.OldPOPPort);
    writeString(section, AccountKeys::EMailAddress, a.EMailAddress);
    if (!a.SMTPSecurity.isEmpty())
        writeString(section, AccountKeys::SMTPSecurity, a.SMTPSecurity);
    if (!a.POPSecurity.isEmpty())
        writeString(section, AccountKeys::POPSecurity, a.POPSecurity);
    commitOrRaise(batch);
}

void TWFAccounts::commitOrRaise(Batch &batch)
{
    if (!batch.commit())
        throw kv::Exception(QStringLiteral("%1 could not be written: %2").arg(fileName(), lastError()));
}

bool OldPortsOutsideProxy(const rAccountVars &Account)
{
    const auto outside = [](int port) { return port < 2500 || port > 2599; };
    return outside(Account.OldPOPPort) && outside(Account.OldSMTPPort);
}

bool RecordsProxyAsOriginal(const rAccountVars &Account)
{
    // A server at a loopback address on a port of its own is a real one on
    // this computer (a local mail server or bridge); the proxy's ports are
    // caught by the old ports.
    const auto local = [](const QString &host) {
        return host.trimmed().compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0;
    };
    return local(Account.SMTPHost) || local(Account.POPHost) || !OldPortsOutsideProxy(Account);
}
