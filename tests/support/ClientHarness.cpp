#include "ClientHarness.h"

#include "Await.h"
#include "ClientApp.h"
#include "ClientForm.h"

#include <QTest>

namespace kvtest {

std::unique_ptr<TClient> startTestClient(const QList<TestAccount> &accounts, const QStringList &args)
{
    if (!writeAccountsIni(accounts))
        return nullptr;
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

template <>
std::unique_ptr<TClient> startClient(const QList<TestAccount> &accounts, const QStringList &args)
{
    return startTestClient(accounts, args);
}

} // namespace kvtest
