// The client's requests to the central server, against its double on
// loopback, with no window: tries and pauses, the back-off between
// authorisations, the trust list and what the port test does to the tray
// icon. The Advanced page's "Authorize" button is tst_authorizebutton.
#include "Account.h"
#include "Await.h"
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "FileNames.h"
#include "IniFile.h"
#include "ProgramFolder.h"
#include "RequestTimings.h"
#include "TestFolder.h"
#include "TrustCheck.h"
#include "WindowlessClient.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

// Registers Answer with the meta-type system so it can be a QTest data column of its own, as in
// sameValidationAtOnceIsAskedOnce_data and unconfirmedHostIsNotValidated_data.
Q_DECLARE_METATYPE(kvtest::Answer)

namespace {

// Port-test time-out, reply time-out and pause after a failure, in milliseconds. init hands all
// three to SetRequestTimings before each test, so a test that sets its own timings affects only
// itself.
constexpr int PortTestMs = 300;
constexpr int ReplyMs = 300;
constexpr int PauseMs = 500;

// Two recipients, comma-joined with no blanks; triesAndPauses expects them verbatim in the STAMP
// text and in its failure message.
const QByteArray Recipients = "ann@example.org,bob@example.net";

// Result of one request coroutine as capture records it. done turns true only after either value
// or the error pair has been written.
struct Outcome
{
    // Polled by finish and the wait loops; false means the request has not ended yet.
    bool done = false;
    QByteArray value;
    // Empty on success. A kv::Exception's message otherwise, or "still running" when finish gave
    // up waiting.
    QString error;
    // className() of the caught kv::Exception, such as "EAbort" or "ERequestTooLong", for tests
    // that check the kind of failure rather than its text.
    QByteArray errorClass;
};
using OutcomePtr = std::shared_ptr<Outcome>;

// Awaits the request and stores its bytes. A kv::Exception leaves value empty and fills error and
// errorClass instead. Exceptions of other types are not caught, so done stays false and the waiter
// times out.
QCoro::Task<> capture(QCoro::Task<QByteArray> task, OutcomePtr out)
{
    try {
        out->value = co_await std::move(task);
    } catch (const kv::Exception &e) {
        out->error = e.message();
        out->errorClass = e.className();
    }
    out->done = true;
}

// Spawns the request without waiting and returns at once. The coroutine holds its own shared_ptr,
// so the Outcome outlives a caller that drops it, even when the client is destroyed mid-request.
OutcomePtr start(QCoro::Task<QByteArray> task)
{
    auto out = std::make_shared<Outcome>();
    kv::spawn(capture(std::move(task), out));
    return out;
}

// Spins the event loop for up to 20 s. On time-out it marks error "still running", so a hung
// request fails on the error comparison instead of passing with an empty value. The coroutine
// keeps running and may still write into out later.
OutcomePtr finish(QCoro::Task<QByteArray> task)
{
    OutcomePtr out = start(std::move(task));
    if (!QTest::qWaitFor([&] { return out->done; }, 20000))
        out->error = QStringLiteral("still running");
    return out;
}

// Records the port test's bool. There is no catch, so an exception leaves the optional empty.
QCoro::Task<> captureCheck(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> out)
{
    *out = co_await std::move(task);
}

// A port test, awaited on the event loop.
bool checkReachable(kvtest::WindowlessClient &client)
{
    // Empty until the port test ends. The && below reads the value only once one is there, so a
    // time-out returns false instead of dereferencing an empty optional.
    auto out = std::make_shared<std::optional<bool>>();
    kv::spawn(captureCheck(client.ServerRequests->CheckServerReachable(), out));
    return QTest::qWaitFor([&] { return out->has_value(); }, 20000) && **out;
}

// Milliseconds between the requests of a kind, as the double saw them.
QList<qint64> gaps(const CentralServerDouble &server, Kind kind)
{
    // n requests give n-1 gaps, and fewer than two give none. Requests seen at 0, 350 and 1000 ms
    // give {350, 650}.
    QList<qint64> result;
    const auto requests = server.requests(kind);
    for (qsizetype i = 1; i < requests.size(); ++i)
        result.append(requests.at(i).atMs - requests.at(i - 1).atMs);
    return result;
}

// The sequence field of each request of the kind, in the order the double logged them.
QByteArrayList sequences(const CentralServerDouble &server, Kind kind)
{
    QByteArrayList result;
    for (const auto &request : server.requests(kind))
        result.append(request.sequence);
    return result;
}

// A client with its server sockets and a double of its own, as the start-up
// leaves them; the double's host and ports are in KestrelvaneClient.Ini.
class Rig
{
public:
    // Runs after folder and server exist, because members are built in declaration order. The
    // client's ini therefore points at this double before start loads settings. Destruction runs
    // in reverse, so the client shuts down, and writes Trust.WF, while the folder is still there.
    Rig() { server.writeClientIni(kv::programFile(QString(kv::files::ClientIni))); }

    kvtest::WindowlessClient &start()
    {
        // When a client already exists, the new one is built before the assignment destroys the
        // old. restart resets first to avoid that overlap.
        client = std::make_unique<kvtest::WindowlessClient>();
        // As the icon shows when it is made.
        client->TrayIcon->ShowNormal();
        client->LoadSettings();
        auto *account = new TAccount(client.get());
        account->EMailAddress = QStringLiteral(" Bob@Example.org ");
        client->CurrentAccount = account;
        // Sends the start-up port test, which sets ServerState from 0 to 1 or 2 once it ends.
        client->ServerRequests->CreateServerSockets();
        // The port test of the start goes on without the caller.
        (void)QTest::qWaitFor([&] { return client->ServerRequests->ServerState != 0; }, 20000);
        return *client;
    }

