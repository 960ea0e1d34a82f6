#include "NetscapeAdapters.h"

#include "ConfigureUtil.h"
#include "JXUtil.h"
#include "ProgramFolder.h"
#include "Registry.h"
#include "RegistryValues.h"
#include "WFAccounts.h"

#include <memory>

namespace {

const QByteArray Localhost = "LOCALHOST";

bool isLocalhost(const QByteArray &host)
{
    return host.compare(Localhost, Qt::CaseInsensitive) == 0;
}

// One line of prefs.js as both editors read it: user_pref(" in any letter
// case at its very start, then the key and its value.
struct PrefLine
{
    // The line after its first double quote, when the line is a preference.
    static bool Rest(const QByteArray &line, QByteArray &rest)
    {
        if (TextBefore(line, '"').compare("User_Pref(", Qt::CaseInsensitive) != 0)
            return false;
        rest = TextAfter(line, '"');
        return true;
    }
    static bool Is(const QByteArray &rest, const QByteArray &keyText) { return CompareLeading(rest, keyText) == 0; }
    static QByteArray Quoted(const QByteArray &rest)
    {
        QByteArray value = TextAfter(rest, ',').trimmed();
        while (value.startsWith('"'))
            value.remove(0, 1);
        return TextBefore(value, '"').trimmed();
    }
    static QByteArray Number(const QByteArray &rest) { return TextBefore(TextAfter(rest, ','), ')').trimmed(); }
    static QByteArray Host(const QByteArray &value) { return TextBefore(value, ':'); }
    static QByteArray Text(const QByteArray &key, const QByteArray &value)
    {
        return "user_pref(\"" + key + "\", \"" + value + "\");";
    }
    static QByteArray NumberText(const QByteArray &key, int value)
    {
        return "user_pref(\"" + key + "\", " + QByteArray::number(value) + ");";
    }
    static QByteArray BoolText(const QByteArray &key, bool value)
    {
        return "user_pref(\"" + key + "\", " + (value ? "true" : "false") + ");";
    }
};

int decimal(const QByteArray &text, const QString &path)
{
    bool ok = false;
    const int number = text.trimmed().toInt(&ok);
    if (!ok)
        throw EMailProgramRefused(QStringLiteral("A port in %1 is not a number (\"%2\"); nothing was changed.")
                                      .arg(path, QString::fromLatin1(text)));
    return number;
}

bool inProxyRange(int port)
{
    return port >= 2500 && port <= 2599;
}

int portOr(const QByteArray &text, int def)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok ? port : def;
}

// Whether any of the hosts, on its port, leads to the proxy.
bool anyLeadsToProxy(const QByteArrayList &hosts, int port)
{
    for (const QByteArray &host : hosts)
        if (LeadsToProxy(QString::fromLatin1(host), port))
            return true;
    return false;
}

} // namespace

// ---------------------------------------------------------------- Netscape 4

bool TNetscapeAdapters::FindNetscape4Accounts(int RowIndex)
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QStringLiteral("\\Software\\Netscape\\Netscape Navigator\\biff\\Users")))
        return false;
    bool result = false;
    const QStringList users = reg.getKeyNames();
    for (const QString &user : users) {
        m_host.AddAccountItem(QStringLiteral("Netscape 4.x: ") + user, RowIndex, false);
        result = true;
    }
    return result;
}

QString TNetscapeAdapters::GetNetscape4PrefsPath(rAccountVars Account)
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QStringLiteral("\\Software\\Netscape\\Netscape Navigator\\Main")))
        return {};
    QString user = QString::fromLatin1(TextAfter(Account.AccountName.toLatin1(), ':')).trimmed();
    const QString folder = reg.readString(QStringLiteral("Install Directory"));
    // The list text holds the user's name in its safe form.
    if (reg.openKey(QStringLiteral("\\Software\\Netscape\\Netscape Navigator\\biff\\Users"))) {
        const QStringList users = reg.getKeyNames();
        for (const QString &name : users)
            if (SafeSectionName(name) == user)
                user = name;
    }
    return StripPathLevels(folder, 1) + QStringLiteral("\\Users\\") + user + QStringLiteral("\\prefs.js");
}

