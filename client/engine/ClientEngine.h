#pragma once
// The client below its window: the settings, the accounts and their SMTP
// and POP listeners, the host of the POP sessions and the SMTP filters, the
// central server's requests, the whitelist, the mailer's setup, the tray's
// state and the other programs. It needs no window: the main form over it
// (TClient) is its TClientView, and a test runs it without one.

#include "BBSocket.h"
#include "ClientSettingsModel.h"
#include "ClientView.h"
#include "ClientWhitelist.h"
#include "Launcher.h"
#include "ServerRequests.h"
#include "SessionHost.h"
#include "TrayState.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRecursiveMutex>
#include <QString>
#include <QStringList>

#include <memory>

class TAccount;
class TSmtpFilterHost;
struct rRecruiterSetup;
class TWFAccounts;

class TClientEngine : public QObject, public TSessionHost
{
    Q_OBJECT
public:
    explicit TClientEngine(QObject *parent = nullptr);
    // Stop(), when it has not run.
    ~TClientEngine() override;

    // None: nothing is shown, questions take their scripted answers.
    TClientView *View = nullptr;

    // The start-up's first step, before Configure runs: the program folder
    // as the working folder, the command line's "UPDATED" and "SHOW", what
    // the updater is started with; no account chosen or loaded.
    void Prepare(const QStringList &arguments);
    // KestrelvaneClient.Ini into Settings; the pages show them from there.
    void LoadSettings();
    // Writes Settings back, once they have been loaded.
    void SaveSettings();
    bool SettingsLoaded = false;
    // The client timer, the sessions' timer, the whitelist and the accounts.
    void Start();
    // The shutdown: the timers, the accounts and their listeners, the
    // server's sockets, the settings and the whitelist. Runs once.
    void Stop();

    void WriteErrorLog(const QString &text) override;
    // A kept file could not be written (a full disk): the error log and a
    // tray notice, once until that file is written again.
    void WriteFailed(const QString &path, const QString &why);
    void Log(const QString &line) override;
    // Whether Log shows anything ("SHOW" on the command line).
    bool DiagnosticsShown() const override { return ShowDiagnostics; }
    bool ShowDiagnostics = false;
    // The application-wide exception handler.
    void AppException(const QString &senderClass, const QString &message);

    struct TAccountEntry
    {
        QString Name;
        // Owned; none for a section that is not installed.
        TAccount *Account = nullptr;
    };

    // The accounts of WFAccounts.ini, each installed one with its listeners.
    void StartAccounts();
    void CloseAccounts();
    void ReloadAccounts();
    // Reads the section of AccountList[index] into its account, made when
    // there is none; false for a section that is not installed.
    bool LoadAccount(TWFAccounts &store, int index);
    QList<int> GetSerials() const override;
    std::shared_ptr<TSentlist::Store> SharedLedger() override;
    void SetCurrentAccount(QObject *account) override;
    // The current account's address and outgoing server, empty without one.
    QString CurrentEmailAddress() const;
    QString CurrentSmtpHost() const;

    QString ProgramFolder;
    QList<TAccountEntry> AccountList;
    QPointer<TAccount> CurrentAccount;
    // The account chosen on the Advanced page, -1 for none.
    int SelectedAccount = -1;

    // What the POP sessions ask of the client (TSessionHost).
    QObject *HostObject() override { return this; }
    rSessionSettings SessionSettings() const override;
    TTrayStatus *TrayStatus() override { return Tray(); }
    void DisablePreviewItem() override;
    std::optional<QString> LoggedAccount() const override;
    bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                     int challengeMode) override;
    rRecruiterSetup RecruiterSetup(const TAccount &account) override;
    QString RecruitMessagePath() override;
    void TurnOffResponseMessages() override;
    // The test mail to the current account's own address, through its
    // outgoing server with its own captured login.
    QCoro::Task<> SendTestMail();

    // The settings as the sessions, the SMTP filter, the server's requests
    // and the mailer read them.
    TClientSettings Settings = TClientSettings::Unloaded();
    bool PreviewAvailable() const { return Settings.PreviewAvailable(); }
    // How the POP session shows mail.
    TViewMode ViewMode() const { return Settings.ViewMode(); }

    // The tray's state: the view's icon, none before there is one.
    TTrayState *Tray() const { return View ? View->TrayState() : nullptr; }

    // The central server's requests, the trust list and the client timer
    // (client/central).
    TServerRequests *ServerRequests = nullptr;
    QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue) override
    {
        return ServerRequests->RequestValidation(std::move(headerValue));
    }

    // The whitelist that the sessions and the SMTP filter test and add to.
    std::unique_ptr<TClientWhitelist> Whitelist;
    void AddToWhitelist(const QByteArray &address) override { Whitelist->AddToWhitelist(address); }
    bool IsWhitelisted(const QByteArray &address) override { return Whitelist->IsWhitelisted(address); }
    void BeginWhitelistPass() override { Whitelist->BeginPass(); }
    void EndWhitelistPass() override { Whitelist->EndPass(); }

    // The challenge ledger's files as the sessions share them.
    std::shared_ptr<TSentlist::Store> Ledger;

    // The other programs and the self-update.
    TLauncher *Launcher = nullptr;

protected:
    bool event(QEvent *event) override;

private:
    // KestrelvaneClient.Ini's values; one that cannot be read is reported.
    TClientSettings ReadSettingsFile();
    void StartSmtpListener(TAccount *account);
    void StartPopListener(TAccount *account);
    void LogAccountPorts(TAccount *account);
    void PopClientConnect(TPairSocket *pair);
    void FillListenerSetup(rSetup &setup, TAccount *account, int localPort, const QString &host, int serverPort,
                           int defaultPort, const QString &kind, const QString &security);
    // The folder of the client's files: ProgramFolder, or the program
    // folder itself before the start-up has set it.
    QString FilesFolder() const;
    // Saves the ledger's pending changes, then lets the store go.
    void FreeLedger();
    // What the central server's requests read of the client.
    rServerRequestsLinks ServerRequestsLinks();
    rSetup SmtpSetup;
    rSetup PopSetup;

    // EngineSmtp.cpp: each SMTP connection gets a filter of its own
    // (client/smtp) over one host.
    void SmtpPairCreated(TPairSocket *pair);
    QCoro::Task<> SmtpClientConnect(TPairSocket *pair);
    void ListenerSocketError(TPairSocket *pair, QAbstractSocket::SocketError error);
    std::shared_ptr<TSmtpFilterHost> SmtpHost;

    QRecursiveMutex m_freeLock;
    bool m_stopped = false;
};