    // Shuts the client down (Trust.WF is written) and starts a new one.
    kvtest::WindowlessClient &restart()
    {
        // The old client is gone before the new one loads settings, so the new one reads the
        // Trust.WF the old one wrote at shutdown.
        client.reset();
        return start();
    }

    kvtest::TestFolder folder;
    CentralServerDouble server;
    std::unique_ptr<kvtest::WindowlessClient> client;
};

} // namespace

// QtTest runs init before every slot below and cleanupTestCase once after the last. Each _data
// slot supplies rows for the slot of the same name.
class TestServerRequests : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanupTestCase();
    void portTestSetsStateAndTrayIcon_data();
    void portTestSetsStateAndTrayIcon();
    void reachableServerLeavesTheIconAlone();
    void triesAndPauses_data();
    void triesAndPauses();
    void stampTooLongIsRefusedBeforeSending();
    void backoffPausesEveryAuthorization();
    void backoffSteps_data();
    void backoffSteps();
    void timerThreadCountsTheBackoffDown();
    void backoffWaitEndsWithoutTimer();
    void clientDestroyedWhileWaiting();
    void portTestDuringAuthorizationPause();
    void newHostIsAskedOnceAndKeptAcrossRestart();
    void listedHostMatchesWithoutCase();
    void validationSocketServesTheNext();
    void validationSocketsServeAWave();
    void sameValidationAtOnceIsAskedOnce_data();
    void sameValidationAtOnceIsAskedOnce();
    void unconfirmedHostIsNotValidated_data();
    void unconfirmedHostIsNotValidated();
    void malformedHostSendsNothing_data();
    void malformedHostSendsNothing();
    void hostNameSyntax_data();
    void hostNameSyntax();
    void trustQueryGoesToBuiltInHost();
};

void TestServerRequests::init()
{
    // Puts back the short timings before each test, undoing the overrides in
    // validationSocketServesTheNext and validationSocketsServeAWave.
    SetRequestTimings(TRequestTimings{PortTestMs, ReplyMs, PauseMs});
}

void TestServerRequests::cleanupTestCase()
{
    // nullopt hands the client its built-in timings again once all tests have run.
    SetRequestTimings(std::nullopt);
}

void TestServerRequests::portTestSetsStateAndTrayIcon_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("datagrams");
    QTest::addColumn<bool>("timedOut");
    // Columns: the double's scripted replies, the expected result, the PORTTEST datagrams sent,
    // and whether the test had to wait out the port-test time-out.
    QTest::newRow("OK at once") << QList<Answer>{"OK"} << true << 1 << false;
    QTest::newRow("other reply, then OK") << QList<Answer>{"BUSY", "OK"} << true << 2 << false;
    // A lower-case "ok" counts as another reply, not as OK, so two tries are spent and the server
    // counts as unreachable.
    QTest::newRow("two other replies") << QList<Answer>{"BUSY", "ok"} << false << 2 << false;
    // One silent try is enough to give up: a single datagram, and start takes at least PortTestMs.
    QTest::newRow("silence: no second try") << QList<Answer>{Answer::silence(), "OK"} << false << 1 << true;
    // A reply holding only the sequence number ends the test at once as unreachable, without a
    // time-out and without a second try.
    QTest::newRow("sequence number alone") << QList<Answer>{Answer::sequenceOnly(), "OK"} << false << 1 << false;
}

void TestServerRequests::portTestSetsStateAndTrayIcon()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(bool, reachable);
    QFETCH(int, datagrams);
    QFETCH(bool, timedOut);
    Rig rig;
    rig.server.script(Kind::Auth, "PORTTEST", answers);
    QElapsedTimer clock;
    clock.start();
    kvtest::WindowlessClient &client = rig.start();
    // start waits for the port test, so a timed-out row cannot finish sooner than PortTestMs.
    QVERIFY(clock.elapsed() >= (timedOut ? PortTestMs : 0));
    // State 1 follows a reachable server and 2 an unreachable one; 0, seen in
    // reachableServerLeavesTheIconAlone, is before any answer.
    QCOMPARE(client.ServerRequests->ServerState, reachable ? 1 : 2);
    QCOMPARE(client.TrayIcon->CurrentIcon(), reachable ? QStringLiteral("normal") : QStringLiteral("nointernet"));
    // The QByteArrayList(n, text) constructor gives n copies, one PORTTEST per try.
    QCOMPARE(rig.server.texts(Kind::Auth), QByteArrayList(datagrams, "PORTTEST"));
    // Sequence numbers start at "0" and rise by one per try. mid keeps the first datagrams
    // entries.
    QCOMPARE(sequences(rig.server, Kind::Auth), (QByteArrayList{"0", "1"}.mid(0, datagrams)));
    // The message lists every framing error the double recorded, so a failure shows what was
    // malformed.
    QVERIFY2(rig.server.framingErrors().isEmpty(), qPrintable(rig.server.framingErrors().join('\n')));
}

