#include "ClientForm.h"

#include "Account.h"
#include "ConfigureRun.h"
#include "Desktop.h"
#include "Dialogs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "JXUtil.h"
#include "Sentlist.h"
#include "LogRedact.h"
#include "NamedEvents.h"
#include "PopData.h"
#include "PreviewAction.h"
#include "Posted.h"
#include "ProgramFolder.h"
#include "TrayIcon.h"
#include "WebAddresses.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QVBoxLayout>


QPointer<TClient> Client;

QString TClient::FilesFolder() const
{
    return ProgramFolder.isEmpty() ? kv::programFolder() : ProgramFolder;
}

namespace {

constexpr int MemoLineLimit = 5000;

QCoro::Task<> authorizeButton(QPointer<TClient> client)
{
    const bool reachable = co_await client->CheckServerReachable();
    if (!client || !reachable)
        co_return;
    const QByteArray code = co_await client->RequestAuthorization();
    if (!client)
        co_return;
    if (auto *label = client->findChild<QLabel *>(QStringLiteral("Label1")))
        label->setText(QString::fromLatin1(code));
    client->Log(QStringLiteral("Authorize: ") + QString::fromLatin1(code));
}

} // namespace

rServerRequestsLinks TClient::ServerRequestsLinks()
{
    rServerRequestsLinks links;
    links.CentralHost = [this] { return Settings.CentralHost(); };
    links.Ports = [this] { return rCentralPorts{Settings.AuthPort, Settings.ForwardPort, Settings.VerifyPort, Settings.TrustPort}; };
    links.AccountAddress = [this] { return CurrentEmailAddress(); };
    links.Log = [this](const QString &line) { Log(line); };
    links.WriteErrorLog = [this](const QString &text) { WriteErrorLog(text); };
    links.ShowReachable = [this](bool reachable) {
        if (!TrayIcon)
            return;
        if (reachable)
            TrayIcon->ShowNormal();
        else
            TrayIcon->ShowNoInternet();
    };
    return links;
}

void TClient::bAuthorizeClick()
{
    kv::spawn(authorizeButton(this));
}

TClient::TClient(QStringList arguments, QWidget *parent) : QWidget(parent), Arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("Client"));
    setWindowTitle(QStringLiteral("Kestrelvane Client"));
    ServerRequests = new TServerRequests(ServerRequestsLinks(), this);
    Launcher = new TLauncher(this);
    Whitelist = std::make_unique<TClientWhitelist>([this] { return FilesFolder(); }, [this](const QString &text) {
        WriteErrorLog(text);
        Log(text);
    });
    PageControl1 = new QTabWidget(this);
    BuildPages();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(PageControl1);
    connect(bInstall, &QPushButton::clicked, this, [this] { kv::spawn(bInstallClick()); });
    // Usable once the start-up has run Configure and started the accounts.
    bInstall->setEnabled(false);
    if (!Client)
        Client = this;
}

TClient::~TClient()
{
    FormDestroy();
    if (Client == this)
        Client = nullptr;
}

QCoro::Task<> TClient::FormCreate()
{
    QPointer<TClient> self(this);
    const QString first = Arguments.value(0);
    ProgramFolder = kv::programFolder();
    QDir::setCurrent(ProgramFolder);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto cursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });

    if (first == QLatin1String("UPDATED"))
        Launcher->LastUpdateDay = TodayDayNumber();
    SelectedAccount = -1;
    const QString version = GetFileVersionString().trimmed();
    Launcher->UpdaterArgs = QString::fromLatin1("KestrelvanePE;") + version;
    setWindowTitle(windowTitle() + QString::fromLatin1(" (v.") + version + QLatin1Char(')'));

    // The single-instance lock is taken by main() before anything starts.
    TrayIcon = new TIconMgr(this);
    AccountList.clear();

    m_showDiagnostics = first == QLatin1String("SHOW");
    // Without them the pages shrink to what their laid-out controls need:
    // a fixed pixel height would crush the Settings page.
    ShowDiagnosticControls(m_showDiagnostics);

    const QFileInfo accounts(kv::programFile(QString(kv::files::AccountsIni)));
    const bool firstRun = !accounts.exists() || accounts.size() <= 0;

    QStringList configureArgs;
    configureArgs.append(firstRun ? QString::fromLatin1("PORTS") : QString::fromLatin1("SETUP"));
    const ConfigureOutcome outcome = co_await RunConfigureAndWait(
        configureArgs, firstRun ? kv::ShowMode::Normal : kv::ShowMode::Hidden, QString::fromLatin1(kv::events::ConfigReady));
    if (!self)
        co_return;
    if (outcome != ConfigureOutcome::FlagSet) {
        // The client goes on with the accounts it has.
        WriteErrorLog(QStringLiteral("Start-up: ") + DescribeConfigureOutcome(outcome));
    }

    LoadSettings();
    // A mail program may already point at the accounts (the test can be
    // abandoned, or fail after they were connected): the client must serve
    // them, and outgoing mail waits while the server cannot be reached.
    if (firstRun && !Settings.PortTestPassed)
        TellPortTestFailed();
    StartClientTimer();
    SessionTimer().Start();
    LoadWhitelist();
    ReloadAccounts();
    // The icon shows the outcome of the start's port test before the updater
    // is looked for; the accounts are served meanwhile.
    co_await ServerRequests->StartCheckEnded();
    if (!self)
        co_return;
    if (PreviewAvailable())
        EnablePreviewItem();
    else
        DisablePreviewItem();
    cursor.dismiss();
    QApplication::restoreOverrideCursor();
    if (first == QLatin1String("TUTORIAL"))
        kv::openUrl(WebAddresses::tutorialPage());
    const bool updater = co_await Launcher->PrepareUpdater();
    if (!self)
        co_return;
    if (updater)
        Launcher->InstallIdleHandler();
    m_startupDone = true;
    bInstall->setEnabled(true);
    emit startupFinished();
}