bool TNetscapeAdapters::EditNetscape4Prefs(const QString &Path, rAccountVars &Account, int Mode)
{
    if (Path.isEmpty() || (Mode != amInstall && Mode != amUninstall && !ReadsOnly(Mode)))
        return false;
    TMailProgramText file;
    file.Load(Path);
    if (Mode == amUsesProxy) {
        // "host:port", the port left out where it is the default.
        for (const QByteArray &line : std::as_const(file.Lines)) {
            QByteArray rest;
            if (!PrefLine::Rest(line, rest))
                continue;
            const bool pop = PrefLine::Is(rest, "network.hosts.pop_server\", \"");
            if (!pop && !PrefLine::Is(rest, "network.hosts.smtp_server\", \""))
                continue;
            const QByteArray value = PrefLine::Quoted(rest);
            if (anyLeadsToProxy({PrefLine::Host(value)}, portOr(TextAfter(value, ':'), pop ? 110 : 25)))
                return true;
        }
        return false;
    }
    rAccountVars a = Account;
    bool changed = false;
    bool sawPop = false;
    bool sawSmtp = false;
    for (QByteArray &line : file.Lines) {
        QByteArray rest;
        if (!PrefLine::Rest(line, rest))
            continue;
        if (PrefLine::Is(rest, "mail.identity.useremail\", \"")) {
            a.EMailAddress = QString::fromLatin1(PrefLine::Quoted(rest));
            continue;
        }
        const bool pop = PrefLine::Is(rest, "network.hosts.pop_server\", \"");
        if (!pop && !PrefLine::Is(rest, "network.hosts.smtp_server\", \""))
            continue;
        (pop ? sawPop : sawSmtp) = true;
        const QByteArray key = pop ? "network.hosts.pop_server" : "network.hosts.smtp_server";
        QString &host = pop ? a.POPHost : a.SMTPHost;
        int &oldPort = pop ? a.OldPOPPort : a.OldSMTPPort;
        const int localPort = pop ? a.LocalPOPPort : a.LocalSMTPPort;
        const int defaultPort = pop ? 110 : 25;
        const QByteArray value = PrefLine::Quoted(rest);
        if (Mode == amInstall) {
            const QByteArray port = TextAfter(value, ':').trimmed();
            host = QString::fromLatin1(PrefLine::Host(value));
            oldPort = port.isEmpty() ? defaultPort : decimal(port, Path);
            line = PrefLine::Text(key, "LOCALHOST:" + QByteArray::number(localPort));
            changed = true;
        } else if (Mode == amUninstall) {
            QByteArray restored = host.toLatin1();
            if (oldPort != defaultPort)
                restored += ':' + QByteArray::number(oldPort);
            line = PrefLine::Text(key, restored);
            changed = true;
        } else if (!isLocalhost(PrefLine::Host(value))) {
            return false;
        }
    }
    if (Mode == amVerify) {
        Account.EMailAddress = a.EMailAddress;
        return sawPop && sawSmtp;
    }
    if (Mode == amInstall && !(sawPop && sawSmtp))
        throw EMailProgramRefused(QStringLiteral("%1 names no %2 server for this account; nothing was changed.")
                                      .arg(Path, sawPop ? QStringLiteral("SMTP") : QStringLiteral("POP3")));
    if (Mode == amInstall)
        RefuseProxyAsOriginal(a);
    if (changed) {
        file.UseCRLF();
        TMailProgramText::SaveAll({&file});
    }
    Account = a;
    return true;
}

bool TNetscapeAdapters::ApplyNetscape4(rAccountVars &Account, int Mode)
{
    const QString windowsPath = GetNetscape4PrefsPath(Account);
    if (windowsPath.isEmpty())
        return false;
    const QString path = ResolveMailProgramFile(m_host.Reg().prefix(), windowsPath);
    return !path.isEmpty() && EditNetscape4Prefs(path, Account, Mode);
}

// ---------------------------------------------------------------- Netscape 6/7