void TestServerRequests::reachableServerLeavesTheIconAlone()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("normal"));
    // Stands for a state another part of the client set, which a successful check must leave
    // alone.
    client.TrayIcon->ShowMailWaiting();
    QVERIFY(checkReachable(client));
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("mail"));

    // Every port test now gets "DOWN", and a non-OK reply earns a second try, so this check sends
    // two datagrams.
    rig.server.always(Kind::Auth, "PORTTEST", "DOWN");
    QVERIFY(!checkReachable(client));
    QCOMPARE(client.ServerRequests->ServerState, 2);
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("nointernet"));
    rig.server.clearScripts();
    QVERIFY(checkReachable(client));
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("normal"));

    // Every start of the accounts tests again from an unknown state.
    client.TrayIcon->ShowMailWaiting();
    // A new set of sockets drops the known state to 0 at once, before its port test answers.
    client.ServerRequests->CreateServerSockets();
    QCOMPARE(client.ServerRequests->ServerState, 0);
    QTRY_COMPARE(client.ServerRequests->ServerState, 1);
    // The start-up port test sets "normal" over "mail", unlike the checkReachable calls above.
    QCOMPARE(client.TrayIcon->CurrentIcon(), QStringLiteral("normal"));
    // Every check sent its own port test, also while the server was reachable.
    QCOMPARE(rig.server.count(Kind::Auth), 6);
}

void TestServerRequests::triesAndPauses_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QByteArray>("result");
    QTest::addColumn<QString>("error");
    // Per gap between two tries: whether the pause after a failure lies in it.
    QTest::addColumn<QList<bool>>("paused");

    // Only the first datagram's text of a scripted authorisation is kept. It is used as a plain
    // reply and sets the expected "code,number host" split.
    const QByteArray authorization = Answer::authorization("C1", 5, "stamp.example").datagrams().first().text;
    QTest::newRow("AUTHORIZE: code and stamp host")
        << QByteArray("AUTHORIZE") << QList<Answer>{authorization} << QByteArray("C1,5 stamp.example") << QString()
        << QList<bool>{};
    QTest::newRow("AUTHORIZE: DENIED thrice gives an empty code")
        << QByteArray("AUTHORIZE") << QList<Answer>{"DENIED", "DENIED", "DENIED"} << QByteArray(" ") << QString()
        << QList<bool>{false, false};
    // A DENIED reply is answered at once, so no pause lies in the gap after it.
    QTest::newRow("AUTHORIZE: DENIED, then a code")
        << QByteArray("AUTHORIZE") << QList<Answer>{"DENIED", authorization} << QByteArray("C1,5 stamp.example")
        << QString() << QList<bool>{false};
    QTest::newRow("AUTHORIZE: silence, then a code")
        << QByteArray("AUTHORIZE") << QList<Answer>{Answer::silence(), authorization}
        << QByteArray("C1,5 stamp.example") << QString() << QList<bool>{true};
    // A reply with a sequence number and a blank counts as a failure like silence. Each of the two
    // gaps holds a pause.
    QTest::newRow("AUTHORIZE: three failures")
        << QByteArray("AUTHORIZE") << QList<Answer>{Answer::silence(), Answer::sequenceAndBlank(), Answer::silence()}
        << QByteArray() << QStringLiteral("Server Not responding to Authorization Request\r\nNo Response from Server\r\nOn:AUTHORIZE")
        << QList<bool>{true, true};

    // The same line serves as the double's reply and as the expected result, since STAMP hands the
    // reply back unchanged.
    const QByteArray stamp = kvtest::stampLine("KVS1", "127.0.0.1");
    QTest::newRow("STAMP: the stamp line as it came")
        << QByteArray("STAMP") << QList<Answer>{stamp} << stamp << QString() << QList<bool>{};
    // A refusal line is returned as the value, with no error and no further try.
    QTest::newRow("STAMP: a refusal is a reply")
        << QByteArray("STAMP") << QList<Answer>{"550 Too many recipients"} << QByteArray("550 Too many recipients")
        << QString() << QList<bool>{};
    QTest::newRow("STAMP: silence, then a stamp")
        << QByteArray("STAMP") << QList<Answer>{Answer::silence(), stamp} << stamp << QString() << QList<bool>{true};
    QTest::newRow("STAMP: three failures")
        << QByteArray("STAMP") << QList<Answer>{Answer::silence(), Answer::silence(), Answer::silence()}
        << QByteArray()
        << QStringLiteral("No response to Stamp Request\r\nNo Response from Server\r\nOn:STAMP C1:") + QString::fromLatin1(Recipients)
        << QList<bool>{true, true};

    // Validation retries after silence without the pause that authorisation and stamp requests
    // take.
    QTest::newRow("VALIDATE: silence, then OK, no pause")
        << QByteArray("VALIDATE") << QList<Answer>{Answer::silence(), "OK"} << QByteArray("OK") << QString()
        << QList<bool>{false};
    QTest::newRow("VALIDATE: commercial") << QByteArray("VALIDATE") << QList<Answer>{"CS"} << QByteArray("CS")
                                          << QString() << QList<bool>{};
    QTest::newRow("VALIDATE: three failures, no pause")
        << QByteArray("VALIDATE") << QList<Answer>{Answer::silence(), Answer::silence(), Answer::sequenceOnly()}
        << QByteArray() << QStringLiteral("Kestrelvane Server Not responding to Validation Request")
        << QList<bool>{false, false};
}

