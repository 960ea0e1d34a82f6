#pragma once
// The client's main form: hidden, it lives in the tray. It starts Configure
// and waits for it, loads the settings and the accounts, runs one SMTP and
// one POP listener per installed account, frees the objects that ended
// sessions post to it, and keeps the error log and the diagnostic log.
//
// The operations of the settings, server requests, SMTP filter, whitelist,
// tray icon and launcher each live in a file of their own
// (ClientSettings.cpp, ServerRequests.cpp, SmtpFilter.cpp,
// WhitelistHooks.cpp, TrayIcon.cpp, Launcher.cpp).

#include "BBSocket.h"
#include "SessionHost.h"
#include "TrayIcon.h"
#include "Whitelist.h"

#include <QList>
#include <QPointer>
#include <QRecursiveMutex>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <array>
#include <atomic>
#include <memory>

class QCheckBox;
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
class TPlainUDPSocket;
class TThreadTimer;
class TTrustCheck;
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

    void Quit1Click();
    void WriteErrorLog(const QString &text) override;
    void Log(const QString &line) override;
    // Whether Log shows anything ("SHOW" on the command line).
    bool DiagnosticsShown() const override { return m_showDiagnostics; }
    // The application-wide exception handler.
    void AppException(const QString &senderClass, const QString &message);

    void StartAccounts();
    bool LoadAccount(kv::IniFile &ini, int index);
    void StartSmtpListener(TAccount *account);
    void StartPopListener(TAccount *account);
    void LogAccountPorts(TAccount *account);
    void CloseAccounts();
    void ReloadAccounts();
    QList<int> GetSerials() const override;
    void SetCurrentAccount(QObject *account) override;
    QString CurrentEmailAddress() const;
    QString CurrentSmtpHost() const;
    void PopClientConnect(TPairSocket *pair);
    // The account button: closes the accounts, runs Configure, waits for it
    // and starts the accounts again.
    QCoro::Task<> bInstallClick();

    // What the POP sessions ask of the client (TSessionHost).
    QObject *HostObject() override { return this; }
    rSessionSettings SessionSettings() const override;
    TTrayStatus *TrayStatus() override;
    std::optional<QString> LoggedAccount() const override;
    // What the tray icon asks of its window (TTrayOwner).
    QWidget *TrayWindow() override { return this; }
    void IconShowsNormal() override { AutoUpdateOn = UpdaterPresent; }

    struct TAccountEntry
    {
        QString Name;
        // Owned; none for a section that is not installed.
        TAccount *Account = nullptr;
    };

    QString ProgramFolder;
    // The folder of the client's files: ProgramFolder, or the program
    // folder itself before the start-up has set it.
    QString FilesFolder() const;
    QList<TAccountEntry> AccountList;
    rSetup SmtpSetup;
    rSetup PopSetup;
    QPointer<TAccount> CurrentAccount;
    TIconMgr *TrayIcon = nullptr;
    int SelectedAccount = -1;
    QStringList Arguments;
    // The process's exit code once the event loop ends: 0, or 1 when the
    // start-up failed.
    int ExitCode = 0;

    QTabWidget *PageControl1 = nullptr;
    QWidget *TabSheet2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *bInstall = nullptr;

    // ClientSettings.cpp and ClientPages.cpp: the settings file and the
    // window's pages "Choices" (TabSheet0), "Settings" (TabSheet1) and
    // "Advanced" (TabSheet2).
    void LoadSettings();
    void SaveSettings();
    void ShowPortStatus();
    bool PreviewAvailable() const;
    void rgBadMessageHandlingClick();
    void rgUserChoicesClick();
    QCoro::Task<> cbUseChallengeRespClick();
    void ShowChoiceDescriptions();
    void TabSheet2Enter();
    void TabSheet2Show();
    void TabSheet2Exit();
    void cbAccountsDropDown();
    void cbAccountsClick();
    void cbAccountsCloseUp();
    void cbAccountsExit();
    void evWrenfoldHostExit();
    void IndicateSettingsChanged();
    void PageControl1Change();
    void bClearClick();
    QCoro::Task<> bSaveClick();
    void Button3Click();
    void sSkinManager1AfterChange();
    // Creates the three pages in PageControl1 (from the constructor).
    void BuildPages();
    // Shows or hides the Advanced page's diagnostic controls ("SHOW").
    void ShowDiagnosticControls(bool show);
    bool PortTestPassed = false;
    bool SettingsChanged = false;
    // Set while the client itself sets the option groups: no questions then.
    bool UpdatingControls = false;
    // The account section whose values the Advanced page's boxes show, empty
    // for none: edits go back there even when the list has moved on.
    QString ShownAccount;
    // The settings as the sessions, server requests and mailer read them,
    // whatever controls hold them.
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
    QCoro::Task<> bRecruitmentClick();
    QCoro::Task<> Button1Click();
    int AuthPort = 2600;
    int ForwardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    QString RecruitFile = QStringLiteral("recruit-1.txt");
    int RecruitMsgType = 1;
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
    TJXEditValue *evLocalOutputPort = nullptr;
    TJXEditValue *evPOP3Host = nullptr;
    TJXEditValue *evOldPOPPort = nullptr;
    TJXEditValue *evEmailAddress = nullptr;
    QPushButton *bAuthorize = nullptr;
    QLabel *Label1 = nullptr;
    QPushButton *bClear = nullptr;
    QPushButton *bSave = nullptr;
    kv::SkinManager *sSkinManager1 = nullptr;

    // ServerRequests.cpp: the central server's requests and the client timer.
    // Every request runs on the main thread; each UDP query blocks it for up
    // to its time-out. A socket is open only within one request's queries,
    // never across a wait, so a reply never meets another request.
    void CreateServerSockets();
    void CloseServerSockets();
    void FreeServerSockets();
    // The 1 ms timer thread whose every 10th tick runs TransmitTimerTimer.
    void StartClientTimer();
    void StopClientTimer();
    // On the timer thread: counts the back-off down to 0.
    void TransmitTimerTimer();
    // The diagnostic "Authorize" button: authorises when the server can be
    // reached and shows the code in the label "Label1". An exception goes to
    // the application's handler.
    void bAuthorizeClick();
    // Port test that sets ServerState and the tray icon. Never raises.
    bool CheckServerReachable();
    // "PORTTEST" to the configured host: true when it answered "OK" (a
    // second try follows another reply, none follows a failure). Never raises.
    bool RequestPortTest();
    // "AUTHORIZE", up to three tries, each after the back-off. Returns the
    // code ("Code,Pause"), empty when every try was "DENIED", and sets
    // StampHost. Raises kv::Exception "Server Not responding to Authorization
    // Request\r\n" + the last failure's message when the third try fails,
    // and kv::EAbort when the client is destroyed while it waits.
    QCoro::Task<QByteArray> RequestAuthorization();
    // "STAMP <code>:<recipients>" to StampHost, up to three tries. Returns the
    // reply as it came. Raises kv::Exception "No response to Stamp Request\r\n"
    // + the last failure's message after the third failed try, ERequestTooLong
    // at once for a request over 512 bytes, and kv::EAbort when the client is
    // destroyed while it waits.
    QCoro::Task<QByteArray> RequestStamp(QByteArray code, QByteArray recipients);
    // "VALIDATE <stamp>:<CurrentAccount's address>" to the host of the stamp
    // header's value ("Stamp:Host"), up to three tries without a pause within
    // one reply time-out, each on the event loop with a socket of its own.
    // A host not on the trust list is asked about first. Returns the reply;
    // "NO" without any request when the central server did not confirm the
    // host. Raises kv::Exception "Kestrelvane Server Not responding to Trust
    // Query" when the trust query got no answer, "Kestrelvane Server Not
    // responding to Validation Request" when the third try fails,
    // ERequestTooLong at once for a request over 512 bytes, and kv::EAbort when
    // the client is destroyed while it waits.
    QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue) override;
    bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                     int challengeMode) override;
    // The pause that an authorisation reply gave, in tenths of a second:
    // sets BackoffBase and BackoffCounter (capped at ten minutes).
    void SetBackoffPause(int pauseTenths);
    // Waits while BackoffCounter is above 0, the event loop running. Raises
    // kv::EAbort when the client is destroyed meanwhile.
    QCoro::Task<> WaitForBackoff();
    TThreadTimer *ClientTimer = nullptr;
    TPlainUDPSocket *AuthSocket = nullptr;
    TPlainUDPSocket *StampSocket = nullptr;
    TTrustCheck *TrustCheck = nullptr;
    // 0 unknown, 1 the last port test passed, 2 it failed.
    quint8 ServerState = 0;
    QString StampHost;
    // In ticks of 10 ms. The counter is set on the main thread and counted
    // down on the timer thread.
    int BackoffBase = 0;
    std::atomic<int> BackoffCounter{0};

    // SmtpFilter.cpp: the SMTP listeners' handlers; each connection gets a
    // filter of its own (client/smtp).
    void SmtpPairCreated(TPairSocket *pair);
    QCoro::Task<> SmtpClientConnect(TPairSocket *pair);
    void ListenerSocketError(TPairSocket *pair, QAbstractSocket::SocketError error);
    std::shared_ptr<TSmtpFilterHost> SmtpHost;

    // WhitelistHooks.cpp: the whitelist that the sessions and the SMTP
    // filter test and add to. A failed save is logged; the addition stays
    // pending and goes with the next save.
    void LoadWhitelist();
    void SaveWhitelist();
    void AddToWhitelist(const QByteArray &address) override;
    bool IsWhitelisted(const QByteArray &address) override;
    void FreeWhitelist();
    std::unique_ptr<TWhitelist> Whitelist;

    // TrayIcon.cpp: the tray menu and the window. The tray's clicks arrive
    // as activation reasons: Trigger (left click), Context (right click),
    // DoubleClick.
    void WMTrayIcon(QSystemTrayIcon::ActivationReason reason) override;
    // The preview toggle.
    void TrayLeftClick();
    void SetPreview1Click();
    void EnablePreviewItem();
    void DisablePreviewItem() override;
    // Sets the items' enabled states as the menu opens.
    void PopupMenu1Popup();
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
    bool WindowPlaced = false;

    // Launcher.cpp: the other programs and the self-update.
    QCoro::Task<bool> PrepareUpdater();
    void InstallIdleHandler();
    void AppIdle();
    // Asks for an updater start (WM_RUNUPDATER) unless one runs.
    void StartUpdater(const QString &args);
    void WMRunUpdater();
    int LastUpdateDay = 0;
    QString UpdaterArgs;
    QString UpdaterParams;
    void Replyward1Click();
    void AutoUpdate1Click();
    void Announcements1Click();
    // A file "Announce*.rtf" waits in the program folder.
    bool AnnouncementsAvailable() const;
    // The updater program is in the program folder (set by PrepareUpdater).
    bool UpdaterPresent = false;
    // The daily silent update may start now.
    bool AutoUpdateOn = false;

signals:
    // The program is to end (WM_QUIT): main() ends the event loop.
    void terminateRequested();
    void startupFinished();

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormDestroy();
    void FillListenerSetup(rSetup &setup, TAccount *account, int localPort, const QString &host, int serverPort,
                           int defaultPort, const QString &kind);

    QRecursiveMutex m_freeLock;
    bool m_showDiagnostics = false;
    bool m_settingsLoaded = false;
    bool m_startupDone = false;
    bool m_configureRunning = false;
    bool m_destroyed = false;
};

// The main form, for the objects that post themselves to it for freeing.
extern QPointer<TClient> Client;
