// Row 8 of Configure's mail-program table: the Thunderbird adapter's
// handlers, over the current user's default Thunderbird profile.

#include "FileNames.h"
#include "IniFile.h"
#include "MailPrograms.h"
#include "ProgramFolder.h"
#include "ThunderbirdAdapter.h"

#include <QFileInfo>

using namespace kv::thunderbird;

namespace {

std::optional<Profile> currentProfile()
{
    return findDefaultProfile(Places::fromEnvironment());
}

bool findThunderbirdAccounts(TAdapterHost &host, int rowIndex)
{
    const auto profile = currentProfile();
    if (!profile)
        return false;
    PrefsFile prefs;
    QString refused;
    if (!prefs.load(profile->prefsPath, &refused)) {
        // A profile without its prefs.js holds no account yet.
        if (QFileInfo::exists(profile->prefsPath))
            host.ReportError(refused);
        return false;
    }
    const QStringList sections = kv::IniFile(kv::programFile(kv::files::AccountsIni)).readSections();
    QString message;
    const QList<ListedAccount> accounts = findAccounts(prefs, sections, &message);
    if (!message.isEmpty())
        host.ReportError(message);
    for (const ListedAccount &account : accounts)
        host.AddAccountItem(account.text, rowIndex, false);
    return !accounts.isEmpty();
}

bool editThunderbirdPrefs(TAdapterHost &host, rAccountVars &account, TApplyMode mode)
{
    const auto profile = currentProfile();
    if (!profile)
        return false;
    QString message;
    const bool ok = applyToProfile(*profile, account, mode, &message);
    if (!ok && !ReadsOnly(mode) && !message.isEmpty())
        host.ReportError(message);
    return ok;
}

} // namespace

void BindThunderbirdAdapter(TInstallersTable &Table, TAdapterHost &Host)
{
    if (Table.size() <= rowThunderbird)
        return;
    TInstallers &row = Table[rowThunderbird];
    // Thunderbird keeps no registry on Linux: a default profile is what
    // tells it is installed for this user.
    row.IsInstalled = [] { return currentProfile().has_value(); };
    BindRow(row, [&Host](int RowIndex) { return findThunderbirdAccounts(Host, RowIndex); },
            [&Host](rAccountVars &Account, TApplyMode Mode) { return editThunderbirdPrefs(Host, Account, Mode); });
    row.InstallNotice = [](const QString &Text) {
        const auto profile = currentProfile();
        PrefsFile prefs;
        return profile && prefs.load(profile->prefsPath) ? passwordNotice(prefs, Text) : QString();
    };
}
