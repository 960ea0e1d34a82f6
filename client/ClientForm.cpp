#include "ClientForm.h"

#include "Account.h"
#include "ConfigureRun.h"
#include "Desktop.h"
#include "Dialogs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "JXUtil.h"
#include "NamedEvents.h"
#include "PopData.h"
#include "PreviewAction.h"
#include "SmtpDialogs.h"
#include "ProgramFolder.h"
#include "TrayIcon.h"
#include "WebAddresses.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QVBoxLayout>


QPointer<TClient> Client;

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

void TClient::bAuthorizeClick()
{
    kv::spawn(authorizeButton(this));
}

TClient::TClient(QStringList arguments, QWidget *parent)
    : QWidget(parent), Engine(new TClientEngine(this)), Arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("Client"));
    setWindowTitle(QStringLiteral("Kestrelvane Client"));
    Engine->View = this;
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
    Engine->Prepare(Arguments);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    auto cursor = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    setWindowTitle(windowTitle() + QString::fromLatin1(" (v.") + GetFileVersionString().trimmed() + QLatin1Char(')'));

    // The single-instance lock is taken by main() before anything starts.
    TrayIcon = new TIconMgr(this);

    // Without them the pages shrink to what their laid-out controls need:
    // a fixed pixel height would crush the Settings page.
    ShowDiagnosticControls(Engine->ShowDiagnostics);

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
    if (firstRun && !Engine->Settings.PortTestPassed)
        TellPortTestFailed();
    Engine->Start();
    // The icon shows the outcome of the start's port test before the updater
    // is looked for; the accounts are served meanwhile.
    co_await Engine->ServerRequests->StartCheckEnded();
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
    const bool updater = co_await Engine->Launcher->PrepareUpdater();
    if (!self)
        co_return;
    if (updater)
        Engine->Launcher->InstallIdleHandler();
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
    Engine->Stop();
    Engine->View = nullptr;
    delete TrayIcon;
    TrayIcon = nullptr;
}

void TClient::Quit1Click()
{
    emit terminateRequested();
}

void TClient::closeEvent(QCloseEvent *event)
{
    // The close box only hides the window: the client goes on in the tray.
    TabSheet2Exit();
    SaveSettings();
    event->ignore();
    hide();
}

void TClient::Beep()
{
    kv::beep();
}

void TClient::ShowLogLine(const QString &line)
{
    if (Memo1->blockCount() > MemoLineLimit)
        Memo1->clear();
    Memo1->appendPlainText(line);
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

QCoro::Task<bool> TClient::AskBypassStamp(QObject *owner)
{
    return ::AskBypassStamp(owner);
}

QCoro::Task<bool> TClient::AskSendWithoutStamp(QString text, bool serverDown, QObject *owner)
{
    return ::AskSendWithoutStamp(std::move(text), serverDown, owner);
}

void TClient::DiscardPreview()
{
    if (TPreviewAction *preview = TPreviewAction::Current())
        preview->Discard();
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
