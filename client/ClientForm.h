#pragma once
// The client's main form: hidden, it lives in the tray. It starts Configure
// and waits for it, shows the settings on its pages, the diagnostic log and
// the tray icon, and asks the user what the client needs to ask.
//
// Below it, the client's engine (client/engine, TClientEngine) owns the
// accounts and their listeners, the sessions' host, the central server's
// requests, the whitelist, the mailer's setup and the other programs; the
// form is its TClientView and keeps their operations as entry points. The
// form's pages and tray menu live in files of their own (ClientSettings.cpp,
// ClientPages.cpp, TrayMenu.cpp).

#include "ClientEngine.h"
#include "TrayIcon.h"

#include <QList>
#include <QPointer>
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
namespace kv { class SkinManager; }

// The engine sees it only as its TClientView, the tray icon only as its
// TTrayOwner.
class TClient : public QWidget, private TClientView, public TTrayOwner
{
    Q_OBJECT
public:
    // Arguments: the command line without the program's name.
    explicit TClient(QStringList arguments, QWidget *parent = nullptr);
    // The shutdown (FormDestroy).
    ~TClient() override;

    // The client below the window; owned (a child object).
    TClientEngine *const Engine;

    // The start-up; the event loop runs while it waits for Configure.
    QCoro::Task<> FormCreate();
    bool StartupDone() const { return m_startupDone; }

    void WriteErrorLog(const QString &text) { Engine->WriteErrorLog(text); }
    void Log(const QString &line) { Engine->Log(line); }
    // Whether Log shows anything ("SHOW" on the command line).
    bool DiagnosticsShown() const { return Engine->DiagnosticsShown(); }
    // The application-wide exception handler.
    void AppException(const QString &senderClass, const QString &message)
    {
        Engine->AppException(senderClass, message);
    }

    void StartAccounts() { Engine->StartAccounts(); }
    void CloseAccounts() { Engine->CloseAccounts(); }
    void ReloadAccounts() { Engine->ReloadAccounts(); }
    QList<int> GetSerials() const { return Engine->GetSerials(); }
    void SetCurrentAccount(QObject *account) { Engine->SetCurrentAccount(account); }
    // The current account's address and outgoing server, empty without one.
    QString CurrentEmailAddress() const { return Engine->CurrentEmailAddress(); }
    QString CurrentSmtpHost() const { return Engine->CurrentSmtpHost(); }
    // The account button: closes the accounts, runs Configure, waits for it
    // and starts the accounts again.
    QCoro::Task<> bInstallClick();