bool TNetscapeAdapters::FindNetscape7Accounts(int RowIndex)
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QStringLiteral("\\Software\\Mozilla")))
        return false;
    bool result = false;
    const QStringList programs = reg.getKeyNames();
    for (const QString &program : programs) {
        result = true;
        QString version = program;
        QString head;
        CutToken(version, QLatin1Char(' '), head);
        // '.' is the decimal point whatever the user's locale.
        bool ok = false;
        const float v = version.toFloat(&ok);
        if (!ok)
            continue;
        if (v > 7.1f) {
            try {
                FindNetscape72Accounts(RowIndex);
            } catch (const EMailProgramRefused &) {
                // Told when the user connects an account of it.
            }
        } else if (v > 7.0f) {
            m_host.AddAccountItem(QStringLiteral("Netscape ") + version + QStringLiteral(": account"), RowIndex, false);
        }
    }
    return result;
}

void TNetscapeAdapters::FindNetscape72Accounts(int RowIndex)
{
    rAccountVars probe;
    probe.AccountName = QStringLiteral("Netscape 7.2:");
    const QString path = GetNetscape7PrefsPath(probe);
    if (path.isEmpty())
        return;
    TMailProgramText file;
    file.Load(path);
    for (int n = 1; n <= 30; ++n) {
        const QByteArray server = "user_pref(\"mail.server.server" + QByteArray::number(n);
        const QByteArray type = server + ".type\", \"Pop3\");";
        bool pop3 = false;
        for (const QByteArray &line : std::as_const(file.Lines))
            pop3 = pop3 || line.compare(type, Qt::CaseInsensitive) == 0;
        if (!pop3)
            continue;
        const int idx = IndexOfPrefix(file.Lines, server + ".name\"");
        if (idx < 0)
            continue;
        const QString name = QString::fromLatin1(TextBefore(TextAfter(TextAfter(file.Lines[idx], ','), '"'), '"'));
        m_host.AddAccountItem((n == 1 ? QStringLiteral("Netscape 7.2:(Main) ") : QStringLiteral("Netscape 7.2: ")) + name,
                              RowIndex, false);
    }
}

QString TNetscapeAdapters::GetNetscape7PrefsPath(rAccountVars Account)
{
    kv::Registry &reg = m_host.Reg();
    const QString program = QString::fromLatin1(TextBefore(Account.AccountName.toLatin1(), ':')).trimmed();
    if (!reg.openKey(QStringLiteral("\\Software\\Mozilla\\") + program + QStringLiteral("\\bin")))
        return {};
    const QString drive = QString::fromLatin1(TextBefore(ReadRegText(reg, QStringLiteral("PathToExe")).toLatin1(), ':'));
    if (drive.isEmpty())
        return {};
    const QString profiles =
        reg.prefix().toLinuxPath(drive + QStringLiteral(":\\Documents and Settings\\Default\\Application Data\\Mozilla\\Profiles"));
    if (profiles.isEmpty())
        return {};
    return CheckMailProgramFile(reg.prefix(), FindFileInTree(profiles, QStringLiteral("Prefs.js")));
}

QByteArray TNetscapeAdapters::GetNetscape7ServerNumber(const QByteArrayList &Lines, const QString &AccountName)
{
    const QByteArray name = TextAfter(AccountName.toLatin1(), ':').trimmed();
    // The main account ("(Main)" before its name) and a Netscape 7.1
    // account are the first server.
    if (name.startsWith("(Main)") || name == "account")
        return "1";
    // Another server is the one whose name is exactly the account's.
    for (const QByteArray &line : Lines) {
        QByteArray rest;
        if (!PrefLine::Rest(line, rest) || !PrefLine::Is(rest, "mail.server.server"))
            continue;
        const QByteArray key = TextBefore(rest, '"');
        // The list text holds the name in its safe form.
        if (!key.endsWith(".name") || SafeSectionName(QString::fromLatin1(PrefLine::Quoted(rest))).toLatin1() != name)
            continue;
        const QByteArray number = key.mid(int(qstrlen("mail.server.server")), key.size() - int(qstrlen("mail.server.server.name")));
        bool ok = false;
        if (number.toInt(&ok) > 0 && ok)
            return number;
    }
    return {};
}

