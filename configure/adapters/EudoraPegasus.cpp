#include "EudoraPegasus.h"

#include "JXUtil.h"
#include "Registry.h"
#include "RegistryValues.h"

#include <memory>

namespace {

const QString Localhost = QStringLiteral("LOCALHOST");

bool isLocalhost(const QString &host)
{
    return host.compare(Localhost, Qt::CaseInsensitive) == 0;
}

QString latin(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes);
}

// The sections and keys of an INI file's lines, as the Windows profile
// functions read them: names match without regard to letter case, values
// are trimmed. A write replaces only its own line.
class IniText
{
public:
    explicit IniText(TMailProgramText &file) : m_file(file) {}

    int SectionLine(const QString &section) const
    {
        for (int i = 0; i < m_file.Lines.size(); ++i) {
            const QString line = latin(m_file.Lines[i]).trimmed();
            if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))
                && line.mid(1, line.size() - 2).trimmed().compare(section, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }
    bool HasSection(const QString &section) const { return SectionLine(section) >= 0; }

    // The lines of the section that hold something.
    QStringList SectionLines(const QString &section) const
    {
        QStringList lines;
        const int start = SectionLine(section);
        if (start < 0)
            return lines;
        for (int i = start + 1; i < End(start); ++i) {
            const QString line = latin(m_file.Lines[i]).trimmed();
            if (!line.isEmpty() && !line.startsWith(QLatin1Char(';')))
                lines.append(line);
        }
        return lines;
    }

    QString Read(const QString &section, const QString &key, const QString &def = {}) const
    {
        const int line = KeyLine(section, key);
        if (line < 0)
            return def;
        const QByteArray &text = m_file.Lines[line];
        return latin(text.mid(text.indexOf('=') + 1)).trimmed();
    }
    bool Exists(const QString &section, const QString &key) const { return KeyLine(section, key) >= 0; }

    // The section must exist.
    void Write(const QString &section, const QString &key, const QString &value)
    {
        const int line = KeyLine(section, key);
        if (line >= 0) {
            QByteArray &text = m_file.Lines[line];
            text = text.left(text.indexOf('=') + 1) + value.toLatin1();
            return;
        }
        const int start = SectionLine(section);
        int at = start + 1;
        for (int i = start + 1; i < End(start); ++i)
            if (!m_file.Lines[i].trimmed().isEmpty())
                at = i + 1;
        m_file.Lines.insert(at, key.toLatin1() + '=' + value.toLatin1());
        m_file.Ends.insert(at, m_file.Ends.value(start, "\r\n").isEmpty() ? QByteArray("\r\n") : m_file.Ends[start]);
        if (at == m_file.Lines.size() - 1 && m_file.Ends.value(at - 1).isEmpty())
            m_file.Ends[at - 1] = m_file.Ends[at];
    }

private:
    int End(int start) const
    {
        for (int i = start + 1; i < m_file.Lines.size(); ++i)
            if (m_file.Lines[i].trimmed().startsWith('['))
                return i;
        return int(m_file.Lines.size());
    }
    int KeyLine(const QString &section, const QString &key) const
    {
        const int start = SectionLine(section);
        if (start < 0)
            return -1;
        for (int i = start + 1; i < End(start); ++i) {
            const QByteArray &text = m_file.Lines[i];
            const qsizetype eq = text.indexOf('=');
            if (eq > 0 && latin(text.left(eq)).trimmed().compare(key, Qt::CaseInsensitive) == 0)
                return i;
        }
        return -1;
    }

    TMailProgramText &m_file;
};

// A port as the program reads it; its default where the text is no number.
int portOr(const QString &text, int def)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    return ok ? port : def;
}

// Whether a Pegasus definition file's Host and Port lines lead to the proxy.
bool definitionLeadsToProxy(const TMailProgramText &file, int defaultPort)
{
    QString host;
    int port = defaultPort;
    for (const QByteArray &line : file.Lines) {
        QString rest = latin(line);
        QString key;
        CutToken(rest, QLatin1Char(':'), key);
        if (key.trimmed() == QLatin1String("Host"))
            host = rest.trimmed();
        else if (key.trimmed() == QLatin1String("Port"))
            port = portOr(rest, defaultPort);
    }
    return LeadsToProxy(host, port);
}

