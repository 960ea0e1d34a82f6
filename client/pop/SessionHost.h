#pragma once
// What a POP session and its classifier may ask of the client that runs
// them. The client's engine (TClientEngine) implements these and hands itself
// to each session it creates; the session code never sees the engine's other
// parts or any window.

#include "MessageList.h"
#include "SessionModes.h"
#include "Sentlist.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <QList>

#include <optional>

class QObject;
class TAccount;
struct rRecruiterSetup;
class TPopData;

// The settings a session reads, as one value: taken at the start of each
// piece of work that uses them (the connection, a scan, the filters' binding,
// the end of the session), so that one piece never sees two settings.
struct rSessionSettings
{
    // The folder of the client's files (the ledger, the lists).
    QString ProgramFolder;
    // How the session shows mail.
    TViewMode ViewMode = vmAccepted;
    // The settings file's defaults, for a session without its client.
    TMsgHandling MsgHandlingItem = mhHoldBad; // "Msg Handling"
    TResponseMessages ResponseMsgsItem = rmChallenge; // "Response Messages"
    int HoldDays = 3; // "Holdtime", at least 1
    bool AddHeader = false; // "AddHeader"
    bool NoDeleteBounce = false; // "NoDeleteBounce"
    // The preview can be used under the chosen "Msg Handling".
    bool PreviewAvailable = false;

    TViewMode View() const { return ViewMode; }
    TMsgHandling Handling() const { return MsgHandlingItem; }
    TResponseMessages Responses() const { return ResponseMsgsItem; }
};

// The tray icon as the sessions drive it.
class TTrayStatus
{
public:
    virtual ~TTrayStatus() = default;
    virtual void ShowNormal() = 0;
    virtual void ShowMailWaiting() = 0;
    virtual void ShowWorking() = 0;
    virtual void ShowNotice(const QString &text) = 0;
    // The user has asked for the preview (left click).
    virtual bool IsPreviewState() const = 0;
};

class TSessionHost
{
public:
    virtual ~TSessionHost() = default;

    // The object whose life is the host's: a session keeps a guard on it and
    // asks nothing once it has gone. Posted objects are freed through it.
    virtual QObject *HostObject() = 0;
    virtual rSessionSettings SessionSettings() const = 0;
    // None while the client has no tray icon.
    virtual TTrayStatus *TrayStatus() = 0;
    virtual void DisablePreviewItem() = 0;

    // One line in ErrorLog.txt.
    virtual void WriteErrorLog(const QString &text) = 0;
    // The account whose sessions write to the diagnostic log (the one chosen
    // on the Advanced page); none while no account is chosen.
    virtual std::optional<QString> LoggedAccount() const = 0;
    // Whether Log shows anything: a session builds no log text otherwise.
    virtual bool DiagnosticsShown() const = 0;
    virtual void Log(const QString &line) = 0;

    // The account whose address the central server's requests give.
    virtual void SetCurrentAccount(QObject *account) = 0;
    virtual bool IsWhitelisted(const QByteArray &address) = 0;
    virtual void AddToWhitelist(const QByteArray &address) = 0;
    // A walk over the messages that looks many senders up at once: the
    // whitelist file is tested once for it (TWhitelist::BeginPass).
    virtual void BeginWhitelistPass() {}
    virtual void EndWhitelistPass() {}
    // The validating server's reply for a stamp header's value ("Stamp:Host").
    virtual QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue) = 0;

    // The end of the session's challenge and recruitment mail.
    // The serials of the accounts loaded, for pruning the ledger.
    virtual QList<int> GetSerials() const = 0;
    // The client's challenge ledger, parsed once for all its sessions and
    // mailer runs; none: each session reads its own.
    virtual std::shared_ptr<TSentlist::Store> SharedLedger() { return {}; }
    // What the mailer needs of the client's settings for this account.
    virtual rRecruiterSetup RecruiterSetup(const TAccount &account) = 0;
    // The recruitment message's file, the default one when none is set.
    virtual QString RecruitMessagePath() = 0;
    // "Response Messages" goes to "None" (no recruitment file to send).
    virtual void TurnOffResponseMessages() = 0;
    // Opens the preview window over the held mail of the session's scan;
    // false when a preview window is open already. Closing the window ends
    // that session, and no other.
    virtual bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                             int challengeMode) = 0;
};