// Each row scripts only its own request kind. The double logs every kind, so the kind chosen below
// picks the log to check.
void TestServerRequests::triesAndPauses()
{
    QFETCH(QByteArray, request);
    QFETCH(QList<Answer>, answers);
    QFETCH(QByteArray, result);
    QFETCH(QString, error);
    QFETCH(QList<bool>, paused);
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    // Points stamp requests at loopback, where the double listens.
    client.ServerRequests->StampHost = QStringLiteral("127.0.0.1");
    // Drops the start-up port test from the log, so texts and gaps below cover only this request.
    rig.server.clearLog();

    Kind kind = Kind::Auth;
    QByteArray text = request;
    OutcomePtr out;
    if (request == "AUTHORIZE") {
        rig.server.script(Kind::Auth, "AUTHORIZE", answers);
        out = finish(client.ServerRequests->RequestAuthorization());
        // Only successful rows check the code and host. A failed authorisation has nothing to
        // split.
        if (out->error.isEmpty()) {
            // The code up to the first blank; the stamp host is the rest.
            QCOMPARE(out->value + ' ' + client.ServerRequests->StampHost.toLatin1(), result);
            // No pause was ever given, so none comes between the tries.
            QCOMPARE(client.ServerRequests->BackoffBase, 0);
        }
    } else if (request == "STAMP") {
        kind = Kind::Foreward;
        text = "STAMP C1:" + Recipients;
        rig.server.script(kind, "STAMP *", answers);
        out = finish(client.ServerRequests->RequestStamp("C1", Recipients));
        QCOMPARE(out->value, result);
    } else {
        kind = Kind::Verify;
        text = "VALIDATE KVS7:Bob@Example.org";
        rig.server.script(kind, "VALIDATE *", answers);
        out = finish(client.RequestValidation(" KVS7 :127.0.0.1"));
        QCOMPARE(out->value, result);
    }
    QCOMPARE(out->error, error);
    // Every try resends the identical text, so the log holds paused.size()+1 copies.
    QCOMPARE(rig.server.texts(kind), QByteArrayList(paused.size() + 1, text));
    const QList<qint64> between = gaps(rig.server, kind);
    for (qsizetype i = 0; i < paused.size(); ++i) {
        // A failed try waits out its time-out first (none for a bare number);
        // event-loop timers may end a pause up to 5% early.
        if (paused.at(i))
            QVERIFY2(between.at(i) >= PauseMs * 9 / 10, qPrintable(QString::number(between.at(i))));
        else
            QVERIFY2(between.at(i) < ReplyMs + PauseMs - 100, qPrintable(QString::number(between.at(i))));
    }
    QVERIFY(rig.server.framingErrors().isEmpty());
}

void TestServerRequests::stampTooLongIsRefusedBeforeSending()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    client.ServerRequests->StampHost = QStringLiteral("127.0.0.1");
    QByteArray many;
    // Forty addresses of 22 or 23 bytes plus 39 commas come to 949 bytes, which the client must
    // refuse as too long.
    for (int i = 0; i < 40; ++i)
        many += (many.isEmpty() ? "" : ",") + QByteArray("recipient") + QByteArray::number(i) + "@example.org";
    QElapsedTimer clock;
    clock.start();
    const OutcomePtr out = finish(client.ServerRequests->RequestStamp("C1", many));
    QCOMPARE(out->errorClass, QByteArray("ERequestTooLong"));
    // Under one pause means the refusal came without any try or wait.
    QVERIFY(clock.elapsed() < PauseMs);
    // Nothing reached the double's stamp socket: the length is checked before sending.
    QCOMPARE(rig.server.count(Kind::Foreward), 0);
}

void TestServerRequests::backoffPausesEveryAuthorization()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    // Starts the thread that counts BackoffCounter down. Without it, backoffWaitEndsWithoutTimer
    // shows the wait still ends.
    client.ServerRequests->StartClientTimer();
    rig.server.script(Kind::Auth, "AUTHORIZE", {"DENIED", Answer::authorization("C9", 0, "127.0.0.1")});
    // The pause of the last authorisation: half a second.
    client.ServerRequests->SetBackoffPause(5);
    QCOMPARE(client.ServerRequests->BackoffBase, 50);
    QCOMPARE(client.ServerRequests->BackoffCounter.load(), 50);
    int sentEarly = -1;
    // Fires at 200 ms, inside the 500 ms pause before the first try. Zero sends then shows the
    // pause comes before the request and lets the event loop run.
    QTimer::singleShot(200, [&] { sentEarly = int(rig.server.texts(Kind::Auth).count("AUTHORIZE")); });
    const OutcomePtr out = finish(client.ServerRequests->RequestAuthorization());
    QCOMPARE(out->value, QByteArray("C9,0"));
    // The event loop ran while the first try waited.
    QCOMPARE(sentEarly, 0);
    // The second try waited the doubled pause.
    const QList<qint64> between = gaps(rig.server, Kind::Auth);
    // The start-up PORTTEST and two AUTHORIZE tries give two gaps. The second gap lies between the
    // tries.
    QCOMPARE(between.size(), 2);
    // The DENIED reply doubled 50 ticks to 100, a 1 s wait. 970 allows 3% early timers.
    QVERIFY2(between.at(1) >= 970, qPrintable(QString::number(between.at(1))));
    // 200 is two doublings past the 50 set above.
    QCOMPARE(client.ServerRequests->BackoffBase, 200);
}

