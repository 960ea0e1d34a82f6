#pragma once
// WFAccounts.ini: one section per account that Configure connected to the
// local proxy, with the servers and ports the mail program used before. The
// client reads it at start and opens one SMTP and one POP3 listener per
// installed account; its Advanced page edits the servers. Both programs read
// and write it only through TWFAccounts.

#include "IniFile.h"

#include <QString>

// The keys of an account's section. Look-up ignores case, so the spellings
// that older versions wrote ("Old Pop Port") read the same and keep theirs.
namespace AccountKeys {
inline const QString AccountName = QStringLiteral("Account Name");
inline const QString AccountType = QStringLiteral("Account Type");
inline const QString Installed = QStringLiteral("Installed");
inline const QString OldSMTPPort = QStringLiteral("OLD SMTP Port");
inline const QString OldPOPHost = QStringLiteral("OLD POP Host");
inline const QString OldPOPPort = QStringLiteral("OLD POP Port");
inline const QString SMTPPort = QStringLiteral("SMTP Port");
inline const QString POPPort = QStringLiteral("POP Port");
inline const QString SMTPHost = QStringLiteral("SMTP Host");
inline const QString POPHost = QStringLiteral("POP Host");
inline const QString EMailAddress = QStringLiteral("eMail Address");
inline const QString Serial = QStringLiteral("Serial");
inline const QString POPSecurity = QStringLiteral("POP Security");
inline const QString SMTPSecurity = QStringLiteral("SMTP Security");
} // namespace AccountKeys

struct rAccountVars
{
    QString AccountName;
    QString AccountType = QStringLiteral("Auto");
    bool Installed = false;
    int LocalSMTPPort = 0;
    int LocalPOPPort = 0;
    int OldPOPPort = 110;
    QString OldPOPHost;
    int OldSMTPPort = 25;
    QString SMTPHost;
    QString POPHost;
    QString EMailAddress;
    int Serial = 0;
    // How the real servers are reached, where an adapter read it from the
    // mail program: "None", "STARTTLS" or "TLS"; empty when unknown (the
    // key is then not written).
    QString POPSecurity;
    QString SMTPSecurity;

    friend bool operator==(const rAccountVars &, const rAccountVars &) = default;
};

// An account's list text as WFAccounts.ini can hold it as a section name:
// '[' and ']' (a section line ends at its first ']') and control characters
// that break a line become '_', and the ends are trimmed as a section name
// is read. The unit separator that joins an Outlook profile to its account
// name stays.
inline QString SafeSectionName(const QString &name)
{
    QString safe = name;
    for (QChar &c : safe)
        if (c == QLatin1Char('[') || c == QLatin1Char(']') || (c.unicode() < 0x20 && c.unicode() != 31) || c.unicode() == 0x7f)
            c = QLatin1Char('_');
    return safe.trimmed();
}

class TWFAccounts : public kv::IniFile
{
public:
    // The store over WFAccounts.ini in the folder.
    explicit TWFAccounts(const QString &folder);

    // Lowest and highest local ports handed out.
    static constexpr int FirstProxyPort = 2500;
    static constexpr int LastProxyPort = 65534;

    // The highest serial known; the scan sets it from the listed accounts.
    int MaxSerial = 0;
    // The current record: loaded, created and written here, handed to the
    // mail-program handlers by reference.
    rAccountVars AccountVars;

    // False, leaving the record as it was, when the file has no such section.
    bool ReadAccount(const QString &section);
    // A fresh record under the name: type "Auto", not installed, free local
    // ports, a new serial, and every other field at its default (old ports
    // 25 and 110, servers, address and security empty).
    void NewAccount(const QString &name);
    // The first even port from 2500 up whose pair (port, port + 1) no
    // section uses, as its SMTP or its POP port.
    void FindFreePorts(int &SMTPPort, int &POPPort);
    // Writes the twelve keys in their fixed order, in one save. Raises
    // kv::Exception when the file cannot be written.
    void WriteAccount(const QString &section);
    // Writes what the client's Advanced page edits, in its order: the local
    // ports, the servers and their ports, the address, and the security where
    // the record has one; in one save, raising as WriteAccount does.
    void WriteServerFields(const QString &section);
    // The highest "Serial" of any section of the file.
    int HighestSerialInFile();
    // Moves each record an older version saved under a name that is no safe
    // section name (its section line cut at the first ']') to the safe name
    // its list text now has. The current record is kept as it was.
    void MoveUnsafeSections();

private:
    void commitOrRaise(Batch &batch);
};

// A mail program's TLS choice as a record's security. The socket types are
// numbered as Thunderbird and Netscape 6/7 keep them: 0 plain, 1 "STARTTLS
// if offered" and 2 STARTTLS (both STARTTLS here: the client never falls
// back to plain text), 3 TLS from the first byte. The TLS port of the server
// (995 or 465) alone means TLS, as the client's rule for a missing key has it.
inline QString SecurityOfSocketType(int socketType, int port, int tlsPort)
{
    if (socketType == 3 || port == tlsPort)
        return QStringLiteral("TLS");
    if (socketType == 1 || socketType == 2)
        return QStringLiteral("STARTTLS");
    return QStringLiteral("None");
}

// The socket type a record's security gives back to the mail program.
inline int SocketTypeOfSecurity(const QString &security)
{
    if (security.compare(QLatin1String("TLS"), Qt::CaseInsensitive) == 0)
        return 3;
    if (security.compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0)
        return 2;
    return 0;
}

// Whether a server setting of a mail program still leads to the proxy:
// the host LOCALHOST in any letter case, whatever the port, or a loopback
// address on one of the ports the proxy is given (2500 to 2603). A loopback
// address on another port is a mail server of this computer.
inline bool LeadsToProxy(const QString &host, int port)
{
    const QString h = host.trimmed();
    if (h.compare(QLatin1String("LOCALHOST"), Qt::CaseInsensitive) == 0)
        return true;
    const bool loopback = h.startsWith(QLatin1String("127.")) || h == QLatin1String("::1") || h == QLatin1String("[::1]");
    return loopback && port >= 2500 && port <= 2603;
}

// Whether the earlier ports of a record lie outside the proxy's ports.
bool OldPortsOutsideProxy(const rAccountVars &Account);
// Whether a record names the proxy (localhost or a proxy port) as an
// original server: recording it would lose the account's real servers.
bool RecordsProxyAsOriginal(const rAccountVars &Account);