int portNumber(const QString &text, const QString &what, const QString &file)
{
    bool ok = false;
    const int port = text.trimmed().toInt(&ok);
    if (!ok)
        throw EMailProgramRefused(QStringLiteral("%1 in %2 is not a number (\"%3\"); nothing was changed.").arg(what, file, text));
    return port;
}

} // namespace

// ---------------------------------------------------------------- Eudora

void TEudoraPegasusAdapters::GetEudoraIniPath(QString &Path)
{
    Path.clear();
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\Commandline")))
        return;
    QString rest = ReadRegText(reg, QStringLiteral("Current"));
    while (Path.isEmpty() && !rest.trimmed().isEmpty()) {
        QString word;
        CutToken(rest, QLatin1Char(' '), word);
        word = word.trimmed();
        if (word.size() >= 5 && word.right(4).compare(QLatin1String(".INI"), Qt::CaseInsensitive) == 0)
            Path = word;
    }
}

QString TEudoraPegasusAdapters::EudoraIniFile()
{
    QString path;
    GetEudoraIniPath(path);
    return path.isEmpty() ? QString() : ResolveMailProgramFile(m_host.Reg().prefix(), path);
}

bool TEudoraPegasusAdapters::FindEudoraAccounts(int RowIndex)
{
    TMailProgramText file;
    try {
        const QString path = EudoraIniFile();
        if (path.isEmpty())
            return false;
        file.Load(path);
    } catch (const EMailProgramRefused &) {
        // Told when the user connects an account of it.
        return false;
    }
    m_host.AddAccountItem(QStringLiteral("Qualcomm: Eudora - Dominant"), RowIndex, false);
    const QStringList lines = IniText(file).SectionLines(QStringLiteral("Personalities"));
    for (QString line : lines) {
        QString head;
        CutToken(line, QLatin1Char('-'), head);
        if (!line.trimmed().isEmpty())
            m_host.AddAccountItem(QStringLiteral("Qualcomm: Eudora - ") + line.trimmed(), RowIndex, false);
    }
    return true;
}

