// While the outgoing side waits for the central server, the client goes on
// serving everything else: a mail program sends through one account, the
// central-server double holds back its answer to that connection's check,
// authorisation or stamp, and meanwhile Python's poplib reads another
// account's mailbox on Dovecot from start to QUIT. Nothing is timed: the
// order alone shows it, as the held answer is still unsent when the POP
// session ends, and no second try was needed once it came.
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "ProgramFolder.h"
#include "RequestTimings.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QProcess>
#include <QTest>

#include <memory>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

const QString Password = QStringLiteral("pop secret");
const QByteArray Outgoing = "From: bob@example.org\r\nTo: ann@example.org\r\nSubject: Out\r\n\r\nHello Ann.\r\n";

QByteArray incoming(int n)
{
    return "From: friend@example.com\r\nSubject: In " + QByteArray::number(n) + "\r\nMessage-ID: <in"
           + QByteArray::number(n) + "@example.com>\r\n\r\nBody " + QByteArray::number(n) + "\r\n";
}

} // namespace

class TestCentralWaits : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void otherAccountServedWhileWaiting_data();
    void otherAccountServedWhileWaiting();
    void outageOutlivesGoodMail();

private:
    kvtest::DovecotServer m_dovecot;
    kvtest::SmtpSink m_sink;
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_server;
    std::unique_ptr<kvtest::WindowlessClient> m_client;
};

void TestCentralWaits::initTestCase()
{
    QString error;
    QVERIFY2(m_sink.start(&error), qPrintable(error));
    QVERIFY2(m_dovecot.start({{QStringLiteral("reader"), Password, {incoming(1), incoming(2)}}}, &error),
             qPrintable(error));
}

void TestCentralWaits::init()
{
    // Long enough that no time-out ends a wait while the test looks on.
    SetRequestTimings(TRequestTimings{20000, 20000, 100});
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_server = std::make_unique<CentralServerDouble>();
    QVERIFY(m_server->writeClientIni(kv::programFile(QString(kv::files::ClientIni))));
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
}

void TestCentralWaits::cleanup()
{
    m_client.reset();
    m_server.reset();
    m_folder.reset();
    SetRequestTimings(std::nullopt);
}

void TestCentralWaits::otherAccountServedWhileWaiting_data()
{
    QTest::addColumn<QByteArray>("held");
    QTest::addColumn<int>("connections");
    QTest::newRow("PORTTEST") << QByteArray("PORTTEST") << 1;
    QTest::newRow("AUTHORIZE") << QByteArray("AUTHORIZE") << 1;
    QTest::newRow("STAMP") << QByteArray("STAMP") << 1;
    // Each connection waits for its own reply.
    QTest::newRow("AUTHORIZE of two connections") << QByteArray("AUTHORIZE") << 2;
    QTest::newRow("STAMP of two connections") << QByteArray("STAMP") << 2;
}

