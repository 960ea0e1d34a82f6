#include "ThunderbirdAdapter.h"

#include "Files.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <optional>

namespace kv::thunderbird {

namespace {

const QString NoDefaultMessage = QStringLiteral(
    "A Thunderbird default account designation is required.\r\nSet up a default in Thunderbird then try this again.");

// What the install writes, "LOCALHOST" in any letter case, is never an
// original server; neither is a port of the proxy's range (the scan drops an
// account whose old port lies there) nor a loopback address on one of the
// first proxy ports. Configure's apply refuses the same after the install,
// so the adapter refuses first, before prefs.js is touched. A real server on
// this computer on a port of its own is an original.
bool pointsAtProxy(const QString &host, int port)
{
    if (host.compare(ProxyHost, Qt::CaseInsensitive) == 0 || (port >= 2500 && port <= 2599))
        return true;
    const bool loopback = host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1");
    return loopback && port >= 2500 && port <= 2603;
}

// The store type of a POP3 server's folders.
const QByteArray MailboxStore = "mailbox";

// Folder settings that Thunderbird moves with a server's URI.
const QByteArrayList IdentityFolderKeys{".fcc_folder", ".draft_folder", ".archive_folder", ".stationery_folder"};
const QByteArrayList SpamTargetKeys{".spamActionTargetAccount", ".spamActionTargetFolder"};

QByteArray key3(const char *head, const QByteArray &middle, const char *tail)
{
    return QByteArray(head) + middle + tail;
}

// The keys of one account's chain, as far as the file resolves them.
struct Chain
{
    QByteArray account;
    bool isDefault = false;
    QByteArray identity;
    QByteArray smtp;   // the default account's outgoing server
    QByteArray server; // the incoming server
};

// A server's keys, where its lines stand (-1 for a missing line) and what
// they say.
struct ServerLines
{
    QByteArray portKey;
    QByteArray tlsKey;
    qsizetype hostLine = -1;
    QString host;
    qsizetype portLine = -1;
    int port = 0;
    int socketType = 0;
};

class Editor
{
public:
    Editor(PrefsFile &prefs, rAccountVars &account, TApplyMode mode) : m_prefs(prefs), m_account(account), m_mode(mode) {}

    bool run(QString *message);
    const UriMove &uriMove() const { return m_move; }
    // The account's chain, or nothing when a line of it is missing.
    std::optional<Chain> chain()
    {
        if (!resolve())
            return std::nullopt;
        return m_chain;
    }

private:
    bool fail(const QString &text)
    {
        m_message = text;
        return false;
    }
    // The line of the key, or a failure naming it.
    bool need(const QByteArray &key, qsizetype *index)
    {
        *index = m_prefs.find(key);
        if (*index < 0)
            return fail(QStringLiteral("Thunderbird's prefs.js has no line for %1.").arg(QString::fromUtf8(key)));
        return true;
    }
    bool portValue(qsizetype index, int *port)
    {
        bool ok = false;
        const auto line = m_prefs.line(index);
        *port = line ? line->value.trimmed().toInt(&ok) : 0;
        if (!ok)
            return fail(QStringLiteral("Thunderbird's prefs.js holds a port that is no number: %1.")
                            .arg(QString::fromUtf8(line ? line->key : QByteArray())));
        return true;
    }
    int intValue(const QByteArray &key, int def)
    {
        bool ok = false;
        const int v = m_prefs.value(key).trimmed().toInt(&ok);
        return ok ? v : def;
    }
    bool resolve();
    bool sharesProxyUri(const QByteArray &user) const;
    bool readServer(const QByteArray &prefix, const char *tlsName, ServerLines *lines);
    bool outgoing();
    bool incoming();
    void setSocketType(const QByteArray &key, int value);
    void pointAtProxy(const ServerLines &server, int localPort);