void TClient::TellPortTestFailed()
{
    WriteErrorLog(QStringLiteral("The first run's port test did not pass: the client goes on serving the accounts"));
    kv::dialogs().showMessage(
        QStringLiteral("Kestrelvane could not reach its server: the test of the ports did not pass.\r\n\r\n"
                       "Your mail program stays connected through Kestrelvane. Until the server answers, mail "
                       "whose stamp cannot be checked stays on your mail server, and outgoing mail is refused, so "
                       "that it stays in your mail program to be sent later.\r\n\r\n"
                       "Check your internet connection, then open Configure and click \"Test Ports\" to test again."));
}

void TClient::FormDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    ServerRequests->StopClientTimer();
    SessionTimer().Stop();
    if (TPreviewAction *preview = TPreviewAction::Current())
        preview->Discard();
    CloseAccounts();
    ServerRequests->FreeServerSockets();
    // Settings never loaded (the start-up did not get that far) are not
    // written over the user's file.
    if (m_settingsLoaded)
        SaveSettings();
    AccountList.clear();
    Whitelist->FreeWhitelist();
    delete TrayIcon;
    TrayIcon = nullptr;
}

void TClient::Quit1Click()
{
    emit terminateRequested();
}

bool TClient::event(QEvent *event)
{
    if (event->type() == kv::WM_FREEOBJECT) {
        QMutexLocker locker(&m_freeLock);
        kv::handleFreeObject(this, event);
        return true;
    }
    return QWidget::event(event);
}

void TClient::closeEvent(QCloseEvent *event)
{
    // The close box only hides the window: the client goes on in the tray.
    TabSheet2Exit();
    SaveSettings();
    event->ignore();
    hide();
}

void TClient::WriteErrorLog(const QString &text)
{
    kv::beep();
    QString line = RedactLogText(text);
    // One entry is one line of the file.
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    kv::appendErrorLog(FilesFolder(), line);
}

void TClient::Log(const QString &line)
{
    if (!m_showDiagnostics)
        return;
    if (Memo1->blockCount() > MemoLineLimit)
        Memo1->clear();
    QString text = RedactLogText(line);
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    Memo1->appendPlainText(text);
}

void TClient::AppException(const QString &senderClass, const QString &message)
{
    WriteErrorLog(senderClass + QStringLiteral(": ") + message);
}

bool TClient::LoadAccount(kv::IniFile &ini, int index)
{
    TAccountEntry &entry = AccountList[index];
    const QString section = entry.Name;
    if (!ini.readBool(section, QStringLiteral("Installed"), false))
        return false;
    if (entry.Account)
        return true;
    auto *account = new TAccount(this);
    entry.Account = account;
    account->AccountName = section;
    account->SMTPHost = ini.readString(section, QStringLiteral("SMTP Host"));
    account->LocalSMTPPort = ini.readInteger(section, QStringLiteral("SMTP Port"), 0);
    account->OldSMTPPort = ini.readInteger(section, QStringLiteral("Old SMTP Port"), 25);
    account->POPHost = ini.readString(section, QStringLiteral("POP Host"));
    account->LocalPOPPort = ini.readInteger(section, QStringLiteral("POP Port"), 0);
    account->OldPOPPort = ini.readInteger(section, QStringLiteral("Old POP Port"), 110);
    account->EMailAddress = ini.readString(section, QStringLiteral("eMail Address"));
    account->Serial = ini.readInteger(section, QStringLiteral("Serial"), 0);
    account->POPSecurity = ini.readString(section, QStringLiteral("POP Security"));
    account->SMTPSecurity = ini.readString(section, QStringLiteral("SMTP Security"));
    SettingsChanged = false;
    return true;
}

