#include "ClientHarness.h"

#include "Await.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "ProgramFolder.h"

#include <QFile>
#include <QTest>

namespace kvtest {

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

std::unique_ptr<TClient> startTestClient(const QList<TestAccount> &accounts, const QStringList &args)
{
    if (!accounts.isEmpty()) {
        QFile file(kv::programFile(QStringLiteral("WFAccounts.ini")));
        if (!file.open(QIODevice::WriteOnly) || file.write(accountsIni(accounts)) < 0)
            return nullptr;
    }
    auto client = std::make_unique<TClient>(args);
    auto *app = qobject_cast<TClientApplication *>(qApp);
    TClient *raw = client.get();
    if (app)
        app->setExceptionHandler([raw](const QString &cls, const QString &msg) { raw->AppException(cls, msg); });
    kv::spawn(client->FormCreate());
    if (!QTest::qWaitFor([&] { return client->StartupDone(); }, 10000))
        return nullptr;
    return client;
}

} // namespace kvtest