void TestCentralWaits::otherAccountServedWhileWaiting()
{
    QFETCH(QByteArray, held);
    QFETCH(int, connections);
    const quint16 sendPort = kvtest::unusedPort();
    const quint16 readPort = kvtest::unusedPort();
    m_client = kvtest::startClient<kvtest::WindowlessClient>({
        {QStringLiteral("Sender"), kvtest::unusedPort(), sendPort, QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
        {QStringLiteral("Reader"), readPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
    });
    QVERIFY(m_client);
    m_client->Settings.AppendToOutgoing = false;
    // The reader's mail is from a known sender, so the session shows it.
    m_client->AddToWhitelist("friend@example.com");

    const Kind kind = held == "STAMP" ? Kind::Foreward : Kind::Auth;
    QList<Answer> answers;
    for (int i = 1; i <= connections; ++i) {
        const QByteArray n = QByteArray::number(i);
        if (held == "PORTTEST")
            answers.append(Answer::reply("OK").held());
        else if (held == "AUTHORIZE")
            answers.append(Answer::authorization("C" + n, 0, "127.0.0.1").held());
        else
            answers.append(Answer::reply(kvtest::stampLine("S" + n, "127.0.0.1")).held());
    }
    m_server->script(kind, held == "STAMP" ? QByteArray("STAMP *") : held, answers);
    m_server->clearLog();
    const int before = int(m_sink.messages().size());

    std::vector<std::unique_ptr<QProcess>> senders;
    for (int i = 0; i < connections; ++i) {
        senders.push_back(std::make_unique<QProcess>());
        kvtest::startSmtplib(*senders.back(), m_folder->path(), sendPort, QStringLiteral("bob@example.org"),
                             {{QStringLiteral("ann@example.org")}}, {Outgoing});
    }
    QVERIFY(QTest::qWaitFor([&] { return m_server->heldCount() == connections; }, 20000));

    // Another account's whole session, start to QUIT.
    QProcess reader;
    kvtest::startPoplib(reader, readPort,
                        {QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password, QStringLiteral("STAT"),
                         QStringLiteral("LIST"), QStringLiteral("RETR 2"), QStringLiteral("QUIT")});
    QString error;
    const QList<QByteArray> session = kvtest::poplibAnswers(reader, &error);
    // The central server has still not answered, and no try has been repeated.
    QCOMPARE(m_server->heldCount(), connections);
    int asked = 0;
    for (const QByteArray &text : m_server->texts(kind))
        asked += text.startsWith(held) ? 1 : 0;
    QCOMPARE(asked, connections);

    QCOMPARE(session.size(), 7);
    for (const QByteArray &answer : session)
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
    QVERIFY(session.at(3).startsWith("+OK 2 "));
    QVERIFY(session.at(5).contains("Body 2"));

    // Once answered, every waiting connection goes on with its own reply.
    QCOMPARE(m_server->release(), connections);
    for (auto &sender : senders)
        QCOMPARE(kvtest::smtplibRefused(*sender, &error), QStringList{QString()});
    const QList<QByteArray> sent = m_sink.messages().mid(before);
    QCOMPARE(sent.size(), connections);
    QByteArrayList stampRequests = m_server->texts(Kind::Foreward);
    std::sort(stampRequests.begin(), stampRequests.end());
    QByteArrayList stamped;
    for (const QByteArray &message : sent) {
        QVERIFY(message.endsWith(Outgoing));
        stamped.append(message.left(message.indexOf("\r\n")));
    }
    std::sort(stamped.begin(), stamped.end());
    QByteArrayList expectedRequests;
    QByteArrayList expectedStamps;
    for (int i = 1; i <= connections; ++i) {
        const QByteArray n = QByteArray::number(i);
        expectedRequests.append("STAMP " + (held == "AUTHORIZE" ? "C" + n : QByteArray("KV") + n) + ":ann@example.org");
        expectedStamps.append(kvtest::stampLine(held == "STAMP" ? "S" + n : "KVS" + n, "127.0.0.1"));
    }
    QCOMPARE(stampRequests, expectedRequests);
    QCOMPARE(stamped, expectedStamps);
    QVERIFY(m_server->framingErrors().isEmpty());
}

// Good mail that arrives while the central server is unreachable is shown
// beside the outage, which stays in sight until the server answers again.
void TestCentralWaits::outageOutlivesGoodMail()
{
    m_server->always(Kind::Auth, "PORTTEST", "DOWN");
    const quint16 readPort = kvtest::unusedPort();
    m_client = kvtest::startClient<kvtest::WindowlessClient>({
        {QStringLiteral("Reader"), readPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
    });
    QVERIFY(m_client);
    TTrayState *tray = m_client->TrayIcon;
    QTRY_COMPARE(m_client->ServerRequests->ServerState, 2);
    QCOMPARE(tray->CurrentIcon(), QStringLiteral("nointernet"));
    m_client->AddToWhitelist("friend@example.com");

    QProcess reader;
    kvtest::startPoplib(reader, readPort,
                        {QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password, QStringLiteral("STAT"),
                         QStringLiteral("LIST"), QStringLiteral("QUIT")});
    QString error;
    const QList<QByteArray> session = kvtest::poplibAnswers(reader, &error);
    QCOMPARE(session.size(), 6);
    QVERIFY(session.at(3).startsWith("+OK 2 "));
    QCOMPARE(tray->CurrentIcon(), QStringLiteral("mail"));
    QCOMPARE(tray->CurrentTip(), QStringLiteral("Good Mail Waiting\n\rNo Internet Connection"));
    // The mail program took the mail: back to the outage's own icon.
    tray->ShowNormal();
    QCOMPARE(tray->CurrentIcon(), QStringLiteral("nointernet"));

    // The next start of the accounts finds the central server answering.
    m_server->clearScripts();
    m_client->ServerRequests->CreateServerSockets();
    QTRY_COMPARE(m_client->ServerRequests->ServerState, 1);
    QCOMPARE(tray->CurrentIcon(), QStringLiteral("normal"));
    QVERIFY(!tray->CurrentTip().contains(QStringLiteral("Internet")));
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestCentralWaits test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_centralwaits.moc"