void TClient::StartAccounts()
{
    CreateServerSockets();
    // The callers have closed the accounts; a listener left open would hold
    // its port against the new one.
    for (TAccountEntry &entry : AccountList)
        delete entry.Account;
    AccountList.clear();
    const QString path = kv::programFile(QString(kv::files::AccountsIni));
    QByteArray text;
    QString error;
    if (kv::readWholeFile(path, &text, &error) == kv::ReadStatus::Failed) {
        // The user must learn why no port answers.
        WriteErrorLog(QStringLiteral("No account started: %1 cannot be read: %2").arg(path, error));
        if (TrayIcon)
            TrayIcon->ShowNotice(QStringLiteral("WFAccounts.ini cannot be read: no account started."));
        return;
    }
    kv::IniFile ini(path);
    for (const QString &section : ini.readSections())
        AccountList.append({section, nullptr});
    for (int i = 0; i < AccountList.size(); ++i) {
        if (LoadAccount(ini, i)) {
            TAccount *account = AccountList[i].Account;
            // A port that cannot be used stops only this account.
            try {
                StartSmtpListener(account);
                StartPopListener(account);
                LogAccountPorts(account);
            } catch (const kv::Exception &e) {
                AppException(QStringLiteral("TClient"),
                             QStringLiteral("Account \"%1\": %2").arg(account->AccountName, e.message()));
            }
            SettingsChanged = false;
        }
    }
}

// Where to point the mail program: in the diagnostic log and ErrorLog.txt
// (without the beep of an error).
void TClient::LogAccountPorts(TAccount *account)
{
    const QString line = QStringLiteral("Account '%1': POP3 on 127.0.0.1:%2, SMTP on 127.0.0.1:%3")
                             .arg(account->AccountName)
                             .arg(account->PopListener->Port())
                             .arg(account->SmtpListener->Port());
    Log(line);
    kv::appendErrorLog(FilesFolder(), RedactLogText(line));
}

// The part of a listener's setup that SMTP and POP share.
void TClient::FillListenerSetup(rSetup &setup, TAccount *account, int localPort, const QString &host, int serverPort,
                                int defaultPort, const QString &kind, const QString &security)
{
    setup.DataParam = account;
    CurrentAccount = account;
    setup.OnNewConnection = [this](QObject *param) { SetCurrentAccount(param); };
    setup.ListenPort = localPort;
    setup.ConnectAtOnce = true;
    setup.MailServerHost.clear();
    setup.MailServerAddress.clear();
    if (IsNumericAddress(host))
        setup.MailServerAddress = host;
    else
        setup.MailServerHost = host;
    setup.MailServerPort = serverPort == 0 ? defaultPort : serverPort;
    bool known = true;
    setup.Security = relay::securityFromText(security, setup.MailServerPort, &known);
    if (!known)
        WriteErrorLog(QStringLiteral("Account \"%1\": \"%2 Security\" is \"%3\", not None, STARTTLS or TLS: %4 is used")
                          .arg(account->AccountName, kind, security,
                               setup.Security == TServerSecurity::Tls ? QStringLiteral("TLS") : QStringLiteral("None")));
    setup.OnServerFailure = [this, kind](TPairSocket *pair, const QString &reason) {
        auto *owner = qobject_cast<TAccount *>(pair->Setup.DataParam.data());
        const QString name = owner ? owner->AccountName : QString();
        WriteErrorLog(QStringLiteral("%1 account \"%2\": %3").arg(kind, name, reason));
        // No password went out: the user must learn why mail stopped.
        if (pair->SecurityFailed() && TrayIcon)
            TrayIcon->ShowNotice(QStringLiteral("%1 %2: TLS to the mail server failed").arg(name, kind));
    };
}

