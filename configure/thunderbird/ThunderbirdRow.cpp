// Row 8 of Configure's mail-program table: the Thunderbird adapter's
// handlers, over the current user's default Thunderbird profile.

#include "Dialogs.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "MailPrograms.h"
#include "ProgramFolder.h"
#include "ThunderbirdAdapter.h"

#include <memory>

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
    if (!prefs.load(profile->prefsPath))
        return false;
    const QStringList sections = kv::IniFile(kv::programFile(kv::files::AccountsIni)).readSections();
    QString message;
    const QList<ListedAccount> accounts = findAccounts(prefs, sections, &message);
    if (!message.isEmpty())
        kv::dialogs().showMessage(message);
    for (const ListedAccount &account : accounts)
        host.AddAccountItem(account.text, rowIndex, false);
    return !accounts.isEmpty();
}

// The install the apply has not verified yet: when its verify fails, the
// file goes back to what it was.
struct PendingInstall
{
    QString accountName;
    QString prefsPath;
    QByteArray before;
};

bool editThunderbirdPrefs(rAccountVars &account, ApplyMode mode, PendingInstall &pending)
{
    const auto profile = currentProfile();
    if (!profile)
        return false;
    QByteArray before;
    if (mode == ApplyMode::Install)
        kv::readWholeFile(profile->prefsPath, &before);
    QString message;
    const bool ok = applyToProfile(*profile, account, mode, &message);
    if (mode == ApplyMode::Verify) {
        if (!ok && pending.accountName == account.AccountName && pending.prefsPath == profile->prefsPath)
            kv::writeFileAtomically(pending.prefsPath, pending.before);
        pending = {};
        return ok;
    }
    if (!ok && !message.isEmpty())
        kv::dialogs().showMessage(message);
    pending = ok && mode == ApplyMode::Install ? PendingInstall{account.AccountName, profile->prefsPath, before}
                                               : PendingInstall{};
    return ok;
}

} // namespace

void BindThunderbirdAdapter(TInstallersTable &Table, TAdapterHost &Host)
{
    if (Table.size() <= rowThunderbird)
        return;
    TInstallers &row = Table[rowThunderbird];
    auto pending = std::make_shared<PendingInstall>();
    // Thunderbird keeps no registry on Linux: a default profile is what
    // tells it is installed for this user.
    row.IsInstalled = [] { return currentProfile().has_value(); };
    row.OnFindAccounts = [&Host](int RowIndex) { return findThunderbirdAccounts(Host, RowIndex); };
    row.OnInstall = [pending](rAccountVars &Account) {
        return editThunderbirdPrefs(Account, ApplyMode::Install, *pending);
    };
    row.OnUninstall = [pending](rAccountVars &Account) {
        return editThunderbirdPrefs(Account, ApplyMode::Uninstall, *pending);
    };
    row.OnVerify = [pending](rAccountVars &Account) {
        return editThunderbirdPrefs(Account, ApplyMode::Verify, *pending);
    };
}
