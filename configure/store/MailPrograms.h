#pragma once
// The table of the supported mail programs and what an adapter supplies for
// its row: four handlers, called by Configure's account scan and apply.
//
// Contract of the handlers:
// - At every call the registry's root key is the current user's.
// - OnFindAccounts(row): called once per installed program, in row order,
//   after the manual accounts were listed. It lists each account it finds
//   with host.AddAccountItem(text, row, false); its result is not used.
// - OnInstall(account): the record is fresh from NewAccount (AccountName is
//   the list text, type "Auto", new local ports and serial, empty servers and
//   address). The handler records the program's servers, old ports (and
//   OldPOPHost where it keeps one) and the address, points the program at
//   "LOCALHOST" and the two local ports, and answers true. An account that
//   already points at LOCALHOST is refused (false): its original servers are
//   unknown. False means nothing was changed.
// - OnUninstall(account): the record holds the account's section; the
//   handler puts the servers and ports back and answers true. False means
//   nothing was changed.
// - OnVerify(account): true while the program points at "LOCALHOST" (any
//   letter case) and the record's local ports. It may set EMailAddress.
//   It changes nothing.
// - OnUsesProxy(account): true while a server of the account leads to the
//   proxy (LOCALHOST, or a loopback address on a proxy port), whatever the
//   ports. It changes nothing.
//
// Registry changes made by a handler stay pending in the host's registry:
// the apply writes them (one atomic replace per file, the original kept
// beside it), verifies the account and only then drops the original; when
// the write or the verify fails it puts the original back. An adapter that
// edits files of its own writes each one atomically with the original kept
// beside it, records it in the current kv::ChangedFiles, and checks its
// change before it answers true: the apply puts every such file back when
// the account cannot be connected or disconnected after all (its record
// cannot be written, say), and removes the copies once the change is
// verified.
//
// On Linux, Windows mail programs run under Wine; a row is recognised as
// running by the names of its processes (the Windows executable's name under
// Wine, letter case aside, or a native program's name).

#include "WFAccounts.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace kv {
class Registry;
}

// The apply modes of an adapter's shared routine. amUsesProxy answers
// whether the program still talks to the proxy at all: a server of the
// account leads to it (LeadsToProxy), whatever the ports.
enum TApplyMode { amInstall = 1, amUninstall = 2, amVerify = 3, amUsesProxy = 4 };

// The modes that only read the program's settings.
inline bool ReadsOnly(int Mode)
{
    return Mode == amVerify || Mode == amUsesProxy;
}

using TFindAccountsHandler = std::function<bool(int RowIndex)>;
using TAccountHandler = std::function<bool(rAccountVars &Account)>;
// An adapter's one routine for the four modes of a row.
using TApplyHandler = std::function<bool(rAccountVars &Account, TApplyMode Mode)>;

// How a running program is dealt with before its settings change.
enum TShutdownMode : quint8 {
    smClose = 0, // stopped when the user asks
    smManual = 1, // the user must close it
    smIgnore = 2, // a running instance does not matter
};

struct TInstallers
{
    QString VendorKey; // a sub-key of HKEY_CURRENT_USER\Software that must exist
    QString RegistryKey; // a further key below it that must exist; may be empty
    QString ProgramName;
    QString WindowClass;
    TAccountHandler OnInstall;
    TFindAccountsHandler OnFindAccounts;
    TAccountHandler OnUninstall;
    quint8 ShutdownMode = smClose;
    TAccountHandler OnVerify;
    // True while a server of the account still leads to the proxy, whatever
    // its port: such an account is not disconnected, and its record must
    // stay.
    TAccountHandler OnUsesProxy;
    // The program keeps its secure-connection choice where it cannot be
    // read: the connect step asks the user, the port rule proposing.
    bool AsksForSecurity = false;
    // The program's process names on Linux.
    QStringList ProcessNames;
    // Replaces the registry test of the scan for a program that keeps no
    // registry (a native one).
    std::function<bool()> IsInstalled;
    // What the user must know before an account of the program is connected
    // (the program will ask for its passwords once, say); empty: nothing.
    std::function<QString(const QString &AccountText)> InstallNotice;
};

using TInstallersTable = QList<TInstallers>;

// The rows, in table order.
enum TMailProgramRow {
    rowOutlookExpress = 0,
    rowOutlook9x = 1,
    rowOutlook200x = 2,
    rowXPOutlook = 3,
    rowEudora = 4,
    rowPegasus = 5,
    rowMessenger = 6,
    rowNetscape67 = 7,
    rowThunderbird = 8,
    MailProgramRows = 9,
};

// What an adapter may use of Configure's main window.
class TAdapterHost
{
public:
    virtual ~TAdapterHost() = default;
    // The registry of the Wine prefix, shared by every adapter.
    virtual kv::Registry &Reg() = 0;
    // Lists an account under SafeSectionName of the text; a text already
    // listed gets "(1)", "(2)", ... The handlers then receive that text as
    // the account's name, and compare the program's names in that form.
    virtual void AddAccountItem(const QString &Text, int RowIndex, bool Checked) = 0;
    // Why a handler could not do its work, for the user: told with the
    // account being changed, or after the scan.
    virtual void ReportError(const QString &Text) = 0;
};

// The nine rows without handlers.
TInstallersTable MailProgramTable();

// Gives the row its handlers: Find lists its accounts, Apply carries out
// install, uninstall, verify and the proxy question.
void BindRow(TInstallers &Row, TFindAccountsHandler Find, TApplyHandler Apply);

// Each adapter family binds the handlers of its rows. Until an adapter is
// built its binder leaves the rows without handlers: the scan then lists
// none of that program's accounts.
void BindRegistryAdapters(TInstallersTable &Table, TAdapterHost &Host); // rows 0 to 3
void BindEudoraPegasusAdapters(TInstallersTable &Table, TAdapterHost &Host); // rows 4 and 5
void BindNetscapeAdapters(TInstallersTable &Table, TAdapterHost &Host); // rows 6 and 7
void BindThunderbirdAdapter(TInstallersTable &Table, TAdapterHost &Host); // row 8
