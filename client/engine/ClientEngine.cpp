#include "ClientEngine.h"

#include "Account.h"
#include "Dialogs.h"
#include "ErrorLog.h"
#include "Exceptions.h"
#include "FileNames.h"
#include "Files.h"
#include "IniFile.h"
#include "JXUtil.h"
#include "LogRedact.h"
#include "Mailer.h"
#include "PopData.h"
#include "Posted.h"
#include "ProgramFolder.h"
#include "Sentlist.h"
#include "WFAccounts.h"

#include <QDir>
#include <QFileInfo>
#include <QPointer>

namespace {

QString settingsFile()
{
    return kv::programFile(QString(kv::files::ClientIni));
}

// A line of the diagnostic log holds at most this many characters: peers'
// lines may be a megabyte, and the log keeps thousands of lines.
constexpr qsizetype MaxLogLineLength = 1000;

// Each line of the text cut to MaxLogLineLength, with a note of what went.
QString CutLongLines(const QString &text)
{
    if (text.size() <= MaxLogLineLength)
        return text;
    QString cut;
    qsizetype start = 0;
    while (start <= text.size()) {
        qsizetype end = text.indexOf(QLatin1Char('\n'), start);
        if (end < 0)
            end = text.size();
        const qsizetype length = end - start;
        cut += QStringView(text).sliced(start, std::min(length, MaxLogLineLength));
        if (length > MaxLogLineLength)
            cut += QStringLiteral(" [cut: %1 characters in all]").arg(length);
        if (end < text.size())
            cut += QLatin1Char('\n');
        start = end + 1;
    }
    return cut;
}

} // namespace

TClientEngine::TClientEngine(QObject *parent) : QObject(parent)
{
    ServerRequests = new TServerRequests(ServerRequestsLinks(), this);
    Launcher = new TLauncher(this);
    // Kept files that cannot be written are told here, from any thread.
    kv::setWriteFailureHandler([engine = QPointer<TClientEngine>(this)](const QString &path, const QString &why) {
        QMetaObject::invokeMethod(engine.data(), [engine, path, why] {
            if (engine)
                engine->WriteFailed(path, why);
        });
    });
    Whitelist = std::make_unique<TClientWhitelist>([this] { return FilesFolder(); }, [this](const QString &text) {
        WriteErrorLog(text);
        Log(text);
    });
}

TClientEngine::~TClientEngine()
{
    View = nullptr;
    Stop();
    kv::setWriteFailureHandler({});
}

QString TClientEngine::FilesFolder() const
{
    return ProgramFolder.isEmpty() ? kv::programFolder() : ProgramFolder;
}

rServerRequestsLinks TClientEngine::ServerRequestsLinks()
{
    rServerRequestsLinks links;
    links.CentralHost = [this] { return Settings.CentralHost(); };
    links.Ports = [this] { return rCentralPorts{Settings.AuthPort, Settings.ForwardPort, Settings.VerifyPort, Settings.TrustPort}; };
    links.AccountAddress = [this] { return CurrentEmailAddress(); };
    links.Log = [this](const QString &line) { Log(line); };
    links.WriteErrorLog = [this](const QString &text) { WriteErrorLog(text); };
    links.ShowReachable = [this](bool reachable) {
        TTrayState *tray = Tray();
        if (!tray)
            return;
        if (reachable)
            tray->ShowReachable();
        else
            tray->ShowNoInternet();
    };
    return links;
}

void TClientEngine::Prepare(const QStringList &arguments)
{
    const QString first = arguments.value(0);
    ProgramFolder = kv::programFolder();
    QDir::setCurrent(ProgramFolder);
    if (first == QLatin1String("UPDATED"))
        Launcher->LastUpdateDay = TodayDayNumber();
    SelectedAccount = -1;
    Launcher->UpdaterArgs = QString::fromLatin1("KestrelvanePE;") + GetFileVersionString().trimmed();
    AccountList.clear();
    ShowDiagnostics = first == QLatin1String("SHOW");
}

TClientSettings TClientEngine::ReadSettingsFile()
{
    QString error;
    TClientSettings settings = TClientSettings::Load(settingsFile(), &error);
    if (!error.isEmpty()) {
        WriteErrorLog(QStringLiteral("file read error on: %1 (%2); the defaults are used and the file is kept")
                          .arg(settingsFile(), error));
        if (TTrayState *tray = Tray())
            tray->ShowNotice(QStringLiteral("KestrelvaneClient.Ini cannot be read: defaults used"));
    }
    return settings;
}

void TClientEngine::WriteFailed(const QString &path, const QString &why)
{
    WriteErrorLog(kv::writeFailureText(path, why));
    if (TTrayState *tray = Tray())
        tray->ShowNotice(QStringLiteral("%1 not saved: %2").arg(QFileInfo(path).fileName(), why));
}

void TClientEngine::LoadSettings()
{
    Settings = ReadSettingsFile();
    SettingsLoaded = true;
}

void TClientEngine::SaveSettings()
{
    // Before the settings are loaded they hold no user's values.
    if (!SettingsLoaded)
        return;
    // [PTEST] belongs to Configure's port test.
    QString error;
    if (!Settings.Save(settingsFile(), &error))
        WriteErrorLog(QStringLiteral("Settings not saved: ") + error);
}