void TClient::StartSmtpListener(TAccount *account)
{
    FillListenerSetup(SmtpSetup, account, account->LocalSMTPPort, account->SMTPHost, account->OldSMTPPort, 25,
                      QStringLiteral("SMTP"), account->SMTPSecurity);
    SmtpSetup.Protocol = TMailProtocol::Smtp;
    SmtpSetup.UseDataObject = false;
    SmtpSetup.OnPairCreated = [this](TPairSocket *pair) { SmtpPairCreated(pair); };
    SmtpSetup.OnSocketError = [this](TPairSocket *pair, QAbstractSocket::SocketError error) {
        ListenerSocketError(pair, error);
    };
    SmtpSetup.OnLog = [this](const QString &msg) { Log(msg); };
    SmtpSetup.ServerUnreachableReply = relay::SmtpUnreachable;
    SmtpSetup.ServerLostReply = relay::SmtpLost;
    delete account->SmtpListener;
    account->SmtpListener = nullptr;
    account->SmtpListener = new TBBSocket(SmtpSetup, account);
    account->SmtpListener->LogHandler = SmtpSetup.OnLog;
    account->SmtpListener->SetClientConnectHandler([this](TPairSocket *pair) { return SmtpClientConnect(pair); });
}

void TClient::StartPopListener(TAccount *account)
{
    FillListenerSetup(PopSetup, account, account->LocalPOPPort, account->POPHost, account->OldPOPPort, 110,
                      QStringLiteral("POP"), account->POPSecurity);
    PopSetup.Protocol = TMailProtocol::Pop3;
    PopSetup.UseDataObject = true;
    PopSetup.DataClass = [this](QObject *param) -> TPairData * { return new TPopData(param, this); };
    PopSetup.ServerUnreachableReply = relay::PopUnreachable;
    PopSetup.ServerLostReply = relay::PopLost;
    delete account->PopListener;
    account->PopListener = nullptr;
    account->PopListener = new TBBSocket(PopSetup, account);
    account->PopListener->OnConnectHook = [this](TPairSocket *pair) { PopClientConnect(pair); };
}

void TClient::CloseAccounts()
{
    ServerRequests->CloseServerSockets();
    for (TAccountEntry &entry : AccountList) {
        delete entry.Account;
        entry.Account = nullptr;
    }
}

void TClient::ReloadAccounts()
{
    // Every account of the old list goes with it: one left alive would keep
    // its port from the account that replaces it.
    CloseAccounts();
    StartAccounts();
    TabSheet2Enter();
}

QList<int> TClient::GetSerials() const
{
    QList<int> serials;
    for (const TAccountEntry &entry : AccountList) {
        if (entry.Account)
            serials.append(entry.Account->Serial);
    }
    return serials;
}

TTrayStatus *TClient::TrayStatus()
{
    return TrayIcon;
}

std::optional<QString> TClient::LoggedAccount() const
{
    if (SelectedAccount < 0 || SelectedAccount >= AccountList.size())
        return std::nullopt;
    return AccountList.at(SelectedAccount).Name;
}

bool TClient::OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                          int challengeMode)
{
    if (TPreviewAction::Current() || !account)
        return false;
    rPreviewOpening opening;
    opening.Messages = messages;
    opening.ChallengeMode = challengeMode;
    opening.Account = account;
    opening.Session = session;
    // Whichever account the Advanced page shows: the line that tells of
    // dropped decisions is written while the user edits another account,
    // whose write-back restarts this one too.
    opening.Log = [client = QPointer<TClient>(this)](const QString &line) {
        if (client)
            client->Log(line);
    };
    return TPreviewAction::Open(std::move(opening)) != nullptr;
}

void TClient::SetCurrentAccount(QObject *account)
{
    CurrentAccount = qobject_cast<TAccount *>(account);
}

QString TClient::CurrentEmailAddress() const
{
    return CurrentAccount ? CurrentAccount->EMailAddress : QString();
}

QString TClient::CurrentSmtpHost() const
{
    return CurrentAccount ? CurrentAccount->SMTPHost : QString();
}

void TClient::PopClientConnect(TPairSocket *pair)
{
    Log(QStringLiteral("Connected to: ") + pair->PeerHost() + QLatin1Char(':') + QString::number(pair->PeerPort()));
}

QCoro::Task<> TClient::bInstallClick()
{
    if (m_configureRunning)
        co_return;
    QPointer<TClient> self(this);
    m_configureRunning = true;
    bInstall->setEnabled(false);
    // No listener is open while Configure changes the accounts.
    CloseAccounts();
    const ConfigureOutcome outcome =
        co_await RunConfigureAndWait({}, kv::ShowMode::Normal, QString::fromLatin1(kv::events::ConfigureWait));
    if (!self)
        co_return;
    if (outcome != ConfigureOutcome::FlagSet)
        WriteErrorLog(QStringLiteral("Account button: ") + DescribeConfigureOutcome(outcome));
    m_configureRunning = false;
    bInstall->setEnabled(true);
    ReloadAccounts();
}
