#pragma once
// The client's main form: hidden, it lives in the tray. It starts Configure
// and waits for it, loads the settings and the accounts, runs one SMTP and
// one POP listener per installed account, frees the objects that ended
// sessions post to it, and keeps the error log and the diagnostic log.
//
// The form's own operations for the settings, SMTP listeners and tray menu
// each live in a file of their own (ClientSettings.cpp, ClientPages.cpp,
// SmtpFilter.cpp, TrayMenu.cpp). The central server's requests
// (TServerRequests), the whitelist (TClientWhitelist) and the other programs
// (TLauncher) are components the form owns; it keeps their operations as
// entry points.

#include "BBSocket.h"
#include "ClientSettingsModel.h"
#include "ClientWhitelist.h"
#include "Launcher.h"
#include "ServerRequests.h"
#include "SessionHost.h"
#include "TrayIcon.h"

#include <QList>
#include <QPointer>
#include <QRecursiveMutex>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <array>
#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class TAccount;
class TAccountsCombo;
class TIconMgr;
class TJXEditValue;
class TRadioGroup;
class TSmtpFilterHost;
struct rRecruiterSetup;
namespace kv { class IniFile; class SkinManager; }

// The POP sessions see it only as their TSessionHost, the tray icon only as
// its TTrayOwner.
class TClient : public QWidget, public TSessionHost, public TTrayOwner
{
    Q_OBJECT
public:
    // Arguments: the command line without the program's name.
    explicit TClient(QStringList arguments, QWidget *parent = nullptr);
    // The shutdown (FormDestroy).
    ~TClient() override;

    // The start-up; the event loop runs while it waits for Configure.
    QCoro::Task<> FormCreate();
    bool StartupDone() const { return m_startupDone; }

    void WriteErrorLog(const QString &text) override;
    void Log(const QString &line) override;
    // Whether Log shows anything ("SHOW" on the command line).
    bool DiagnosticsShown() const override { return m_showDiagnostics; }
    // The application-wide exception handler.
    void AppException(const QString &senderClass, const QString &message);

    void StartAccounts();
    void CloseAccounts();
    void ReloadAccounts();
    QList<int> GetSerials() const override;
    void SetCurrentAccount(QObject *account) override;
    // The current account's address and outgoing server, empty without one.
    QString CurrentEmailAddress() const;
    QString CurrentSmtpHost() const;
    // The account button: closes the accounts, runs Configure, waits for it
    // and starts the accounts again.
    QCoro::Task<> bInstallClick();