bool TEudoraPegasusAdapters::ApplyEudora(rAccountVars &Account, int Mode)
{
    if (Mode != amInstall && Mode != amUninstall && !ReadsOnly(Mode))
        return false;
    QString personality = Account.AccountName;
    QString head;
    CutToken(personality, QLatin1Char('-'), head);
    personality = personality.trimmed();
    const QString section = personality == QLatin1String("Dominant") ? QStringLiteral("Settings")
                                                                     : QStringLiteral("Persona-") + personality;
    const QString path = EudoraIniFile();
    if (path.isEmpty())
        return false;
    TMailProgramText file;
    file.Load(path);
    IniText ini(file);
    if (!ini.HasSection(section)) {
        if (ReadsOnly(Mode))
            return false;
        throw EMailProgramRefused(QStringLiteral("The Eudora personality \"%1\" is not in %2 any more; nothing was changed.")
                                      .arg(personality, path));
    }
    const auto read = [&](const char *key, const QString &def = {}) { return ini.Read(section, QString::fromLatin1(key), def); };
    QString userPart = read("POPAccount");
    const qsizetype at = userPart.lastIndexOf(QLatin1Char('@'));
    userPart = at >= 0 ? userPart.left(at + 1) : QString();
    // A value that was not there is not added when it is restored empty.
    const auto write = [&](const char *key, const QString &value) {
        if (!value.isEmpty() || ini.Exists(section, QString::fromLatin1(key)))
            ini.Write(section, QString::fromLatin1(key), value);
    };

    if (Mode == amUsesProxy)
        return LeadsToProxy(read("POPServer"), portOr(read("PopPort"), 110))
               || LeadsToProxy(read("SMTPServer"), portOr(read("SMTPPort"), 25));
    if (Mode == amVerify) {
        Account.EMailAddress = read("ReturnAddress");
        return isLocalhost(read("POPServer")) && isLocalhost(read("SMTPServer"))
               && read("SMTPPort", QStringLiteral("25")) == QString::number(Account.LocalSMTPPort)
               && read("PopPort", QStringLiteral("110")) == QString::number(Account.LocalPOPPort);
    }
    rAccountVars a = Account;
    if (Mode == amInstall) {
        a.OldPOPPort = portNumber(read("PopPort", QStringLiteral("110")), QStringLiteral("PopPort"), path);
        a.OldSMTPPort = portNumber(read("SMTPPort", QStringLiteral("25")), QStringLiteral("SMTPPort"), path);
        a.SMTPHost = read("SMTPServer");
        a.OldPOPHost = read("POPServer");
        a.POPHost = a.OldPOPHost;
        // Without a POPServer Eudora takes the host from POPAccount.
        if (a.POPHost.isEmpty() && at >= 0)
            a.POPHost = read("POPAccount").mid(at + 1).trimmed();
        a.EMailAddress = read("ReturnAddress");
        RefuseProxyAsOriginal(a);
        write("PopPort", QString::number(a.LocalPOPPort));
        write("SMTPPort", QString::number(a.LocalSMTPPort));
        write("POPServer", Localhost);
        write("SMTPServer", Localhost);
        write("POPAccount", userPart + Localhost);
    } else {
        write("PopPort", QString::number(a.OldPOPPort));
        write("SMTPPort", QString::number(a.OldSMTPPort));
        write("POPServer", a.OldPOPHost);
        write("SMTPServer", a.SMTPHost);
        write("POPAccount", userPart + a.POPHost);
    }
    TMailProgramText::SaveAll({&file});
    Account = a;
    return true;
}

// ---------------------------------------------------------------- Pegasus

bool TEudoraPegasusAdapters::FindPegasusAccounts(int RowIndex)
{
    if (!m_host.Reg().openKey(QStringLiteral("\\Software\\Pegasus Mail\\BaseDir")))
        return false;
    m_host.AddAccountItem(QStringLiteral("Pegasus Mail"), RowIndex, false);
    return true;
}

bool TEudoraPegasusAdapters::ApplyPegasus(rAccountVars &Account, int Mode)
{
    kv::Registry &reg = m_host.Reg();
    if (!reg.openKey(QStringLiteral("\\Software\\Pegasus Mail\\BaseDir")))
        return false;
    const QString base = ReadRegText(reg, QString());
    // Folder names are looked up without regard to letter case, as Windows
    // does: "Mail\Admin" and "mail\admin" are one folder.
    const QString pmail = ResolveMailProgramFile(reg.prefix(), base + QStringLiteral("\\Mail\\Admin\\PMAIL.ini"));
    if (pmail.isEmpty())
        return false;
    TMailProgramText settings;
    settings.Load(pmail);
    IniText ini(settings);
    const QString section = QStringLiteral("Pegasus Mail for Windows");
    const auto firstField = [&](const char *key) {
        return ini.Read(section, QString::fromLatin1(key)).section(QLatin1Char(','), 0, 0).trimmed();
    };
    rAccountVars a = Account;
    a.EMailAddress = ini.Read(section, QStringLiteral("Internet E-mail Address"));
    const QString smtpName = firstField("SMTP Definition");
    const QString popName = firstField("POP3 Definition");
    if (smtpName.isEmpty() || popName.isEmpty()) {
        Account.EMailAddress = a.EMailAddress;
        return false;
    }
    const QString folder = base + QStringLiteral("\\mail\\admin\\");
    TMailProgramText smtp;
    TMailProgramText pop;
    for (const auto &[file, name] : {std::pair{&smtp, smtpName}, std::pair{&pop, popName}}) {
        const QString path = ResolveMailProgramFile(reg.prefix(), folder + name);
        if (path.isEmpty())
            throw EMailProgramRefused(QStringLiteral("Pegasus Mail's definition file %1 cannot be found in %2; nothing was changed.")
                                          .arg(name, folder));
        file->Load(path);
    }
    if (Mode == amUsesProxy)
        return definitionLeadsToProxy(smtp, 25) || definitionLeadsToProxy(pop, 110);
    const bool ok = EditPegasusDefinition(smtp, true, a, Mode) && EditPegasusDefinition(pop, false, a, Mode);
    if (ok && Mode == amInstall)
        RefuseProxyAsOriginal(a);
    if (ok && Mode != amVerify)
        TMailProgramText::SaveAll({&smtp, &pop});
    if (ok || Mode == amVerify)
        Account = a;
    else
        Account.EMailAddress = a.EMailAddress;
    return ok;
}

