#include "WindowlessClient.h"

#include "Await.h"
#include "ClientExceptions.h"
#include "Mailer.h"
#include "ProgramFolder.h"
#include "SmtpDialogs.h"

#include <QFile>
#include <QPointer>
#include <QTest>

namespace kvtest {

namespace {
QPointer<WindowlessClient> &current()
{
    static QPointer<WindowlessClient> client;
    return client;
}
} // namespace

QByteArray accountsIni(const QList<TestAccount> &accounts)
{
    QByteArray ini;
    int serial = 1;
    for (const TestAccount &a : accounts) {
        ini += "[" + a.name.toUtf8() + "]\r\nAccount Name=" + a.name.toUtf8() + "\r\nInstalled=1\r\n";
        ini += "SMTP Host=" + a.smtpHost.toUtf8() + "\r\nSMTP Port=" + QByteArray::number(a.smtpPort)
               + "\r\nOld SMTP Port=" + QByteArray::number(a.smtpServer) + "\r\n";
        ini += "POP Host=" + a.popHost.toUtf8() + "\r\nPOP Port=" + QByteArray::number(a.popPort)
               + "\r\nold pop port=" + QByteArray::number(a.popServer) + "\r\n";
        ini += "eMail Address=" + a.name.toLower().toUtf8() + "@example.org\r\nSerial=" + QByteArray::number(serial++)
               + "\r\n";
        if (!a.popSecurity.isEmpty())
            ini += "POP Security=" + a.popSecurity.toUtf8() + "\r\n";
        if (!a.smtpSecurity.isEmpty())
            ini += "SMTP Security=" + a.smtpSecurity.toUtf8() + "\r\n";
    }
    // A section that is not installed gets no listeners.
    ini += "[Idle]\r\nInstalled=0\r\nPOP Port=1\r\nSMTP Port=2\r\n";
    return ini;
}

bool writeAccountsIni(const QList<TestAccount> &accounts)
{
    if (accounts.isEmpty())
        return true;
    QFile file(kv::programFile(QStringLiteral("WFAccounts.ini")));
    return file.open(QIODevice::WriteOnly) && file.write(accountsIni(accounts)) >= 0;
}

WindowlessClient::WindowlessClient() : TrayIcon(new TTrayState), m_tray(TrayIcon)
{
    View = this;
    current() = this;
}

WindowlessClient::~WindowlessClient()
{
    // The shutdown while the view is still whole.
    Stop();
    View = nullptr;
}

WindowlessClient *WindowlessClient::Current()
{
    return current();
}

QCoro::Task<> WindowlessClient::FormCreate(QStringList arguments)
{
    QPointer<WindowlessClient> self(this);
    Prepare(arguments);
    // As the icon does when it is made.
    m_tray->OnNormal = [this] { Launcher->ArmDailyUpdate(); };
    m_tray->ShowNormal();
    LoadSettings();
    Start();
    co_await ServerRequests->StartCheckEnded();
    if (!self)
        co_return;
    m_startupDone = true;
}

std::unique_ptr<TBatchProgress> WindowlessClient::OpenBatchProgress(int)
{
    return nullptr;
}

QCoro::Task<bool> WindowlessClient::AskBypassStamp(QObject *owner)
{
    return ::AskBypassStamp(owner);
}

QCoro::Task<bool> WindowlessClient::AskSendWithoutStamp(QString text, bool serverDown, QObject *owner)
{
    return ::AskSendWithoutStamp(std::move(text), serverDown, owner);
}

template <>
std::unique_ptr<WindowlessClient> startClient(const QList<TestAccount> &accounts, const QStringList &args)
{
    if (!writeAccountsIni(accounts))
        return nullptr;
    auto client = std::make_unique<WindowlessClient>();
    WindowlessClient *raw = client.get();
    if (auto *exceptions = dynamic_cast<TClientExceptions *>(QCoreApplication::instance()))
        exceptions->setExceptionHandler([raw](const QString &cls, const QString &msg) { raw->AppException(cls, msg); });
    kv::spawn(client->FormCreate(args));
    if (!QTest::qWaitFor([&] { return client->StartupDone(); }, 10000))
        return nullptr;
    return client;
}

} // namespace kvtest