void TestServerRequests::backoffSteps_data()
{
    QTest::addColumn<bool>("doubling");
    QTest::addColumn<int>("input");
    QTest::addColumn<int>("ticks");
    // DoubledBackoff doubles and caps at 60000 ticks (ten minutes at 10 ms). BackoffTicksForPause
    // turns tenths of a second into ticks, so 30 gives 300, with the same cap. 0 stays 0, because
    // doubling zero gives zero.
    QTest::newRow("no pause yet stays none") << true << 0 << 0;
    QTest::newRow("doubled") << true << 300 << 600;
    QTest::newRow("doubled up to ten minutes") << true << 40000 << 60000;
    QTest::newRow("never past ten minutes") << true << 60000 << 60000;
    QTest::newRow("pause of 3 s") << false << 30 << 300;
    QTest::newRow("pause over ten minutes") << false << 7000 << 60000;
    // INT_MAX tenths must hit the cap without overflowing into a negative count.
    QTest::newRow("huge pause") << false << 2147483647 << 60000;
    // A negative pause gives no wait at all instead of a negative count.
    QTest::newRow("negative pause") << false << -5 << 0;
}

void TestServerRequests::backoffSteps()
{
    QFETCH(bool, doubling);
    QFETCH(int, input);
    QFETCH(int, ticks);
    QCOMPARE(doubling ? DoubledBackoff(input) : BackoffTicksForPause(input), ticks);
}

void TestServerRequests::timerThreadCountsTheBackoffDown()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    client.ServerRequests->StartClientTimer();
    QElapsedTimer clock;
    clock.start();
    // 25 ticks of 10 ms, about 250 ms, hence the 200 ms floor allowing early timers.
    client.ServerRequests->BackoffCounter.store(25);
    QTRY_COMPARE_WITH_TIMEOUT(client.ServerRequests->BackoffCounter.load(), 0, 3000);
    QVERIFY(clock.elapsed() >= 200);
    // Once at zero, the count stays there: the thread does not go below 0.
    QTest::qWait(50);
    QCOMPARE(client.ServerRequests->BackoffCounter.load(), 0);
    client.ServerRequests->StopClientTimer();
    // After StopClientTimer nothing counts down, so a stored 5 is still 5 100 ms later.
    client.ServerRequests->BackoffCounter.store(5);
    QTest::qWait(100);
    QCOMPARE(client.ServerRequests->BackoffCounter.load(), 5);
}

void TestServerRequests::backoffWaitEndsWithoutTimer()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    // 20 ticks, 200 ms, with no timer thread running: the wait must still end on its own within
    // the bound below.
    client.ServerRequests->SetBackoffPause(2);
    QElapsedTimer clock;
    clock.start();
    const OutcomePtr out = finish(client.ServerRequests->RequestAuthorization());
    // "KV1,0" comes from the double's default authorisation reply, as nothing is scripted here.
    QCOMPARE(out->value, QByteArray("KV1,0"));
    QVERIFY(clock.elapsed() >= 200);
    QVERIFY(clock.elapsed() < 5000);
}

void TestServerRequests::clientDestroyedWhileWaiting()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    client.ServerRequests->StartClientTimer();
    // A 1 s pause. The client is destroyed 100 ms into it.
    client.ServerRequests->SetBackoffPause(10);
    // start, not finish: the test must go on to destroy the client while the request waits.
    const OutcomePtr out = start(client.ServerRequests->RequestAuthorization());
    QTest::qWait(100);
    rig.client.reset();
    QTRY_VERIFY_WITH_TIMEOUT(out->done, 5000);
    // The waiting request ends with EAbort instead of touching the destroyed client. out stays
    // valid because the coroutine shares ownership of it.
    QCOMPARE(out->errorClass, QByteArray("EAbort"));
    // The pause ended before any AUTHORIZE was sent.
    QCOMPARE(rig.server.count(Kind::Auth), 1); // the port test only
}

void TestServerRequests::portTestDuringAuthorizationPause()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    // The first try's reply comes too late, while a port test waits for its
    // own reply on the same socket.
    rig.server.script(Kind::Auth, "AUTHORIZE",
                      {Answer::reply("LATE,0 127.0.0.1").after(ReplyMs + 100), Answer::authorization("C2", 0, "h")});
    // The first AUTHORIZE is answered 100 ms past the reply time-out. The port test, sent at 350
    // ms, gets OK 200 ms later on the same socket. The late LATE reply must be taken by neither
    // request.
    rig.server.script(Kind::Auth, "PORTTEST", {Answer::reply("OK").after(200)});
    auto portTest = std::make_shared<std::optional<bool>>();
    // Spawned on a timer so the port test starts while the first authorisation try is still
    // waiting.
    QTimer::singleShot(ReplyMs + 50, [&] { kv::spawn(captureCheck(client.ServerRequests->CheckServerReachable(), portTest)); });
    const OutcomePtr out = finish(client.ServerRequests->RequestAuthorization());
    QCOMPARE(out->error, QString());
    QCOMPARE(out->value, QByteArray("C2,0"));
    QTRY_VERIFY(portTest->value_or(false));
    // Start-up port test, first try, the timed port test, second try, in the order the double
    // received them.
    QCOMPARE(rig.server.texts(Kind::Auth), (QByteArrayList{"PORTTEST", "AUTHORIZE", "PORTTEST", "AUTHORIZE"}));
}