void TClientEngine::Start()
{
    ServerRequests->StartClientTimer();
    SessionTimer().Start();
    Whitelist->LoadWhitelist();
    ReloadAccounts();
}

void TClientEngine::Stop()
{
    if (m_stopped)
        return;
    m_stopped = true;
    ServerRequests->StopClientTimer();
    SessionTimer().Stop();
    if (View)
        View->DiscardPreview();
    CloseAccounts();
    ServerRequests->FreeServerSockets();
    // Settings never loaded (the start-up did not get that far) are not
    // written over the user's file.
    SaveSettings();
    AccountList.clear();
    Whitelist->FreeWhitelist();
    FreeLedger();
}

std::shared_ptr<TSentlist::Store> TClientEngine::SharedLedger()
{
    if (!Ledger || Ledger->Folder() != FilesFolder()) {
        FreeLedger();
        Ledger = std::make_shared<TSentlist::Store>(FilesFolder());
    }
    return Ledger;
}

void TClientEngine::FreeLedger()
{
    if (!Ledger)
        return;
    // Changes still pending after a failed save get one more try.
    TSentlist ledger(std::exchange(Ledger, nullptr), Settings.HoldDays());
    try {
        ledger.SaveIfChanged();
    } catch (const std::exception &e) {
        WriteErrorLog(QStringLiteral("Challenge ledger: ") + QString::fromUtf8(e.what()));
    }
}

bool TClientEngine::event(QEvent *event)
{
    if (event->type() == kv::WM_FREEOBJECT) {
        QMutexLocker locker(&m_freeLock);
        kv::handleFreeObject(this, event);
        return true;
    }
    return QObject::event(event);
}

void TClientEngine::WriteErrorLog(const QString &text)
{
    if (View)
        View->Beep();
    QString line = RedactLogText(text);
    // One entry is one line of the file.
    line.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    kv::appendErrorLog(FilesFolder(), line);
}

void TClientEngine::Log(const QString &line)
{
    if (!ShowDiagnostics || !View)
        return;
    // Cut after the secrets are masked: a cut secret would no longer match.
    QString text = CutLongLines(RedactLogText(line));
    while (text.endsWith(QLatin1Char('\n')) || text.endsWith(QLatin1Char('\r')))
        text.chop(1);
    View->ShowLogLine(text);
}

void TClientEngine::AppException(const QString &senderClass, const QString &message)
{
    WriteErrorLog(senderClass + QStringLiteral(": ") + message);
}

bool TClientEngine::LoadAccount(TWFAccounts &store, int index)
{
    TAccountEntry &entry = AccountList[index];
    const QString section = entry.Name;
    if (!store.ReadAccount(section) || !store.AccountVars.Installed)
        return false;
    if (entry.Account)
        return true;
    const rAccountVars &record = store.AccountVars;
    auto *account = new TAccount(this);
    entry.Account = account;
    account->AccountName = section;
    account->SMTPHost = record.SMTPHost;
    account->LocalSMTPPort = record.LocalSMTPPort;
    account->OldSMTPPort = record.OldSMTPPort;
    account->POPHost = record.POPHost;
    account->LocalPOPPort = record.LocalPOPPort;
    account->OldPOPPort = record.OldPOPPort;
    account->EMailAddress = record.EMailAddress;
    account->Serial = record.Serial;
    account->POPSecurity = record.POPSecurity;
    account->SMTPSecurity = record.SMTPSecurity;
    if (View)
        View->AccountLoaded();
    return true;
}

void TClientEngine::StartAccounts()
{
    ServerRequests->CreateServerSockets();
    // The callers have closed the accounts; a listener left open would hold
    // its port against the new one.
    for (TAccountEntry &entry : AccountList)
        FreeAccount(entry.Account);
    AccountList.clear();
    TWFAccounts store(kv::programFolder());
    const QString path = store.fileName();
    QByteArray text;
    QString error;
    if (kv::readWholeFile(path, &text, &error) == kv::ReadStatus::Failed) {
        // The user must learn why no port answers.
        WriteErrorLog(QStringLiteral("No account started: %1 cannot be read: %2").arg(path, error));
        if (TTrayState *tray = Tray())
            tray->ShowNotice(QStringLiteral("WFAccounts.ini cannot be read: no account started."));
        return;
    }
    for (const QString &section : store.readSections())
        AccountList.append({section, nullptr});
    for (int i = 0; i < AccountList.size(); ++i) {
        if (LoadAccount(store, i)) {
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
            if (View)
                View->AccountLoaded();
        }
    }
}

// Where to point the mail program: in the diagnostic log and ErrorLog.txt
// (without the beep of an error).
void TClientEngine::LogAccountPorts(TAccount *account)
{
    const QString line = QStringLiteral("Account '%1': POP3 on 127.0.0.1:%2, SMTP on 127.0.0.1:%3")
                             .arg(account->AccountName)
                             .arg(account->PopListener->Port())
                             .arg(account->SmtpListener->Port());
    Log(line);
    kv::appendErrorLog(FilesFolder(), RedactLogText(line));
}

