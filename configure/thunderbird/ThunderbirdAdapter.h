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

// Install, uninstall or verify on the loaded file, in memory only. False
// with *message when a line of the account's chain is missing or the change
// cannot be made safely; the file is then unchanged.
bool editPrefs(PrefsFile &prefs, rAccountVars &account, TApplyMode mode, QString *message = nullptr);

// The keys an install or uninstall of the account would change.
QByteArrayList keysToChange(const PrefsFile &prefs, const rAccountVars &account);

// The whole operation on a profile: loads its prefs.js, refuses to change it
// while Thunderbird holds the profile or while user.js sets one of the keys,
// edits, and (except for verify) saves it atomically with a backup.
bool applyToProfile(const Profile &profile, rAccountVars &account, TApplyMode mode, QString *message = nullptr);

} // namespace kv::thunderbird