    // What the POP sessions ask of the client (TSessionHost).
    QObject *HostObject() override { return this; }
    rSessionSettings SessionSettings() const override;
    TTrayStatus *TrayStatus() override;
    std::optional<QString> LoggedAccount() const override;
    bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                     int challengeMode) override;
    // What the tray icon asks of its window (TTrayOwner).
    QWidget *TrayWindow() override { return this; }
    void IconShowsNormal() override { Launcher->ArmDailyUpdate(); }

    struct TAccountEntry
    {
        QString Name;
        // Owned; none for a section that is not installed.
        TAccount *Account = nullptr;
    };

    QString ProgramFolder;
    QList<TAccountEntry> AccountList;
    QPointer<TAccount> CurrentAccount;
    TIconMgr *TrayIcon = nullptr;
    int SelectedAccount = -1;
    QStringList Arguments;

    QTabWidget *PageControl1 = nullptr;
    QWidget *TabSheet2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *bInstall = nullptr;

    // ClientSettings.cpp and ClientPages.cpp: the settings file and the
    // window's pages "Choices" (TabSheet0), "Settings" (TabSheet1) and
    // "Advanced" (TabSheet2).
    // The settings themselves (client/settings): the pages show them and
    // write each edit back; LoadSettings shows the file's values.
    TClientSettings Settings = TClientSettings::Unloaded();
    void LoadSettings();
    void SaveSettings();
    bool PreviewAvailable() const;
    void TabSheet2Exit();
    void cbAccountsDropDown();
    void cbAccountsClick();
    void IndicateSettingsChanged();
    bool SettingsChanged = false;
    // Set while the client itself sets the option groups: no questions then.
    bool UpdatingControls = false;
    // The settings as the sessions, server requests and mailer read them.
    int MsgHandlingItem() const;       // "Msg Handling": 0..4, -1 for none
    int ResponseMsgsItem() const;      // "Response Messages": 0..2
    int HoldDays() const;              // "Holdtime", at least 1
    bool AddHeaderChecked() const;     // "AddHeader"
    bool NoDeleteBounceChecked() const; // "NoDeleteBounce"
    bool AppendToOutgoingChecked() const; // "AppendToOutgoing"
    QString CentralHost() const;       // [SERVER] "Host"
    // The mailer over an account's outgoing server; the recruitment buttons.
    rRecruiterSetup RecruiterSetup(const TAccount &account) override;
    QString RecruitMessagePath() override;
    void TurnOffResponseMessages() override;
    QCoro::Task<> Button1Click();
    // How the POP session shows mail: 1 accepted only, 2 held only, 0 all.
    quint8 ViewMode = 1;
    // The pages' controls.
    QWidget *TabSheet0 = nullptr;
    QWidget *TabSheet1 = nullptr;
    TRadioGroup *rgUserChoices = nullptr;
    std::array<QLabel *, 4> ChoiceDescriptions {};
    QPushButton *Button4 = nullptr;
    QPushButton *Button3 = nullptr;
    TRadioGroup *rgBadMessagehandling = nullptr;
    QCheckBox *cbAddHeader = nullptr;
    QCheckBox *cbNoDeleteBounce = nullptr;
    QPushButton *Button2 = nullptr;
    QCheckBox *cbAppendToOutgoing = nullptr;
    TRadioGroup *rgResponseMsgs = nullptr;
    TJXEditValue *evHoldTime = nullptr;
    QPushButton *bRecruitment = nullptr;
    QPushButton *Button1 = nullptr;
    TJXEditValue *evWrenfoldHost = nullptr;
    QLabel *lPortStatus = nullptr;
    TAccountsCombo *cbAccounts = nullptr;
    QLabel *lStatus = nullptr;
    TJXEditValue *evLocalInputPort = nullptr;
    TJXEditValue *evSMTPHost = nullptr;
    TJXEditValue *evOldSMTPPort = nullptr;
    QComboBox *cbSMTPSecurity = nullptr;
    TJXEditValue *evLocalOutputPort = nullptr;
    TJXEditValue *evPOP3Host = nullptr;
    TJXEditValue *evOldPOPPort = nullptr;
    QComboBox *cbPOPSecurity = nullptr;
    TJXEditValue *evEmailAddress = nullptr;
    QPushButton *bAuthorize = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *bClear = nullptr;
    QPushButton *bSave = nullptr;
    kv::SkinManager *sSkinManager1 = nullptr;

    // The central server's requests, the trust list and the client timer
    // (client/central). The form keeps the entry points that its pages, the
    // sessions and the SMTP filter call.
    TServerRequests *ServerRequests = nullptr;
    void CreateServerSockets() { ServerRequests->CreateServerSockets(); }
    void StartClientTimer() { ServerRequests->StartClientTimer(); }
    void StopClientTimer() { ServerRequests->StopClientTimer(); }
    QCoro::Task<bool> CheckServerReachable() { return ServerRequests->CheckServerReachable(); }
    QCoro::Task<QByteArray> RequestAuthorization() { return ServerRequests->RequestAuthorization(); }
    QCoro::Task<QByteArray> RequestStamp(QByteArray code, QByteArray recipients)
    {
        return ServerRequests->RequestStamp(std::move(code), std::move(recipients));
    }
    QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue) override
    {
        return ServerRequests->RequestValidation(std::move(headerValue));
    }
    void SetBackoffPause(int pauseTenths) { ServerRequests->SetBackoffPause(pauseTenths); }
    // The diagnostic "Authorize" button: authorises when the server can be
    // reached and shows the code in the label "Label1". An exception goes to
    // the application's handler.
    void bAuthorizeClick();

    // The whitelist that the sessions and the SMTP filter test and add to
    // (ClientWhitelist.h).
    std::unique_ptr<TClientWhitelist> Whitelist;
    void LoadWhitelist() { Whitelist->LoadWhitelist(); }
    void SaveWhitelist() { Whitelist->SaveWhitelist(); }
    void AddToWhitelist(const QByteArray &address) override { Whitelist->AddToWhitelist(address); }
    bool IsWhitelisted(const QByteArray &address) override { return Whitelist->IsWhitelisted(address); }
    void BeginWhitelistPass() override { Whitelist->BeginPass(); }
    void EndWhitelistPass() override { Whitelist->EndPass(); }

    // TrayMenu.cpp: the tray menu and the window. The tray's clicks arrive
    // as activation reasons: Trigger (left click), Context (right click),
    // DoubleClick.
    void WMTrayIcon(QSystemTrayIcon::ActivationReason reason) override;
    void DisablePreviewItem() override;
    void Configure1Click();
    void Advanced1Click();
    void HelpF11Click();
    void ShowClient();
    void FormActivate() override;
    // Builds PopupMenu1 and gives the window its look; called once by the
    // icon manager.
    void CreateTrayMenu() override;
    // The page of PageControl1 with this title, or none.
    QWidget *FindPage(const QString &title) const;
    QMenu *PopupMenu1 = nullptr;
    QAction *Configure1 = nullptr;
    QAction *Advanced1 = nullptr;
    QAction *Replyward1 = nullptr;
    QAction *SetPreview1 = nullptr;
    QAction *AutoUpdate1 = nullptr;
    QAction *Announcements1 = nullptr;
    QAction *HelpF11 = nullptr;
    QAction *Oops1 = nullptr;
    QAction *Quit1 = nullptr;

    // The other programs and the self-update (Launcher.h); the tray menu's
    // items start them through the form.
    TLauncher *Launcher = nullptr;
    void Replyward1Click() { Launcher->StartReplyward(); }
    void AutoUpdate1Click() { Launcher->StartUpdater(Launcher->UpdaterArgs); }
    void Announcements1Click() { Launcher->StartAnnouncements(); }