// The part of a listener's setup that SMTP and POP share.
void TClientEngine::FillListenerSetup(rSetup &setup, TAccount *account, int localPort, const QString &host,
                                      int serverPort, int defaultPort, const QString &kind, const QString &security)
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
        if (TTrayState *tray = Tray(); pair->SecurityFailed() && tray)
            tray->ShowNotice(QStringLiteral("%1 %2: TLS to the mail server failed").arg(name, kind));
    };
}

void TClientEngine::StartSmtpListener(TAccount *account)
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

void TClientEngine::StartPopListener(TAccount *account)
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

void TClientEngine::CloseAccounts()
{
    ServerRequests->CloseServerSockets();
    for (TAccountEntry &entry : AccountList) {
        FreeAccount(entry.Account);
        entry.Account = nullptr;
    }
}

void TClientEngine::ReloadAccounts()
{
    // Every account of the old list goes with it: one left alive would keep
    // its port from the account that replaces it.
    CloseAccounts();
    StartAccounts();
    if (View)
        View->AccountsReloaded();
}

QList<int> TClientEngine::GetSerials() const
{
    QList<int> serials;
    for (const TAccountEntry &entry : AccountList) {
        if (entry.Account)
            serials.append(entry.Account->Serial);
    }
    return serials;
}

std::optional<QString> TClientEngine::LoggedAccount() const
{
    if (SelectedAccount < 0 || SelectedAccount >= AccountList.size())
        return std::nullopt;
    return AccountList.at(SelectedAccount).Name;
}

bool TClientEngine::OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                                int challengeMode)
{
    return View && View->OpenPreview(account, session, messages, challengeMode);
}

void TClientEngine::DisablePreviewItem()
{
    if (View)
        View->DisablePreviewItem();
}

void TClientEngine::SetCurrentAccount(QObject *account)
{
    CurrentAccount = qobject_cast<TAccount *>(account);
}

QString TClientEngine::CurrentEmailAddress() const
{
    return CurrentAccount ? CurrentAccount->EMailAddress : QString();
}

QString TClientEngine::CurrentSmtpHost() const
{
    return CurrentAccount ? CurrentAccount->SMTPHost : QString();
}

void TClientEngine::PopClientConnect(TPairSocket *pair)
{
    Log(QStringLiteral("Connected to: ") + pair->PeerHost() + QLatin1Char(':') + QString::number(pair->PeerPort()));
}

rSessionSettings TClientEngine::SessionSettings() const
{
    rSessionSettings settings;
    settings.ProgramFolder = FilesFolder();
    settings.ViewMode = Settings.ViewMode();
    settings.MsgHandlingItem = Settings.MsgHandling;
    settings.ResponseMsgsItem = Settings.ResponseMsgs;
    settings.HoldDays = Settings.HoldDays();
    settings.AddHeader = Settings.AddHeader;
    settings.NoDeleteBounce = Settings.NoDeleteBounce;
    settings.PreviewAvailable = Settings.PreviewAvailable();
    return settings;
}

QString TClientEngine::RecruitMessagePath()
{
    if (Settings.RecruitFile.isEmpty())
        Settings.RecruitFile = QString(kv::files::RecruitMessage);
    return QDir(ProgramFolder).absoluteFilePath(Settings.RecruitFile);
}

void TClientEngine::TurnOffResponseMessages()
{
    Settings.ResponseMsgs = rmNoResponse;
    if (View)
        View->ShowSettings();
}

rRecruiterSetup TClientEngine::RecruiterSetup(const TAccount &account)
{
    rRecruiterSetup setup;
    setup.AppDir = ProgramFolder;
    setup.SmtpHost = account.SMTPHost;
    setup.Port = account.OldSMTPPort;
    const TServerSecurity security = relay::securityFromText(account.SMTPSecurity, account.OldSMTPPort);
    setup.ImplicitTls = security == TServerSecurity::Tls;
    setup.RequireTls = security == TServerSecurity::StartTls;
    setup.MessageFile = Settings.RecruitFile;
    setup.Format = Settings.RecruitMsgType;
    setup.HoldDays = Settings.HoldDays();
    setup.Ledger = SharedLedger();
    setup.Progress = [engine = QPointer<TClientEngine>(this)](int count) -> std::unique_ptr<TBatchProgress> {
        if (!engine || !engine->View)
            return nullptr;
        return engine->View->OpenBatchProgress(count);
    };
    setup.Log = [engine = QPointer<TClientEngine>(this)](const QString &line) {
        if (engine)
            engine->Log(line);
    };
    return setup;
}

QCoro::Task<> TClientEngine::SendTestMail()
{
    if (!CurrentAccount) {
        kv::dialogs().showMessage(QStringLiteral("No Accounts Active"));
        co_return;
    }
    // The account's own login, never another account's.
    const rRecruiterSetup setup = RecruiterSetup(*CurrentAccount);
    const QByteArray address = CurrentAccount->EMailAddress.toUtf8();
    const QByteArray login = CurrentAccount->CapturedLogin();
    co_await SendTestRecruitment(setup, address, login);
}