void TestServerRequests::newHostIsAskedOnceAndKeptAcrossRestart()
{
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    rig.server.script(Kind::Verify, "VALIDATE KVS2*", {"CS"});
    // The blank before the colon is trimmed. The double's default verify answer is OK. This first
    // validation for the host also sends one trust query.
    QCOMPARE(finish(client.RequestValidation("KVS1 :127.0.0.1"))->value, QByteArray("OK"));
    QCOMPARE(finish(client.RequestValidation("KVS2:127.0.0.1"))->value, QByteArray("CS"));
    // One trust query for both stamps: once confirmed, the host is kept for the session.
    QCOMPARE(rig.server.texts(Kind::Trust), QByteArrayList{"127.0.0.1"});
    QCOMPARE(rig.server.texts(Kind::Verify), (QByteArrayList{"VALIDATE KVS1:Bob@Example.org", "VALIDATE KVS2:Bob@Example.org"}));

    kvtest::WindowlessClient &again = rig.restart();
    // Written at shutdown, one host per CRLF-ended line.
    QCOMPARE(rig.folder.read(QStringLiteral("Trust.WF")), QByteArray("127.0.0.1\r\n"));
    QCOMPARE(finish(again.RequestValidation("KVS3:127.0.0.1"))->value, QByteArray("OK"));
    // The restarted client read the host from the file, so KVS3 needed no new trust query.
    QCOMPARE(rig.server.count(Kind::Trust), 1);
    QCOMPARE(rig.server.count(Kind::Verify), 3);
    QVERIFY(rig.server.framingErrors().isEmpty());
}

void TestServerRequests::listedHostMatchesWithoutCase()
{
    Rig rig;
    // A hand-edited file: blank lines and blanks around a host are dropped.
    QVERIFY(rig.folder.write(QStringLiteral("Trust.WF"), "other.example\r\n\r\n  LocalHost \r\n"));
    kvtest::WindowlessClient &client = rig.start();
    // "localhost" matches the listed "LocalHost" regardless of case, so no trust query is sent.
    QCOMPARE(finish(client.RequestValidation("KVS1:localhost"))->value, QByteArray("OK"));
    QCOMPARE(rig.server.count(Kind::Trust), 0);
    QCOMPARE(rig.server.texts(Kind::Verify), QByteArrayList{"VALIDATE KVS1:Bob@Example.org"});
    rig.client.reset();
    // The rewrite keeps each host's listed case, trims blanks and drops the empty line.
    QCOMPARE(rig.folder.read(QStringLiteral("Trust.WF")), QByteArray("other.example\r\nLocalHost\r\n"));
}

// A validation socket whose request was answered serves the next one, and a
// late reply to an earlier try on it never answers the next request.
void TestServerRequests::validationSocketServesTheNext()
{
    // Three tries of 500 ms each.
    SetRequestTimings(TRequestTimings{PortTestMs, 1500, PauseMs});
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    // The first KVS1 try is answered after 700 ms, past its 500 ms try, so a second try gets OK.
    // KVS2's NO comes 350 ms after it is sent.
    rig.server.script(Kind::Verify, "VALIDATE KVS1*", {Answer::reply("CS").after(700), "OK"});
    rig.server.script(Kind::Verify, "VALIDATE KVS2*", {Answer::reply("NO").after(350)});
    QCOMPARE(finish(client.RequestValidation("KVS1:127.0.0.1"))->value, QByteArray("OK"));
    QCOMPARE(finish(client.RequestValidation("KVS2:127.0.0.1"))->value, QByteArray("NO"));
    const QList<kvtest::CentralServerDouble::Request> asked = rig.server.requests(Kind::Verify);
    // Two KVS1 tries and one KVS2.
    QCOMPARE(asked.size(), 3);
    // KVS2 left from the port of KVS1's first try. The late CS for that try arrived about 200 ms
    // into KVS2's wait, before its NO at 350 ms, and KVS2 still got NO.
    QCOMPARE(asked.at(2).fromPort, asked.at(0).fromPort);
}

