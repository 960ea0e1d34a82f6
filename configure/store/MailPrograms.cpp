#include "MailPrograms.h"

namespace {

TInstallers InitInstaller(const char *vendorKey, const char *programName, const char *registryKey,
                          const char *windowClass, quint8 shutdownMode, QStringList processNames)
{
    TInstallers row;
    row.VendorKey = QString::fromLatin1(vendorKey);
    row.ProgramName = QString::fromLatin1(programName);
    row.RegistryKey = QString::fromLatin1(registryKey);
    row.WindowClass = QString::fromLatin1(windowClass);
    row.ShutdownMode = shutdownMode;
    row.ProcessNames = std::move(processNames);
    return row;
}

} // namespace

TInstallersTable MailProgramTable()
{
    TInstallersTable table;
    table.append(InitInstaller("Microsoft", "Outlook Express", "Internet Account Manager", "OutlookExpressHiddenWindow",
                               smClose, {QStringLiteral("msimn.exe")}));
    // The class names stay as the programs register them, "rctrl_renwd32"
    // included. Every Outlook runs as outlook.exe; it is matched by the row
    // that must be closed by hand.
    table.append(InitInstaller("Microsoft", "Outlook 9x", "Office", "rctrl_renwd32", smManual, {}));
    table.append(InitInstaller("Microsoft", "Outlook 200x", "Office\\Outlook\\OMI Account Manager", "rctrl_renwnd32",
                               smManual, {QStringLiteral("outlook.exe")}));
    table.append(InitInstaller("Microsoft", "XP Outlook",
                               "Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\Microsoft Outlook Internet Settings",
                               "mspim_wnd32", smClose, {}));
    table.append(InitInstaller("Qualcomm", "Eudora", "Eudora", "EudoraMainWindow", smClose, {QStringLiteral("eudora.exe")}));
    table.append(InitInstaller("Pegasus Mail", "Pegasus", "BaseDir", "FRAME", smClose,
                               {QStringLiteral("winpm-32.exe"), QStringLiteral("winpmail.exe")}));
    table.append(InitInstaller("Netscape", "Messenger", "Netscape Navigator", "aHiddenFrameClass", smClose,
                               {QStringLiteral("netscape.exe")}));
    table.append(InitInstaller("Mozilla", "Netscape 6/7", "", "Netscape6MessageWindow", smClose,
                               {QStringLiteral("netscp6.exe"), QStringLiteral("netscp.exe")}));
    table.append(InitInstaller("Mozilla", "Thunderbird", "Mozilla ThunderBird", "ThunderbirdMessageWindow", smClose,
                               {QStringLiteral("thunderbird"), QStringLiteral("thunderbird-bin"),
                                QStringLiteral("thunderbird.exe")}));
    return table;
}

void BindRow(TInstallers &Row, TFindAccountsHandler Find, TApplyHandler Apply)
{
    Row.OnFindAccounts = std::move(Find);
    Row.OnInstall = [Apply](rAccountVars &Account) { return Apply(Account, amInstall); };
    Row.OnUninstall = [Apply](rAccountVars &Account) { return Apply(Account, amUninstall); };
    Row.OnVerify = [Apply](rAccountVars &Account) { return Apply(Account, amVerify); };
    Row.OnUsesProxy = [Apply](rAccountVars &Account) { return Apply(Account, amUsesProxy); };
}
