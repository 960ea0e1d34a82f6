#pragma once
// Connects the POP3 accounts of a Thunderbird profile to the local proxy and
// back: lists them, points an account's servers at LOCALHOST and the local
// ports (install), restores what it had (uninstall), and tells whether it
// still points at the proxy (verify). Works on prefs.js and knows nothing of
// windows; the caller shows the messages.

#include "MailPrograms.h"
#include "PrefsFile.h"
#include "ThunderbirdProfile.h"
#include "WFAccounts.h"

#include <QString>
#include <QStringList>

namespace kv::thunderbird {

inline constexpr QLatin1StringView ProxyHost{"LOCALHOST"};

// One listed account: the text is its list text and section name.
struct ListedAccount
{
    QString text;
    QByteArray key; // e.g. "account1"
    bool isDefault = false;
};

// "Thunderbird: " + ("(D)" for the default account) + account key + "-" +
// display name, made safe as a section name of WFAccounts.ini. It carries no
// version, so that an upgrade of Thunderbird keeps the account's section.
QString accountText(const QByteArray &key, bool isDefault, const QString &name);

// Characters that would end or split a section header line (brackets, line
// ends, other control characters) become '_'.
QString safeSectionName(const QString &name);

// The account key and whether the account is the default one, read from a
// list text, old style ("Thunderbird 1.5 : (D)account1-pop.a.com") or new.
struct NameParts
{
    QByteArray key;
    bool isDefault = false;
};
NameParts parseAccountText(const QString &text);

// The POP3 accounts of the file, in the order of its account list. An
// account whose key an existing section of WFAccounts.ini already names
// (old style, another name, with or without "(D)") is listed under that
// section's name, so that its record is found again. Without a default
// account nothing is listed and *message says why.
QList<ListedAccount> findAccounts(const PrefsFile &prefs, const QStringList &sections, QString *message = nullptr);

// Thunderbird keys a server's folders (and its saved login) by a URI made
// of its store type, user name and host name, e.g. "mailbox://sam@pop.a.com";
// the user and the host are encoded as Thunderbird encodes them.
QByteArray serverUri(const QByteArray &storeType, const QByteArray &user, const QByteArray &host);

// A server's URI before and after its host name changed. The folders that
// other settings name by the old URI must then be named by the new one, as
// Thunderbird itself does when the user renames a server's host: else the
// copy to Sent never finishes, and filters and spam moves miss their
// folders.
struct UriMove
{
    QByteArray from;
    QByteArray to;
    bool isEmpty() const { return from.isEmpty() || from == to; }
    // The value with from (host letter case aside) replaced by to when it
    // names the server or one of its folders; otherwise the value as it was.
    QByteArray apply(const QByteArray &value) const;
};

// Moves the folder URIs of prefs.js: the identities' Sent, Drafts, Archives
// and Templates folders and every server's spam target.
void moveFolderUris(PrefsFile &prefs, const UriMove &move);
// Moves the target folders of the actions in a filter file
// (msgFilterRules.dat).
QByteArray moveFilterUris(const QByteArray &rules, const UriMove &move);
// The filter files of the profile's servers, as prefs.js places their
// folders.
QStringList filterFiles(const PrefsFile &prefs, const QString &profileFolder);

// Install, uninstall or verify on the loaded file, in memory only. False
// with *message when a line of the account's chain is missing or the change
// cannot be made safely; the file is then unchanged. *move gives the change
// of the server's URI (empty for verify), which prefs.js has already taken
// and the profile's filter files have still to take.
bool editPrefs(PrefsFile &prefs, rAccountVars &account, TApplyMode mode, QString *message = nullptr,
               UriMove *move = nullptr);

// Thunderbird keeps a saved password under its server's host name
// ("mailbox://host", "smtp://host"), and connecting changes that name to
// LOCALHOST; a login cannot be moved without the password store's key. So
// Thunderbird asks once more for each password the connected servers take.
// The text that tells the user so before the change; empty when neither
// server of the account takes a password or its chain does not resolve.
QString passwordNotice(const PrefsFile &prefs, const QString &accountName);

// The keys an install or uninstall of the account would change.
QByteArrayList keysToChange(const PrefsFile &prefs, const rAccountVars &account);

// The whole operation on a profile: loads its prefs.js, refuses to change it
// while Thunderbird holds the profile or while user.js sets one of the keys,
// edits, and (except for verify) saves it atomically with a backup, and
// moves the folder URIs of the filter files with it.
bool applyToProfile(const Profile &profile, rAccountVars &account, TApplyMode mode, QString *message = nullptr);

} // namespace kv::thunderbird