// The scans of many sessions at once have many validations under way: the
// sockets of one burst of replies serve the next burst while others are
// still under way, and once all are answered only a few stay open.
void TestServerRequests::validationSocketsServeAWave()
{
    // Forty validations held 1 s each keep sockets busy while two bursts of 30 are answered at
    // once.
    constexpr int Slow = 40;
    constexpr int Burst = 30;
    // Counts this process's open descriptors through /proc, so the final check only works where
    // /proc exists.
    const auto openFiles = [] { return QDir(QStringLiteral("/proc/self/fd")).count(); };
    // Three tries of two seconds each.
    SetRequestTimings(TRequestTimings{PortTestMs, 6000, PauseMs});
    Rig rig;
    // A listed host skips the trust query, so only verify datagrams are logged.
    QVERIFY(rig.folder.write(QStringLiteral("Trust.WF"), "127.0.0.1\r\n"));
    kvtest::WindowlessClient &client = rig.start();
    rig.server.always(Kind::Verify, "VALIDATE SLOW*", Answer::reply("OK").after(1000));
    rig.server.always(Kind::Verify, "VALIDATE FAST*", Answer::reply("OK"));
    const qsizetype filesBefore = openFiles();
    const auto ask = [&](const QByteArray &kind, int first, int count) {
        QList<OutcomePtr> outs;
        for (int n = first; n < first + count; ++n)
            outs.append(start(client.RequestValidation(kind + QByteArray::number(n) + ":127.0.0.1")));
        return outs;
    };
    const auto answered = [](const QList<OutcomePtr> &outs) {
        return std::all_of(outs.begin(), outs.end(), [](const OutcomePtr &out) { return out->done && out->value == "OK"; });
    };
    const QList<OutcomePtr> slow = ask("SLOW", 0, Slow);
    const QList<OutcomePtr> first = ask("FAST", 0, Burst);
    QVERIFY(QTest::qWaitFor([&] { return answered(first); }, 5000));
    const QList<OutcomePtr> second = ask("FAST", Burst, Burst);
    QVERIFY(QTest::qWaitFor([&] { return answered(second); }, 5000));
    // Both fast bursts finished while all slow ones were still waiting, so replies were matched
    // per request, not in sending order.
    QCOMPARE(std::count_if(slow.begin(), slow.end(), [](const OutcomePtr &out) { return out->done; }), 0);
    QVERIFY(QTest::qWaitFor([&] { return answered(slow); }, 10000));

    QSet<quint16> firstPorts;
    QList<quint16> secondPorts;
    for (const kvtest::CentralServerDouble::Request &request : rig.server.requests(Kind::Verify)) {
        if (!request.text.startsWith("VALIDATE FAST"))
            continue;
        if (request.text.mid(13).split(':').value(0).toInt() < Burst)
            firstPorts.insert(request.fromPort);
        else
            secondPorts.append(request.fromPort);
    }
    // Thirty requests under way at once used thirty distinct source ports.
    QCOMPARE(firstPorts.size(), Burst);
    QCOMPARE(secondPorts.size(), Burst);
    // Every second-burst port came from the first burst, so answered sockets were reused.
    for (quint16 port : secondPorts)
        QVERIFY2(firstPorts.contains(port), qPrintable(QString::number(port)));
    // With all answered, at most 16 more descriptors than before the requests stay open.
    QVERIFY2(openFiles() <= filesBefore + 16, qPrintable(QString::number(openFiles() - filesBefore)));
}

// Sessions of one account that meet the same stamp at once send one
// datagram and all take its reply, or its failure; another account's
// request, or one made after the reply, is its own.
void TestServerRequests::sameValidationAtOnceIsAskedOnce_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("error");
    QTest::addColumn<int>("tries");
    QTest::newRow("answered") << Answer::reply("OK").after(50) << QByteArray("OK") << QString() << 1;
    QTest::newRow("refused") << Answer::reply("NO").after(50) << QByteArray("NO") << QString() << 1;
    // A silent stamp spends all three tries. The shared failure reaches every waiter.
    QTest::newRow("silent") << Answer::silence() << QByteArray()
                            << QStringLiteral("Kestrelvane Server Not responding to Validation Request") << 3;
}

void TestServerRequests::sameValidationAtOnceIsAskedOnce()
{
    QFETCH(Answer, answer);
    QFETCH(QByteArray, reply);
    QFETCH(QString, error);
    QFETCH(int, tries);
    // The listed host keeps trust queries out of the log, so only validation texts are counted.
    Rig rig;
    QVERIFY(rig.folder.write(QStringLiteral("Trust.WF"), "127.0.0.1\r\n"));
    kvtest::WindowlessClient &client = rig.start();
    rig.server.always(Kind::Verify, "VALIDATE KVS1:*", answer);
    rig.server.always(Kind::Verify, "VALIDATE KVS2:*", Answer::reply("OK"));
    QList<OutcomePtr> same;
    for (int n = 0; n < 3; ++n)
        same.append(start(client.RequestValidation(" KVS1 : 127.0.0.1")));
    const OutcomePtr other = start(client.RequestValidation("KVS2:127.0.0.1"));
    auto *carol = new TAccount(&client);
    carol->EMailAddress = QStringLiteral("carol@example.org");
    // Switching accounts while Bob's requests wait: those keep Bob's address, and later requests
    // use Carol's.
    client.CurrentAccount = carol;
    const OutcomePtr carols = start(client.RequestValidation("KVS1:127.0.0.1"));
    QVERIFY(QTest::qWaitFor([&] {
        return carols->done && std::all_of(same.begin(), same.end(), [](const OutcomePtr &out) { return out->done; });
    }, 10000));
    // All three of Bob's requests got the one reply or the one failure.
    for (const OutcomePtr &out : std::as_const(same)) {
        QCOMPARE(out->value, reply);
        QCOMPARE(out->error, error);
    }
    QCOMPARE(carols->value, reply);
    // KVS2 is a separate request with its own reply, so it is awaited on its own.
    QVERIFY(QTest::qWaitFor([&] { return other->done; }, 5000));
    QCOMPARE(other->value, QByteArray("OK"));
    const QByteArrayList bobs(tries, "VALIDATE KVS1:Bob@Example.org");
    const QByteArrayList carolsTries(tries, "VALIDATE KVS1:carol@example.org");
    QByteArrayList sent = rig.server.texts(Kind::Verify);
    sent.removeAll("VALIDATE KVS2:Bob@Example.org");
    // Sorting puts Bob's texts first: 'B' sorts before 'c' in byte order, matching bobs +
    // carolsTries.
    std::sort(sent.begin(), sent.end());
    QCOMPARE(sent, bobs + carolsTries);

    // Once answered, the same stamp is asked again.
    const OutcomePtr again = finish(client.RequestValidation("KVS1:127.0.0.1"));
    QCOMPARE(again->value, reply);
    // The second request for the finished stamp sent its own tries, doubling Carol's count.
    QCOMPARE(rig.server.texts(Kind::Verify).count("VALIDATE KVS1:carol@example.org"), 2 * tries);
}

