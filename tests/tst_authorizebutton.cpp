// The Advanced page's "Authorize" button: the authorisation code in its
// label once the central server can be reached, nothing asked while it
// cannot, and a request without an answer told to the application's handler.
#include "Account.h"
#include "CentralServerDouble.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "FileNames.h"
#include "ProgramFolder.h"
#include "RequestTimings.h"
#include "TestFolder.h"

#include <QLabel>
#include <QTest>

#include <memory>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

// The main form with its server sockets and a double of its own, as the
// start-up leaves them.
class Rig
{
public:
    Rig() { server.writeClientIni(kv::programFile(QString(kv::files::ClientIni))); }

    TClient &start()
    {
        client = std::make_unique<TClient>(QStringList());
        client->TrayIcon = new TIconMgr(client.get());
        client->LoadSettings();
        auto *account = new TAccount(client.get());
        account->EMailAddress = QStringLiteral(" Bob@Example.org ");
        client->Engine->CurrentAccount = account;
        client->CreateServerSockets();
        (void)QTest::qWaitFor([&] { return client->Engine->ServerRequests->ServerState != 0; }, 20000);
        return *client;
    }

    kvtest::TestFolder folder;
    CentralServerDouble server;
    std::unique_ptr<TClient> client;
};

} // namespace

class TestAuthorizeButton : public QObject
{
    Q_OBJECT
private slots:
    void init() { SetRequestTimings(TRequestTimings{300, 300, 500}); }
    void cleanupTestCase() { SetRequestTimings(std::nullopt); }
    void authorizeButton();
};

void TestAuthorizeButton::authorizeButton()
{
    Rig rig;
    TClient &client = rig.start();
    auto *label = new QLabel(&client);
    label->setObjectName(QStringLiteral("Label1"));
    QStringList reported;
    auto *app = qobject_cast<TClientApplication *>(qApp);
    app->setExceptionHandler([&](const QString &cls, const QString &msg) { reported.append(cls + ": " + msg); });

    client.bAuthorizeClick();
    QTRY_COMPARE(label->text(), QStringLiteral("KV1,0"));

    // No authorisation is asked for while the server cannot be reached.
    rig.server.clearLog();
    rig.server.always(Kind::Auth, "PORTTEST", "DOWN");
    client.bAuthorizeClick();
    // The button's check ends when the state is set.
    QTRY_COMPARE(client.Engine->ServerRequests->ServerState, 2);
    QCOMPARE(rig.server.texts(Kind::Auth), (QByteArrayList{"PORTTEST", "PORTTEST"}));

    rig.server.clearScripts();
    rig.server.always(Kind::Auth, "AUTHORIZE", Answer::silence());
    client.bAuthorizeClick();
    QTRY_COMPARE_WITH_TIMEOUT(reported.size(), 1, 10000);
    QCOMPARE(reported.first(), QStringLiteral("TClient: Server Not responding to Authorization Request\r\n"
                                              "No Response from Server\r\nOn:AUTHORIZE"));
    app->setExceptionHandler({});
}

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestAuthorizeButton test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_authorizebutton.moc"