bool TEudoraPegasusAdapters::EditPegasusDefinition(TMailProgramText &File, bool IsSMTP, rAccountVars &Account, int Mode)
{
    if (File.Lines.isEmpty() || (Mode != amInstall && Mode != amUninstall && Mode != amVerify))
        return false;
    QString &host = IsSMTP ? Account.SMTPHost : Account.POPHost;
    int &oldPort = IsSMTP ? Account.OldSMTPPort : Account.OldPOPPort;
    const int localPort = IsSMTP ? Account.LocalSMTPPort : Account.LocalPOPPort;
    const QString name = File.Path();
    bool sawHost = false;
    bool sawPort = false;
    rAccountVars planned = Account;
    QString &newHost = IsSMTP ? planned.SMTPHost : planned.POPHost;
    int &newOldPort = IsSMTP ? planned.OldSMTPPort : planned.OldPOPPort;
    for (QByteArray &line : File.Lines) {
        QString rest = latin(line);
        QString key;
        CutToken(rest, QLatin1Char(':'), key);
        key = key.trimmed();
        if (key == QLatin1String("Host")) {
            sawHost = true;
            const QString value = rest.trimmed();
            if (Mode == amInstall) {
                newHost = value;
                line = "Host     : " + Localhost.toLatin1();
            } else if (Mode == amUninstall) {
                if (isLocalhost(value)) {
                    line = "Host     : " + host.toLatin1();
                    newHost.clear();
                }
            } else if (!isLocalhost(value)) {
                return false;
            }
        } else if (key == QLatin1String("Port")) {
            sawPort = true;
            const int port = portNumber(rest, QStringLiteral("The Port line"), name);
            if (Mode == amInstall) {
                newOldPort = port;
                line = "Port     :" + QByteArray::number(localPort);
            } else if (Mode == amUninstall) {
                // Back in the form Pegasus writes it.
                if (port == localPort)
                    line = "Port     : " + QByteArray::number(oldPort);
            } else if (port != localPort) {
                return false;
            }
        }
    }
    if (!sawHost || !sawPort) {
        if (Mode == amVerify)
            return false;
        if (Mode == amInstall)
            throw EMailProgramRefused(QStringLiteral("%1 has no %2 line; Pegasus Mail would not reach the proxy, so nothing was changed.")
                                          .arg(name, sawHost ? QStringLiteral("Port") : QStringLiteral("Host")));
    }
    Account = planned;
    return true;
}

// ---------------------------------------------------------------- rows

void BindEudoraPegasusAdapters(TInstallersTable &Table, TAdapterHost &Host)
{
    auto adapters = std::make_shared<TEudoraPegasusAdapters>(Host);
    BindRow(Table[rowEudora], [adapters](int row) { return adapters->FindEudoraAccounts(row); },
            [adapters](rAccountVars &a, TApplyMode mode) { return adapters->ApplyEudora(a, mode); });
    BindRow(Table[rowPegasus], [adapters](int row) { return adapters->FindPegasusAccounts(row); },
            [adapters](rAccountVars &a, TApplyMode mode) { return adapters->ApplyPegasus(a, mode); });
    // Neither program's documentation says where it keeps its SSL choice.
    Table[rowEudora].AsksForSecurity = true;
    Table[rowPegasus].AsksForSecurity = true;
}