rAccountVars TNetscapeAdapters::GetMainAccountVars(rAccountVars Account)
{
    rAccountVars main;
    main.AccountType.clear();
    main.OldPOPPort = 0;
    main.OldSMTPPort = 0;
    // A store of its own: the caller's current record stays as it is.
    TWFAccounts store(kv::programFolder());
    const QString prefix = QString::fromLatin1(TextBefore(Account.AccountName.toLatin1(), ':')) + QStringLiteral(":(Main)");
    const QStringList sections = store.readSections();
    const int idx = IndexOfPrefix(sections, prefix);
    if (idx >= 0 && store.ReadAccount(sections[idx]))
        main = store.AccountVars;
    return main;
}

bool TNetscapeAdapters::EditNetscape7Prefs(const QString &Path, rAccountVars &Account, int Mode)
{
    if (Path.isEmpty() || (Mode != amInstall && Mode != amUninstall && !ReadsOnly(Mode)))
        return false;
    TMailProgramText file;
    file.Load(Path);
    const QByteArray n = GetNetscape7ServerNumber(file.Lines, Account.AccountName);
    if (n.isEmpty())
        return false;
    const bool main = n == "1";
    if (Mode == amUsesProxy) {
        // The server's host names and port; the shared outgoing server is
        // the main account's.
        const QByteArray server = "mail.server.server" + n;
        QByteArrayList popHosts, smtpHosts;
        int popPort = 110, smtpPort = 25;
        for (const QByteArray &line : std::as_const(file.Lines)) {
            QByteArray rest;
            if (!PrefLine::Rest(line, rest))
                continue;
            if (PrefLine::Is(rest, server + ".realhostname\", \"") || PrefLine::Is(rest, server + ".hostname\", \""))
                popHosts.append(PrefLine::Host(PrefLine::Quoted(rest)));
            else if (PrefLine::Is(rest, server + ".port\","))
                popPort = portOr(PrefLine::Number(rest), 110);
            else if (main && PrefLine::Is(rest, "mail.smtpserver.smtp1.hostname\", \""))
                smtpHosts.append(PrefLine::Host(PrefLine::Quoted(rest)));
            else if (main && PrefLine::Is(rest, "mail.smtpserver.smtp1.port\", "))
                smtpPort = portOr(PrefLine::Number(rest), 25);
        }
        return anyLeadsToProxy(popHosts, popPort) || anyLeadsToProxy(smtpHosts, smtpPort);
    }
    rAccountVars a = Account;
    if (Mode == amInstall)
        a.OldPOPHost.clear();
    if (!main) {
        const rAccountVars mainAccount = GetMainAccountVars(Account);
        if (!mainAccount.Installed)
            throw EMailProgramRefused(QStringLiteral("Netscape 7.2 requires the '(Main)' account to be installed first."));
        // The outgoing server is the main account's, and so is its port.
        if (Mode == amInstall) {
            a.OldSMTPPort = mainAccount.OldSMTPPort;
            a.SMTPSecurity = mainAccount.SMTPSecurity;
        }
    }
    const QByteArray server = "mail.server.server" + n;
    const QByteArray smtp = "mail.smtpserver.smtp1";
    bool changed = false;
    bool popPortDue = false, popPortDone = false;
    bool smtpPortDue = false, smtpPortDone = false;
    bool sawHost = false, sawPort = false, sawSmtpHost = false, sawSmtpPort = false;
    QString realHost;
    bool sawRealHost = false;
    // The server's SSL choice and the outgoing server's socket type, as the
    // install found them.
    bool popSecure = false;
    int smtpSocketType = 0;
    // A port line the file lacks goes right after the first host line the
    // install rewrote, with the program's default, and is then rewritten
    // like any other.
    const auto insertPortLine = [&](qsizetype at, bool &due, bool &done, const QByteArray &key, int def) {
        if (!due)
            return;
        int found = -1;
        if (!FindPrefix(file.Lines, "user_pref(\"" + key, found)) {
            file.Lines.insert(at, PrefLine::NumberText(key, def));
            file.Ends.insert(at, "\r\n");
            changed = true;
        }
        due = false;
        done = true;
    };
    for (qsizetype i = 0; i <= file.Lines.size(); ++i) {
        insertPortLine(i, popPortDue, popPortDone, server + ".port", 110);
        insertPortLine(i, smtpPortDue, smtpPortDone, smtp + ".port", 25);
        if (i == file.Lines.size())
            break;
        QByteArray &line = file.Lines[i];
        QByteArray rest;
        if (!PrefLine::Rest(line, rest))
            continue;
        if (PrefLine::Is(rest, "mail.identity.useremail\", \"")) {
            a.EMailAddress = QString::fromLatin1(PrefLine::Quoted(rest));
        } else if (PrefLine::Is(rest, server + ".realhostname\", \"") || PrefLine::Is(rest, server + ".hostname\", \"")) {
            const bool real = PrefLine::Is(rest, server + ".realhostname\", \"");
            const QByteArray key = server + (real ? ".realhostname" : ".hostname");
            const QByteArray value = PrefLine::Quoted(rest);
            sawHost = true;
            if (Mode == amInstall) {
                // Both are kept: the real host name is the server the
                // program talks to, the host name names its folders.
                if (real) {
                    realHost = QString::fromLatin1(value);
                    sawRealHost = true;
                } else {
                    a.OldPOPHost = QString::fromLatin1(value);
                }
                line = PrefLine::Text(key, Localhost);
                changed = true;
                if (!popPortDone)
                    popPortDue = true;
            } else if (Mode == amUninstall) {
                const QString restored = !real && !a.OldPOPHost.isEmpty() ? a.OldPOPHost : a.POPHost;
                line = PrefLine::Text(key, restored.toLatin1());
                changed = true;
            } else if (!isLocalhost(PrefLine::Host(value))) {
                return false;
            }
        } else if (PrefLine::Is(rest, server + ".port\",")) {
            const QByteArray number = PrefLine::Number(rest);
            sawPort = true;
            if (Mode == amInstall) {
                a.OldPOPPort = decimal(number, Path);
                line = PrefLine::NumberText(server + ".port", a.LocalPOPPort);
                changed = true;
            } else if (Mode == amUninstall) {
                line = PrefLine::NumberText(server + ".port", a.OldPOPPort);
                changed = true;
            } else if (number != QByteArray::number(a.LocalPOPPort)) {
                return false;
            }
        } else if (PrefLine::Is(rest, server + ".isSecure\",")) {
            // SSL from the first byte; the install turns it off, as the
            // program now talks to the plain local port.
            const bool on = PrefLine::Number(rest) == "true";
            if (Mode == amInstall) {
                popSecure = on;
                if (on) {
                    line = PrefLine::BoolText(server + ".isSecure", false);
                    changed = true;
                }
            } else if (Mode == amUninstall) {
                if (!on && SocketTypeOfSecurity(a.POPSecurity) != 0) {
                    line = PrefLine::BoolText(server + ".isSecure", true);
                    changed = true;
                }
            } else if (on) {
                return false;
            }
        } else if (PrefLine::Is(rest, smtp + ".try_ssl\",")) {
            if (!main)
                continue;
            bool ok = false;
            const int type = PrefLine::Number(rest).toInt(&ok);
            if (Mode == amInstall) {
                smtpSocketType = ok ? type : 0;
                if (smtpSocketType != 0) {
                    line = PrefLine::NumberText(smtp + ".try_ssl", 0);
                    changed = true;
                }
            } else if (Mode == amUninstall) {
                if (ok && type == 0 && SocketTypeOfSecurity(a.SMTPSecurity) != 0) {
                    line = PrefLine::NumberText(smtp + ".try_ssl", SocketTypeOfSecurity(a.SMTPSecurity));
                    changed = true;
                }
            } else if (ok && type != 0) {
                return false;
            }
        } else if (PrefLine::Is(rest, smtp + ".hostname\", \"")) {
            const QByteArray value = PrefLine::Quoted(rest);
            sawSmtpHost = true;
            if (Mode == amInstall) {
                if (!isLocalhost(value)) {
                    a.SMTPHost = QString::fromLatin1(value);
                    if (main) {
                        line = PrefLine::Text(smtp + ".hostname", Localhost);
                        changed = true;
                        if (!smtpPortDone)
                            smtpPortDue = true;
                    }
                } else if (main) {
                    // Refused below: the proxy is no original server.
                    a.SMTPHost = QString::fromLatin1(value);
                } else {
                    a.SMTPHost = GetMainAccountVars(Account).SMTPHost;
                }
            } else if (Mode == amUninstall) {
                if (main && isLocalhost(value)) {
                    line = PrefLine::Text(smtp + ".hostname", a.SMTPHost.toLatin1());
                    changed = true;
                }
            } else if (main && !isLocalhost(PrefLine::Host(value))) {
                return false;
            }
        } else if (PrefLine::Is(rest, smtp + ".port\", ")) {
            const QByteArray number = PrefLine::Number(rest);
            sawSmtpPort = true;
            if (!main)
                continue;
            int p = 0;
            try {
                p = CleanStrToInt(number);
            } catch (const kv::EConvertError &) {
                decimal(number, Path);
            }
            if (Mode == amInstall) {
                // A proxy port already is refused below: what it was
                // before is unknown.
                a.OldSMTPPort = decimal(number, Path);
                if (inProxyRange(p))
                    continue;
                line = PrefLine::NumberText(smtp + ".port", a.LocalSMTPPort);
                changed = true;
            } else if (Mode == amUninstall) {
                if (inProxyRange(p)) {
                    line = PrefLine::NumberText(smtp + ".port", a.OldSMTPPort);
                    changed = true;
                }
            } else if (number != QByteArray::number(a.LocalSMTPPort)) {
                return false;
            }
        }
    }
    if (Mode == amVerify) {
        Account.EMailAddress = a.EMailAddress;
        return sawHost && sawPort && (!main || (sawSmtpHost && sawSmtpPort));
    }
    if (Mode == amInstall) {
        if (!sawHost)
            throw EMailProgramRefused(QStringLiteral("%1 names no server for the eMail Account: %2; nothing was changed.")
                                          .arg(Path, Account.AccountName));
        if (main && !sawSmtpHost)
            throw EMailProgramRefused(QStringLiteral("%1 names no outgoing server for the eMail Account: %2; nothing was changed.")
                                          .arg(Path, Account.AccountName));
        a.POPHost = sawRealHost ? realHost : a.OldPOPHost;
        // Recorded only where the program asked for a secure connection:
        // otherwise the client's port rule holds and the uninstall has
        // nothing to turn back on.
        a.POPSecurity = popSecure ? SecurityOfSocketType(3, a.OldPOPPort, 995) : QString();
        if (main)
            a.SMTPSecurity = smtpSocketType != 0 ? SecurityOfSocketType(smtpSocketType, a.OldSMTPPort, 465) : QString();
        RefuseProxyAsOriginal(a);
        // The host name of a server that has a real host name too.
        rAccountVars hostName = a;
        hostName.POPHost = a.OldPOPHost;
        RefuseProxyAsOriginal(hostName);
    }
    if (changed) {
        file.UseCRLF();
        TMailProgramText::SaveAll({&file});
    }
    Account = a;
    return true;
}

bool TNetscapeAdapters::ApplyNetscape7(rAccountVars &Account, int Mode)
{
    const QString path = GetNetscape7PrefsPath(Account);
    return !path.isEmpty() && EditNetscape7Prefs(path, Account, Mode);
}

// ---------------------------------------------------------------- rows

void BindNetscapeAdapters(TInstallersTable &Table, TAdapterHost &Host)
{
    auto adapters = std::make_shared<TNetscapeAdapters>(Host);
    BindRow(Table[rowMessenger], [adapters](int row) { return adapters->FindNetscape4Accounts(row); },
            [adapters](rAccountVars &a, TApplyMode mode) { return adapters->ApplyNetscape4(a, mode); });
    // Netscape 4's documentation does not say where it keeps its SSL choice.
    Table[rowMessenger].AsksForSecurity = true;
    BindRow(Table[rowNetscape67], [adapters](int row) { return adapters->FindNetscape7Accounts(row); },
            [adapters](rAccountVars &a, TApplyMode mode) { return adapters->ApplyNetscape7(a, mode); });
}
