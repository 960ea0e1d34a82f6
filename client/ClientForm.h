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

#include <QList>
#include <QPointer>
#include <QRecursiveMutex>
#include <QStringList>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class TAccount;
class TIconMgr;
namespace kv { class IniFile; }

class TClient : public QWidget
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
    void WriteErrorLog(const QString &text);
    void Log(const QString &line);
    // The application-wide exception handler.
    void AppException(const QString &senderClass, const QString &message);

    void StartAccounts();
    bool LoadAccount(kv::IniFile &ini, int index);
    void StartSmtpListener(TAccount *account);
    void StartPopListener(TAccount *account);
    void CloseAccounts();
    void ReloadAccounts();
    QList<int> GetSerials() const;
    void SetCurrentAccount(QObject *account);
    QString CurrentEmailAddress() const;
    QString CurrentSmtpHost() const;
    void PopClientConnect(TPairSocket *pair);
    // The account button: closes the accounts, runs Configure, waits for it
    // and starts the accounts again.
    QCoro::Task<> bInstallClick();

    struct TAccountEntry
    {
        QString Name;
        // Owned; none for a section that is not installed.
        TAccount *Account = nullptr;
    };

    QString ProgramFolder;
    QList<TAccountEntry> AccountList;
    rSetup SmtpSetup;
    rSetup PopSetup;
    QPointer<TAccount> CurrentAccount;
    TIconMgr *TrayIcon = nullptr;
    int SelectedAccount = -1;
    QStringList Arguments;

    QTabWidget *PageControl1 = nullptr;
    QWidget *TabSheet2 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *bInstall = nullptr;

    // ClientSettings.cpp: the settings file and the Advanced page.
    void LoadSettings();
    void SaveSettings();
    void TabSheet2Enter();
    void TabSheet2Exit();
    bool PreviewAvailable() const;
    bool PortTestPassed = false;
    bool SettingsChanged = false;
    int MsgHandling = 1;
    int HoldTime = 3;
    // The settings as the sessions, server requests and mailer read them,
    // whatever controls hold them.
    int MsgHandlingItem() const;       // "Msg Handling": 0..4, -1 for none
    int ResponseMsgsItem() const;      // "Response Messages": 0..2
    int HoldDays() const;              // "Holdtime"
    bool AddHeaderChecked() const;     // "AddHeader"
    bool NoDeleteBounceChecked() const; // "NoDeleteBounce"
    bool AppendToOutgoingChecked() const; // "AppendToOutgoing"
    QString CentralHost() const;       // [SERVER] "Host"
    int AuthPort = 2600;
    int ForwardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
    QString RecruitFile = QStringLiteral("recruit-1.txt");
    int RecruitMsgType = 1;
    // How the POP session shows mail: 1 accepted only, 2 held only, 0 all.
    quint8 ViewMode = 1;

    // Shared by the POP sessions.
    int PreviewPhase = 0;
    QByteArray CapturedLogin;

    // ServerRequests.cpp: the central server's sockets and the client timer.
    void CreateServerSockets();
    void CloseServerSockets();
    void FreeServerSockets();
    void StartClientTimer();
    void StopClientTimer();
    void TransmitTimerTimer();
    // The diagnostic "Authorize" button of the Advanced page.
    void bAuthorizeClick();
    QTimer *ClientTimer = nullptr;

    // SmtpFilter.cpp: the SMTP listeners' handlers.
    QCoro::Task<> SmtpClientConnect(TPairSocket *pair);
    QCoro::Task<> ClientDataHook(QByteArray &text, bool &forward);
    void ServerLineHook(QByteArray &text, bool &forward);
    void ListenerSocketError(TPairSocket *pair, QAbstractSocket::SocketError error);
    QPointer<TPairSocket> SmtpConnection;

    // WhitelistHooks.cpp.
    void LoadWhitelist();
    void FreeWhitelist();

    // TrayIcon.cpp.
    void EnablePreviewItem();
    void DisablePreviewItem();

    // Launcher.cpp: the other programs and the self-update.
    bool PrepareUpdater();
    void InstallIdleHandler();
    void AppIdle();
    int LastUpdateDay = 0;
    QString UpdaterArgs;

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