void TestServerRequests::unconfirmedHostIsNotValidated_data()
{
    QTest::addColumn<Answer>("trustAnswer");
    QTest::addColumn<QString>("error");
    QTest::newRow("NO") << Answer("NO") << QString();
    // A lower-case "ok" does not confirm the host, so the stamp is refused like one under "NO".
    QTest::newRow("lower-case ok") << Answer("ok") << QString();
    // No answer is no "no": the stamp is left unchecked, not refused.
    QTest::newRow("silence") << Answer::silence() << QStringLiteral("Kestrelvane Server Not responding to Trust Query");
}

void TestServerRequests::unconfirmedHostIsNotValidated()
{
    QFETCH(Answer, trustAnswer);
    QFETCH(QString, error);
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    rig.server.always(Kind::Trust, "localhost", trustAnswer);
    // A confirmed refusal gives "NO" with no error. Silence gives an empty value and the
    // trust-query error.
    const QByteArray refused = error.isEmpty() ? QByteArray("NO") : QByteArray();
    for (const char *header : {"KVS1:localhost", "KVS2:localhost"}) {
        const OutcomePtr out = finish(client.RequestValidation(header));
        QCOMPARE(out->value, refused);
        QCOMPARE(out->error, error);
    }
    // Not remembered: asked again at the next stamp.
    QCOMPARE(rig.server.texts(Kind::Trust), (QByteArrayList{"localhost", "localhost"}));
    QCOMPARE(rig.server.count(Kind::Verify), 0);
    rig.client.reset();
    // Nothing was confirmed, so the file written at shutdown is empty.
    QCOMPARE(rig.folder.read(QStringLiteral("Trust.WF")), QByteArray());
}

void TestServerRequests::malformedHostSendsNothing_data()
{
    QTest::addColumn<QByteArray>("headerValue");
    // Every row must be refused locally with "NO", before any trust or verify datagram.
    QTest::newRow("blank inside") << QByteArray("KVS1:evil host.example");
    QTest::newRow("no host") << QByteArray("KVS1:");
    QTest::newRow("no colon") << QByteArray("KVS1");
    QTest::newRow("empty label") << QByteArray("KVS1:a..example");
    QTest::newRow("shell character") << QByteArray("KVS1:host;reboot");
    QTest::newRow("port given") << QByteArray("KVS1:127.0.0.1:2602");
    QTest::newRow("line end inside") << QByteArray("KVS1:127.0.0.1\r\nVALIDATE x");
}

void TestServerRequests::malformedHostSendsNothing()
{
    QFETCH(QByteArray, headerValue);
    Rig rig;
    kvtest::WindowlessClient &client = rig.start();
    rig.server.clearLog();
    QCOMPARE(finish(client.RequestValidation(headerValue))->value, QByteArray("NO"));
    // requests() without a kind covers every socket of the double.
    QCOMPARE(rig.server.requests().size(), 0);
}

void TestServerRequests::hostNameSyntax_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<bool>("valid");
    // A label of 63 bytes, the longest allowed, builds the boundary rows.
    const QByteArray label63(63, 'a');
    QTest::newRow("dotted address") << QByteArray("192.0.2.7") << true;
    QTest::newRow("name with hyphen and digits") << QByteArray("stamps-2.Example.org") << true;
    QTest::newRow("label of 63") << label63 + ".org" << true;
    QTest::newRow("label of 64") << label63 + "a.org" << false;
    // Three 63-byte labels, three dots and 61 bytes make 253, the longest valid name. 62 bytes
    // make 254.
    QTest::newRow("253 in all") << label63 + '.' + label63 + '.' + label63 + '.' + QByteArray(61, 'b') << true;
    QTest::newRow("254 in all") << label63 + '.' + label63 + '.' + label63 + '.' + QByteArray(62, 'b') << false;
    QTest::newRow("trailing dot") << QByteArray("example.org.") << false;
    QTest::newRow("leading dot") << QByteArray(".example.org") << false;
    QTest::newRow("underscore") << QByteArray("a_b.example") << false;
    // Two bytes of UTF-8: any byte above 127 makes the name invalid.
    QTest::newRow("8-bit letter") << QByteArray("h\xc3\xa9te.example") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestServerRequests::hostNameSyntax()
{
    QFETCH(QByteArray, host);
    QFETCH(bool, valid);
    QCOMPARE(IsHostNameSyntax(host), valid);
}

void TestServerRequests::trustQueryGoesToBuiltInHost()
{
    Rig rig;
    // The "Host" setting names another server: the central server's
    // requests go there, the trust query never does.
    kv::IniFile ini(kv::programFile(QString(kv::files::ClientIni)));
    QVERIFY(ini.writeString(QStringLiteral("SERVER"), QStringLiteral("Host"), QStringLiteral("127.0.0.2")));
    kvtest::WindowlessClient &client = rig.start();
    QCOMPARE(finish(client.RequestValidation("KVS1:127.0.0.1"))->value, QByteArray("OK"));
    QCOMPARE(rig.server.texts(Kind::Trust), QByteArrayList{"127.0.0.1"});
}

int main(int argc, char *argv[])
{
    // The client's own application type, so the code under test runs with the application object
    // it expects.
    TClientCoreApplication app(argc, argv);
    TestServerRequests test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serverrequests.moc"