    // What the POP sessions ask of the client, through the engine.
    rSessionSettings SessionSettings() const { return Engine->SessionSettings(); }
    std::optional<QString> LoggedAccount() const { return Engine->LoggedAccount(); }
    // The preview window over a session's held mail; false while one is
    // open (what the engine asks of its window, TClientView).
    bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                     int challengeMode) override;
    // What the tray icon asks of its window (TTrayOwner).
    QWidget *TrayWindow() override { return this; }
    void IconShowsNormal() override { Engine->Launcher->ArmDailyUpdate(); }

    using TAccountEntry = TClientEngine::TAccountEntry;

    TIconMgr *TrayIcon = nullptr;
    QStringList Arguments;

    QTabWidget *PageControl1 = nullptr;
    QWidget *TabSheet2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *bInstall = nullptr;

    // ClientSettings.cpp and ClientPages.cpp: the settings file and the
    // window's pages "Choices" (TabSheet0), "Settings" (TabSheet1) and
    // "Advanced" (TabSheet2).
    // The engine's settings (client/settings): the pages show them and write
    // each edit back. LoadSettings has the engine load the file and shows it.
    void LoadSettings();
    // Shows the engine's settings on the pages, writing nothing back.
    void ShowSettings() override;
    void SaveSettings() { Engine->SaveSettings(); }
    bool PreviewAvailable() const { return Engine->PreviewAvailable(); }
    void TabSheet2Exit();
    void cbAccountsDropDown();
    void cbAccountsClick();
    void IndicateSettingsChanged();
    bool SettingsChanged = false;
    // Set while the client itself shows the settings in the controls: no
    // questions and no write-back then.
    bool UpdatingControls = false;
    // The settings as the sessions, server requests and mailer read them.
    TMsgHandling MsgHandlingItem() const;        // "Msg Handling"
    TResponseMessages ResponseMsgsItem() const;  // "Response Messages"
    int HoldDays() const;              // "Holdtime", at least 1
    bool AddHeaderChecked() const;     // "AddHeader"
    bool NoDeleteBounceChecked() const; // "NoDeleteBounce"
    bool AppendToOutgoingChecked() const; // "AppendToOutgoing"
    QString CentralHost() const;       // [SERVER] "Host"
    // The mailer over an account's outgoing server; the recruitment buttons.
    rRecruiterSetup RecruiterSetup(const TAccount &account);
    QString RecruitMessagePath() { return Engine->RecruitMessagePath(); }
    QCoro::Task<> Button1Click();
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
    // (client/central), the engine's. The form keeps the entry points that
    // its pages and readers call.
    void CreateServerSockets() { Engine->ServerRequests->CreateServerSockets(); }
    void StartClientTimer() { Engine->ServerRequests->StartClientTimer(); }
    void StopClientTimer() { Engine->ServerRequests->StopClientTimer(); }
    QCoro::Task<bool> CheckServerReachable() { return Engine->ServerRequests->CheckServerReachable(); }
    QCoro::Task<QByteArray> RequestAuthorization() { return Engine->ServerRequests->RequestAuthorization(); }
    QCoro::Task<QByteArray> RequestStamp(QByteArray code, QByteArray recipients)
    {
        return Engine->ServerRequests->RequestStamp(std::move(code), std::move(recipients));
    }
    QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue)
    {
        return Engine->RequestValidation(std::move(headerValue));
    }
    void SetBackoffPause(int pauseTenths) { Engine->ServerRequests->SetBackoffPause(pauseTenths); }
    // The diagnostic "Authorize" button: authorises when the server can be
    // reached and shows the code in the label "Label1". An exception goes to
    // the application's handler.
    void bAuthorizeClick();

    // The engine's whitelist that the sessions and the SMTP filter test and
    // add to (ClientWhitelist.h).
    void LoadWhitelist() { Engine->Whitelist->LoadWhitelist(); }
    void SaveWhitelist() { Engine->Whitelist->SaveWhitelist(); }
    void AddToWhitelist(const QByteArray &address) { Engine->AddToWhitelist(address); }
    bool IsWhitelisted(const QByteArray &address) { return Engine->IsWhitelisted(address); }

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

    // The other programs and the self-update (Launcher.h), the engine's; the
    // tray menu's items start them through the form.
    void Replyward1Click() { Engine->Launcher->StartReplyward(); }
    void AutoUpdate1Click() { Engine->Launcher->StartUpdater(Engine->Launcher->UpdaterArgs); }
    void Announcements1Click() { Engine->Launcher->StartAnnouncements(); }

signals:
    // The program is to end (WM_QUIT): main() ends the event loop.
    void terminateRequested();
    void startupFinished();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The rest of what the engine asks of its window (TClientView).
    TTrayState *TrayState() override { return TrayIcon; }
    void ShowLogLine(const QString &line) override;
    void Beep() override;
    void AccountLoaded() override { SettingsChanged = false; }
    void AccountsReloaded() override { TabSheet2Enter(); }
    void DiscardPreview() override;
    std::unique_ptr<TBatchProgress> OpenBatchProgress(int count) override;
    QCoro::Task<bool> AskBypassStamp(QObject *owner) override;
    QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner) override;

    void Quit1Click();

    // ClientSettings.cpp and ClientPages.cpp: the pages' own handlers.
    void ShowPortStatus();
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
    bool m_startupDone = false;
    bool m_configureRunning = false;
    bool m_destroyed = false;
};

// The main form, for the objects that post themselves to it for freeing.
extern QPointer<TClient> Client;