signals:
    // The program is to end (WM_QUIT): main() ends the event loop.
    void terminateRequested();
    void startupFinished();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    // ClientForm.cpp: the accounts and their listeners.
    bool LoadAccount(kv::IniFile &ini, int index);
    void StartSmtpListener(TAccount *account);
    void StartPopListener(TAccount *account);
    void LogAccountPorts(TAccount *account);
    void PopClientConnect(TPairSocket *pair);
    // The folder of the client's files: ProgramFolder, or the program
    // folder itself before the start-up has set it.
    QString FilesFolder() const;
    rSetup SmtpSetup;
    rSetup PopSetup;
    void Quit1Click();

    // ClientSettings.cpp and ClientPages.cpp: the pages' own handlers.
    void ShowPortStatus();
    void rgBadMessageHandlingClick();
    void rgUserChoicesClick();
    QCoro::Task<> cbUseChallengeRespClick();
    void ShowChoiceDescriptions();
    void TabSheet2Enter();
    void TabSheet2Show();
    void cbAccountsCloseUp();
    void cbAccountsExit();
    void evWrenfoldHostExit();
    void PageControl1Change();
    void bClearClick();
    QCoro::Task<> bSaveClick();
    void Button3Click();
    void sSkinManager1AfterChange();
    // Creates the three pages in PageControl1 (from the constructor).
    void BuildPages();
    // Shows or hides the Advanced page's diagnostic controls ("SHOW").
    void ShowDiagnosticControls(bool show);
    // The account section whose values the Advanced page's boxes show, empty
    // for none: edits go back there even when the list has moved on.
    QString ShownAccount;
    QCoro::Task<> bRecruitmentClick();

    // SmtpFilter.cpp: the SMTP listeners' handlers; each connection gets a
    // filter of its own (client/smtp).
    void SmtpPairCreated(TPairSocket *pair);
    QCoro::Task<> SmtpClientConnect(TPairSocket *pair);
    void ListenerSocketError(TPairSocket *pair, QAbstractSocket::SocketError error);
    std::shared_ptr<TSmtpFilterHost> SmtpHost;

    // TrayMenu.cpp.
    // The preview toggle.
    void TrayLeftClick();
    void SetPreview1Click();
    void EnablePreviewItem();
    // Sets the items' enabled states as the menu opens.
    void PopupMenu1Popup();
    bool WindowPlaced = false;

    void FormDestroy();
    // The first run's port test did not pass: told on screen and in the
    // error log.
    void TellPortTestFailed();
    // What the central server's requests read of the form.
    rServerRequestsLinks ServerRequestsLinks();
    void FillListenerSetup(rSetup &setup, TAccount *account, int localPort, const QString &host, int serverPort,
                           int defaultPort, const QString &kind, const QString &security);

    QRecursiveMutex m_freeLock;
    bool m_showDiagnostics = false;
    bool m_settingsLoaded = false;
    bool m_startupDone = false;
    bool m_configureRunning = false;
    bool m_destroyed = false;
};

// The main form, for the objects that post themselves to it for freeing.
extern QPointer<TClient> Client;