    PrefsFile &m_prefs;
    rAccountVars &m_account;
    TApplyMode m_mode;
    Chain m_chain;
    QString m_message;
    UriMove m_move;
};

bool Editor::resolve()
{
    const NameParts parts = parseAccountText(m_account.AccountName);
    m_chain.account = parts.key;
    m_chain.isDefault = parts.isDefault;
    if (m_chain.account.isEmpty())
        return fail(QStringLiteral("%1 names no Thunderbird account.").arg(m_account.AccountName));
    qsizetype index;
    if (!need(key3("mail.account.", m_chain.account, ".identities"), &index))
        return false;
    // The first identity is the account's own; further ones are aliases.
    m_chain.identity = m_prefs.line(index)->value.split(',').value(0).trimmed();
    if (!need(key3("mail.identity.", m_chain.identity, ".useremail"), &index))
        return false;
    m_account.EMailAddress = QString::fromUtf8(m_prefs.line(index)->value);
    if (m_chain.isDefault) {
        m_chain.smtp = m_prefs.value(key3("mail.identity.", m_chain.identity, ".smtpServer")).trimmed();
        if (m_chain.smtp.isEmpty()) {
            if (!need("mail.smtp.defaultserver", &index))
                return false;
            m_chain.smtp = m_prefs.line(index)->value.trimmed();
        }
    }
    if (!need(key3("mail.account.", m_chain.account, ".server"), &index))
        return false;
    m_chain.server = m_prefs.line(index)->value.trimmed();
    return true;
}

// The install turns a socket type line to plain and adds none, so the
// uninstall gives back the recorded type where a line stands: a server
// without one (port 995 alone made it TLS) keeps having none.
void Editor::setSocketType(const QByteArray &key, int value)
{
    const qsizetype index = m_prefs.find(key);
    if (index >= 0)
        m_prefs.setValue(index, QByteArray::number(value));
}

// The host line becomes LOCALHOST, the port the local one (a line is added
// in front of the host line where the server had none), and the link plain
// text, as it is on this computer.
void Editor::pointAtProxy(const ServerLines &server, int localPort)
{
    m_prefs.setValue(server.hostLine, ProxyHost.toString().toUtf8());
    if (server.portLine >= 0)
        m_prefs.setValue(server.portLine, QByteArray::number(localPort));
    else
        m_prefs.insert(server.hostLine, server.portKey, QByteArray::number(localPort), false);
    if (server.socketType != 0)
        setSocketType(server.tlsKey, 0);
}

// The server whose keys begin with prefix; its socket type's key ends in
// tlsName. Its host line must stand, and a port line hold a number.
bool Editor::readServer(const QByteArray &prefix, const char *tlsName, ServerLines *lines)
{
    lines->portKey = prefix + ".port";
    lines->tlsKey = prefix + tlsName;
    if (!need(prefix + ".hostname", &lines->hostLine))
        return false;
    lines->host = QString::fromUtf8(m_prefs.line(lines->hostLine)->value);
    lines->portLine = m_prefs.find(lines->portKey);
    lines->socketType = intValue(lines->tlsKey, 0);
    return lines->portLine < 0 || portValue(lines->portLine, &lines->port);
}

bool Editor::outgoing()
{
    ServerLines s;
    if (!readServer("mail.smtpserver." + m_chain.smtp, ".try_ssl", &s))
        return false;
    int port = s.port;
    switch (m_mode) {
    case amInstall: {
        if (s.portLine < 0) // Thunderbird's own default for a server without a port
            port = s.socketType == 3 ? 465 : 587;
        if (pointsAtProxy(s.host, port))
            return fail(QStringLiteral("Thunderbird's outgoing server points at the local proxy or one of its ports; "
                                       "restore its real server in Thunderbird first."));
        m_account.SMTPHost = s.host;
        m_account.OldSMTPPort = port;
        m_account.SMTPSecurity = SecurityOfSocketType(s.socketType, port, 465);
        pointAtProxy(s, m_account.LocalSMTPPort);
        return true;
    }
    case amUninstall:
        if (m_account.SMTPHost.isEmpty())
            return fail(QStringLiteral("%1 keeps no outgoing server to restore.").arg(m_account.AccountName));
        m_prefs.setValue(s.hostLine, m_account.SMTPHost.toUtf8());
        if (s.portLine >= 0)
            m_prefs.setValue(s.portLine, QByteArray::number(m_account.OldSMTPPort));
        setSocketType(s.tlsKey, SocketTypeOfSecurity(m_account.SMTPSecurity));
        return true;
    case amVerify:
        if (s.host != ProxyHost)
            return false;
        return s.portLine < 0 || port == m_account.LocalSMTPPort;
    case amUsesProxy:
        return LeadsToProxy(s.host, s.portLine < 0 ? (s.socketType == 3 ? 465 : 587) : port);
    }
    return false;
}

bool Editor::incoming()
{
    const QByteArray prefix = "mail.server." + m_chain.server;
    ServerLines s;
    if (!readServer(prefix, ".socketType", &s))
        return false;
    int port = s.port;
    const QByteArray user = m_prefs.value(prefix + ".userName");
    const qsizetype r = m_prefs.find(prefix + ".realhostname");
    // Thunderbird connects to realhostname when the server has one.
    const QString realHost = r >= 0 ? QString::fromUtf8(m_prefs.line(r)->value) : QString();
    switch (m_mode) {
    case amInstall: {
        if (s.portLine < 0)
            port = s.socketType == 3 ? 995 : 110;
        const QString connectsTo = realHost.isEmpty() ? s.host : realHost;
        if (pointsAtProxy(connectsTo, port))
            return fail(QStringLiteral("%1 points at the local proxy or one of its ports; restore its real server in Thunderbird first.")
                            .arg(m_account.AccountName));
        if (sharesProxyUri(user))
            return fail(QStringLiteral("Another Thunderbird account of the user %1 is connected to Kestrelvane already: on "
                                       "LOCALHOST Thunderbird would mix up the two accounts' folders. Disconnect it first.")
                            .arg(QString::fromUtf8(user)));
        m_account.POPHost = connectsTo;
        m_account.OldPOPHost = s.host;
        m_account.OldPOPPort = port;
        m_account.POPSecurity = SecurityOfSocketType(s.socketType, port, 995);
        if (r >= 0)
            m_prefs.setValue(r, ProxyHost.toString().toUtf8());
        pointAtProxy(s, m_account.LocalPOPPort);
        m_move = {serverUri(MailboxStore, user, s.host.toUtf8()),
                  serverUri(MailboxStore, user, ProxyHost.toString().toUtf8())};
        moveFolderUris(m_prefs, m_move);
        return true;
    }
    case amUninstall: {
        if (m_account.OldPOPHost.isEmpty() && m_account.POPHost.isEmpty())
            return fail(QStringLiteral("%1 keeps no POP3 server to restore.").arg(m_account.AccountName));
        const QString ownHost = m_account.OldPOPHost.isEmpty() ? m_account.POPHost : m_account.OldPOPHost;
        m_prefs.setValue(s.hostLine, ownHost.toUtf8());
        if (r >= 0)
            m_prefs.setValue(r, (m_account.POPHost.isEmpty() ? ownHost : m_account.POPHost).toUtf8());
        if (s.portLine >= 0)
            m_prefs.setValue(s.portLine, QByteArray::number(m_account.OldPOPPort));
        setSocketType(s.tlsKey, SocketTypeOfSecurity(m_account.POPSecurity));
        // Also what Thunderbird named by LOCALHOST while connected.
        m_move = {serverUri(MailboxStore, user, s.host.toUtf8()), serverUri(MailboxStore, user, ownHost.toUtf8())};
        moveFolderUris(m_prefs, m_move);
        return true;
    }
    case amVerify:
        if (s.host != ProxyHost || (r >= 0 && realHost != ProxyHost))
            return false;
        return s.portLine < 0 || port == m_account.LocalPOPPort;
    case amUsesProxy: {
        if (s.portLine < 0)
            port = s.socketType == 3 ? 995 : 110;
        return LeadsToProxy(realHost.isEmpty() ? s.host : realHost, port);
    }
    }
    return false;
}

// Another POP3 server of the same user on LOCALHOST would have the same URI
// as this one once it is connected.
bool Editor::sharesProxyUri(const QByteArray &user) const
{
    for (qsizetype i = 0; i < m_prefs.lineCount(); ++i) {
        const auto line = m_prefs.line(i);
        if (!line || !line->key.startsWith("mail.server.") || !line->key.endsWith(".hostname"))
            continue;
        const QByteArray prefix = line->key.chopped(int(qstrlen(".hostname")));
        if (prefix != "mail.server." + m_chain.server && m_prefs.value(prefix + ".userName") == user
            && m_prefs.value(prefix + ".type").compare("pop3", Qt::CaseInsensitive) == 0
            && QString::fromUtf8(line->value).compare(ProxyHost, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

bool Editor::run(QString *message)
{
    // Either server still leading to the proxy is enough to use it.
    const bool ok = m_mode == amUsesProxy ? resolve() && ((m_chain.isDefault && outgoing()) || incoming())
                                          : resolve() && (!m_chain.isDefault || outgoing()) && incoming();
    if (!ok && message)
        *message = m_message;
    return ok;
}

// Whether the server logs in with a password Thunderbird may have saved: it
// has a user name and its method is none of no login (1), Kerberos (5), a
// TLS certificate (7) or OAuth2 (10). Thunderbird's default is a password.
bool takesPassword(const PrefsFile &prefs, const QByteArray &prefix, const QByteArray &userKey)
{
    if (prefs.value(prefix + userKey).trimmed().isEmpty())
        return false;
    bool ok = false;
    const int method = prefs.value(prefix + ".authMethod").trimmed().toInt(&ok);
    return !ok || !QList<int>{1, 5, 7, 10}.contains(method);
}

// The keys whose values differ between the two versions of a file.
QByteArrayList changedKeys(const PrefsFile &before, const PrefsFile &after)
{
    QByteArrayList keys;
    for (qsizetype i = 0; i < after.lineCount(); ++i) {
        const auto line = after.line(i);
        if (line && (!before.has(line->key) || before.value(line->key) != line->value))
            keys.append(line->key);
    }
    return keys;
}

// Whether any server of the file still points at the proxy.
bool anyServerOnProxy(const PrefsFile &prefs)
{
    for (qsizetype i = 0; i < prefs.lineCount(); ++i) {
        const auto line = prefs.line(i);
        if (line && (line->key.startsWith("mail.server.") || line->key.startsWith("mail.smtpserver."))
            && (line->key.endsWith(".hostname") || line->key.endsWith(".realhostname"))
            && QString::fromUtf8(line->value).compare(ProxyHost, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

} // namespace

QByteArray serverUri(const QByteArray &storeType, const QByteArray &user, const QByteArray &host)
{
    // encodeURIComponent: all but letters, digits and -_.!~*'()
    const auto encode = [](const QByteArray &text) { return QUrl::toPercentEncoding(QString::fromUtf8(text), "!*'()"); };
    const QByteArray auth = user.isEmpty() ? QByteArray() : encode(user) + '@';
    return storeType + "://" + auth + encode(host.contains(':') ? '[' + host + ']' : host);
}

QByteArray UriMove::apply(const QByteArray &value) const
{
    if (isEmpty() || value.size() < from.size() || (value.size() > from.size() && value[from.size()] != '/'))
        return value;
    // Host names are the same in any letter case; the rest is not.
    const qsizetype hostAt = from.indexOf('@') >= 0 ? from.indexOf('@') + 1 : from.indexOf("://") + 3;
    if (!value.startsWith(from.left(hostAt)) || value.mid(hostAt, from.size() - hostAt).compare(from.mid(hostAt), Qt::CaseInsensitive) != 0)
        return value;
    return to + value.mid(from.size());
}

void moveFolderUris(PrefsFile &prefs, const UriMove &move)
{
    if (move.isEmpty())
        return;
    for (qsizetype i = 0; i < prefs.lineCount(); ++i) {
        const auto line = prefs.line(i);
        if (!line || !line->quoted)
            continue;
        const auto endsWithOne = [&](const QByteArrayList &tails) {
            return std::any_of(tails.begin(), tails.end(), [&](const QByteArray &tail) { return line->key.endsWith(tail); });
        };
        if ((line->key.startsWith("mail.identity.") && endsWithOne(IdentityFolderKeys))
            || (line->key.startsWith("mail.server.") && endsWithOne(SpamTargetKeys)))
            prefs.setValue(i, move.apply(line->value));
    }
}

QByteArray moveFilterUris(const QByteArray &rules, const UriMove &move)
{
    static const QByteArray head = "actionValue=\"";
    QByteArrayList lines = rules.split('\n');
    for (QByteArray &line : lines) {
        if (!line.startsWith(head))
            continue;
        const qsizetype end = line.lastIndexOf('"');
        if (end < head.size())
            continue;
        line = head + move.apply(line.mid(head.size(), end - head.size())) + line.mid(end);
    }
    return lines.join('\n');
}

QStringList filterFiles(const PrefsFile &prefs, const QString &profileFolder)
{
    static const QByteArray relative = ".directory-rel", absolute = ".directory", profileTag = "[ProfD]";
    QStringList files;
    for (qsizetype i = 0; i < prefs.lineCount(); ++i) {
        const auto line = prefs.line(i);
        if (!line || !line->key.startsWith("mail.server."))
            continue;
        QString folder;
        if (line->key.endsWith(relative) && line->value.startsWith(profileTag))
            folder = profileFolder + QLatin1Char('/') + QString::fromUtf8(line->value.mid(profileTag.size()));
        else if (line->key.endsWith(absolute) && !prefs.has(line->key.chopped(absolute.size()) + relative))
            folder = QString::fromUtf8(line->value);
        if (folder.isEmpty())
            continue;
        const QString file = QDir::cleanPath(folder + QStringLiteral("/msgFilterRules.dat"));
        if (!files.contains(file))
            files.append(file);
    }
    return files;
}

QString safeSectionName(const QString &name)
{
    return SafeSectionName(name);
}

QString accountText(const QByteArray &key, bool isDefault, const QString &name)
{
    return safeSectionName(QStringLiteral("Thunderbird: ") + (isDefault ? QStringLiteral("(D)") : QString())
                           + QString::fromUtf8(key) + QLatin1Char('-') + name);
}

NameParts parseAccountText(const QString &text)
{
    NameParts parts;
    const qsizetype colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return parts;
    QString acct = text.mid(colon + 1);
    acct = acct.left(acct.indexOf(QLatin1Char('-')) < 0 ? acct.size() : acct.indexOf(QLatin1Char('-'))).trimmed();
    if (acct.startsWith(QLatin1Char('('))) {
        parts.isDefault = true;
        acct = acct.mid(acct.indexOf(QLatin1Char(')')) + 1);
    }
    parts.key = acct.trimmed().toUtf8();
    return parts;
}

QList<ListedAccount> findAccounts(const PrefsFile &prefs, const QStringList &sections, QString *message)
{
    QList<ListedAccount> result;
    if (!prefs.has("mail.accountmanager.defaultaccount")) {
        if (message)
            *message = NoDefaultMessage;
        return result;
    }
    const QByteArray defaultKey = prefs.value("mail.accountmanager.defaultaccount").trimmed();
    for (QByteArray acct : prefs.value("mail.accountmanager.accounts").split(',')) {
        acct = acct.trimmed();
        if (acct.isEmpty())
            continue;
        const QByteArray server = prefs.value(key3("mail.account.", acct, ".server")).trimmed();
        if (server.isEmpty() || !prefs.has(key3("mail.account.", acct, ".identities")))
            continue;
        if (prefs.value(key3("mail.server.", server, ".type")).compare("pop3", Qt::CaseInsensitive) != 0)
            continue;
        const QByteArray nameKey = key3("mail.server.", server, ".name");
        const QString name = QString::fromUtf8(prefs.has(nameKey) ? prefs.value(nameKey) : acct);
        ListedAccount item;
        item.key = acct;
        item.isDefault = acct.compare(defaultKey, Qt::CaseInsensitive) == 0;
        item.text = accountText(acct, item.isDefault, name);
        // A section that already names this account keeps its record: the
        // same name in any letter case first, else one with the same key.
        const auto same = std::find_if(sections.begin(), sections.end(), [&](const QString &section) {
            return section.compare(item.text, Qt::CaseInsensitive) == 0;
        });
        const auto sameKey = std::find_if(sections.begin(), sections.end(), [&](const QString &section) {
            return section.startsWith(QLatin1String("Thunderbird"), Qt::CaseInsensitive) && parseAccountText(section).key == acct;
        });
        if (same != sections.end())
            item.text = *same;
        else if (sameKey != sections.end())
            item.text = *sameKey;
        result.append(item);
    }
    return result;
}

bool editPrefs(PrefsFile &prefs, rAccountVars &account, TApplyMode mode, QString *message, UriMove *move)
{
    // Work on copies: a failure leaves both the file's lines and the record
    // as they were.
    PrefsFile work = prefs;
    rAccountVars fields = account;
    Editor editor(work, fields, mode);
    if (!editor.run(message))
        return false;
    prefs = work;
    account = fields;
    if (move)
        *move = editor.uriMove();
    return true;
}

QString passwordNotice(const PrefsFile &prefs, const QString &accountName)
{
    PrefsFile copy = prefs;
    rAccountVars record;
    record.AccountName = accountName;
    const std::optional<Chain> chain = Editor(copy, record, amVerify).chain();
    if (!chain)
        return {};
    QStringList logins;
    const auto add = [&](const QByteArray &prefix, const QByteArray &userKey, const QString &what) {
        if (takesPassword(prefs, prefix, userKey))
            logins.append(QStringLiteral("    %1 on %2 (%3)")
                              .arg(QString::fromUtf8(prefs.value(prefix + userKey).trimmed()),
                                   QString::fromUtf8(prefs.value(prefix + ".hostname").trimmed()), what));
    };
    add("mail.server." + chain->server, ".userName", QStringLiteral("incoming mail"));
    if (chain->isDefault)
        add("mail.smtpserver." + chain->smtp, ".username", QStringLiteral("outgoing mail"));
    if (logins.isEmpty())
        return {};
    return QStringLiteral("Thunderbird keeps saved passwords under the name of their server, and the account %1 will "
                          "reach its servers through Kestrelvane on LOCALHOST. So Thunderbird will ask once for the "
                          "password of:\r\n%2\r\nEnter the same password as before and let Thunderbird remember it. "
                          "The passwords saved for the servers themselves are kept and used again when the account "
                          "is disconnected.")
        .arg(accountName, logins.join(QStringLiteral("\r\n")));
}

QByteArrayList keysToChange(const PrefsFile &prefs, const rAccountVars &account)
{
    const NameParts parts = parseAccountText(account.AccountName);
    QByteArrayList keys;
    const QByteArray server = prefs.value(key3("mail.account.", parts.key, ".server")).trimmed();
    for (const char *tail : {".hostname", ".realhostname", ".port", ".socketType"})
        keys.append("mail.server." + server + tail);
    if (parts.isDefault) {
        const QByteArray identity = prefs.value(key3("mail.account.", parts.key, ".identities")).split(',').value(0).trimmed();
        QByteArray smtp = prefs.value(key3("mail.identity.", identity, ".smtpServer")).trimmed();
        if (smtp.isEmpty())
            smtp = prefs.value("mail.smtp.defaultserver").trimmed();
        for (const char *tail : {".hostname", ".port", ".try_ssl"})
            keys.append("mail.smtpserver." + smtp + tail);
    }
    return keys;
}

bool applyToProfile(const Profile &profile, rAccountVars &account, TApplyMode mode, QString *message)
{
    PrefsFile prefs;
    if (!prefs.load(profile.prefsPath, message))
        return false;
    if (!ReadsOnly(mode)) {
        if (profileHolder(profile.folder) != 0) {
            if (message)
                *message = QStringLiteral("Thunderbird is running with the profile %1. Close Thunderbird, then try again.")
                               .arg(profile.folder);
            return false;
        }
        // Also the folder keys the change would move with the server.
        QByteArrayList keys = keysToChange(prefs, account);
        PrefsFile trial = prefs;
        rAccountVars trialAccount = account;
        if (editPrefs(trial, trialAccount, mode))
            keys += changedKeys(prefs, trial);
        const QByteArrayList overridden = userJsOverrides(profile.folder, keys);
        if (!overridden.isEmpty()) {
            if (message)
                *message = QStringLiteral("The file user.js of the Thunderbird profile %1 sets %2, so Thunderbird would undo "
                                          "this change at its next start. Remove those lines from user.js, then try again.")
                               .arg(profile.folder, QString::fromUtf8(overridden.join(", ")));
            return false;
        }
    }
    const QByteArray before = prefs.text();
    UriMove move;
    if (!editPrefs(prefs, account, mode, message, &move))
        return false;
    if (ReadsOnly(mode))
        return true;
    // The filter files that name the server's folders, read before anything
    // is written: one that cannot be read stops the change.
    struct FilterFile
    {
        QString path;
        QByteArray before;
        QByteArray after;
    };
    QList<FilterFile> filters;
    for (const QString &path : filterFiles(prefs, profile.folder)) {
        FilterFile filter{path, {}, {}};
        QString why;
        const ReadStatus status = readWholeFile(path, &filter.before, &why);
        if (status == ReadStatus::Missing)
            continue;
        if (status == ReadStatus::Failed) {
            if (message)
                *message = QStringLiteral("%1 cannot be read: %2").arg(path, why);
            return false;
        }
        filter.after = moveFilterUris(filter.before, move);
        if (filter.after != filter.before)
            filters.append(filter);
    }
    if (!prefs.save(message))
        return false;
    // The change is checked on the files as they now are; one that did not
    // hold is taken back whole.
    const auto putBack = [&](qsizetype written, const QString &what) {
        kv::writeFileAtomically(profile.prefsPath, before);
        for (qsizetype i = 0; i < written; ++i)
            kv::writeFileAtomically(filters[i].path, filters[i].before);
        if (message)
            *message = QStringLiteral("%1 did not keep the change; it was put back as it was.").arg(what);
        return false;
    };
    for (qsizetype i = 0; i < filters.size(); ++i)
        if (!kv::writeFileAtomically(filters[i].path, filters[i].after))
            return putBack(i, filters[i].path);
    PrefsFile written;
    rAccountVars check = account;
    if (!written.load(profile.prefsPath) || written.text() != prefs.text()
        || (mode == amInstall && !editPrefs(written, check, amVerify)))
        return putBack(filters.size(), profile.prefsPath);
    // Once nothing points at the proxy the backup would only hold a
    // connected file, which nobody must restore.
    if (mode == amUninstall && !anyServerOnProxy(written))
        QFile::remove(prefs.backupPath());
    return true;
}

} // namespace kv::thunderbird
