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
    a.AccountName = readString(section, QStringLiteral("Account Name"));
    a.AccountType = readString(section, QStringLiteral("Account Type"), QStringLiteral("Auto"));
    a.Installed = readBool(section, QStringLiteral("Installed"), false);
    // Written as "OLD SMTP Port": key names match whatever their case.
    a.OldSMTPPort = readInteger(section, QStringLiteral("Old SMTP Port"), 25);
    a.OldPOPHost = readString(section, QStringLiteral("OLD POP Host"));
    a.OldPOPPort = readInteger(section, QStringLiteral("Old POP Port"), 110);
    a.LocalSMTPPort = readInteger(section, QStringLiteral("SMTP Port"), 0);
    a.LocalPOPPort = readInteger(section, QStringLiteral("POP Port"), 0);
    a.SMTPHost = readString(section, QStringLiteral("SMTP Host"));
    a.POPHost = readString(section, QStringLiteral("POP Host"));
    a.EMailAddress = readString(section, QStringLiteral("eMail Address"));
    a.Serial = readInteger(section, QStringLiteral("Serial"), 0);
    a.POPSecurity = readString(section, QStringLiteral("POP Security"));
    a.SMTPSecurity = readString(section, QStringLiteral("SMTP Security"));
    return true;
}

int TWFAccounts::HighestSerialInFile()
{
    int highest = 0;
    const QStringList sections = readSections();
    for (const QString &section : sections)
        highest = std::max(highest, readInteger(section, QStringLiteral("Serial"), 0));
    return highest;
}

void TWFAccounts::MoveUnsafeSections()
{
    const rAccountVars current = AccountVars;
    const QStringList sections = readSections();
    for (const QString &section : sections) {
        const QString name = readString(section, QStringLiteral("Account Name"));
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
        taken.insert(readInteger(section, QStringLiteral("SMTP Port"), 0));
        taken.insert(readInteger(section, QStringLiteral("POP Port"), 0));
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
    writeString(section, QStringLiteral("Account Name"), a.AccountName);
    writeString(section, QStringLiteral("Account Type"), a.AccountType);
    writeBool(section, QStringLiteral("Installed"), a.Installed);
    writeInteger(section, QStringLiteral("OLD SMTP Port"), a.OldSMTPPort);
    writeString(section, QStringLiteral("OLD POP Host"), a.OldPOPHost);
    writeInteger(section, QStringLiteral("OLD POP Port"), a.OldPOPPort);
    writeInteger(section, QStringLiteral("SMTP Port"), a.LocalSMTPPort);
    writeInteger(section, QStringLiteral("POP Port"), a.LocalPOPPort);
    writeString(section, QStringLiteral("SMTP Host"), a.SMTPHost);
    writeString(section, QStringLiteral("POP Host"), a.POPHost);
    writeString(section, QStringLiteral("eMail Address"), a.EMailAddress);
    writeInteger(section, QStringLiteral("Serial"), a.Serial);
    if (!a.POPSecurity.isEmpty())
        writeString(section, QStringLiteral("POP Security"), a.POPSecurity);
    if (!a.SMTPSecurity.isEmpty())
        writeString(section, QStringLiteral("SMTP Security"), a.SMTPSecurity);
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
