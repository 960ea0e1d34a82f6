/*
 * Tests kv's coroutine helpers: AsyncEvent waits and when they resume, their time-outs and the
 * destruction of the event, WaitForEventOrTimeout, spawn's reporting of exceptions that escape a
 * task, and posted freeing held back by BusyScope. runToEnd wraps each task so that its end sets a
 * flag. It starts the wrapper with kv::spawn and polls with QTRY while the event loop turns.
 * Timers and DispatchScope decide when an event is set relative to the waiting coroutine.
 */
#include "Await.h"
#include "JXUtil.h"
#include "Posted.h"

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

using namespace std::chrono_literals;

// Runs a coroutine to its end with the event loop turning.
template <typename T>
static void runToEnd(QCoro::Task<T> task, int timeoutMs = 5000)
{
    // The wrapper takes the task by value and writes through the flag pointer once the awaited
    // task has returned, so done turns true only after the whole coroutine body has run.
    bool done = false;
    auto wrapper = [](QCoro::Task<T> t, bool *flag) -> QCoro::Task<> {
        co_await std::move(t);
        *flag = true;
    };
    kv::spawn(wrapper(std::move(task), &done));
    QTRY_VERIFY_WITH_TIMEOUT(done, timeoutMs);
}

class TestAwait : public QObject
{
    Q_OBJECT
private slots:
    void waitReturnsWhenSetAndNotInsideSet();
    void setInsideDispatchResumesWhenItEnds();
    void waitTimesOut();
    void waitEndsWhenEventDestroyed();
    void severalWaitersAllWake();
    void waitForEventOrTimeout_data();
    void waitForEventOrTimeout();
    void spawnReportsEscapingExceptions();
    void postedFreeOnceAndDeferredWhileBusy();
};

void TestAwait::waitReturnsWhenSetAndNotInsideSet()
{
    kv::AsyncEvent event;
    // Starts true so the check fails if the line after the wait is never reached.
    bool insideSet = false;
    bool resumedInsideSet = true;
    bool result = false;
    auto waiter = [&]() -> QCoro::Task<> {
        result = co_await event.wait(5s);
        resumedInsideSet = insideSet;
    };
    // The event is set from a timer 20 ms later, so the waiter is already suspended in wait when
    // set runs.
    QTimer::singleShot(20, [&] {
        insideSet = true;
        event.set();
        insideSet = false;
    });
    runToEnd(waiter());
    QVERIFY(result);
    // Seeing false shows the waiter resumed after set returned, not from inside the set call.
    QVERIFY(!resumedInsideSet);
    QVERIFY(event.isSet());
}

void TestAwait::setInsideDispatchResumesWhenItEnds()
{
    kv::AsyncEvent event;
    QStringList order;
    auto waiter = [&]() -> QCoro::Task<> {
        co_await event.wait(5s);
        order << QStringLiteral("resumed");
    };
    kv::spawn(waiter());
    {
        kv::DispatchScope outer;
        {
            kv::DispatchScope inner;
            // The set happens while two DispatchScopes are open; the waiter must not run until
            // both have closed.
            event.set();
            order << QStringLiteral("setter goes on");
        }
        order << QStringLiteral("outer handler goes on");
    }
    // Resumed after the outermost dispatch, before any further event.
    QCOMPARE(order, (QStringList{"setter goes on", "outer handler goes on", "resumed"}));
}

void TestAwait::waitTimesOut()
{
    kv::AsyncEvent event;
    bool result = true;
    QElapsedTimer clock;
    clock.start();
    // A 100 ms limit that nothing meets; the check below allows 10 ms of timer slack.
    auto waiter = [&]() -> QCoro::Task<> { result = co_await event.wait(100ms); };
    runToEnd(waiter());
    QVERIFY(!result);
    QVERIFY(clock.elapsed() >= 90);
    // A set after the time-out reaches nobody and breaks nothing.
    event.set();
    // Lets anything queued by the late set run, so a stray resumption would happen here.
    QCoreApplication::processEvents();
}

void TestAwait::waitEndsWhenEventDestroyed()
{
    auto event = std::make_unique<kv::AsyncEvent>();
    bool result = true;
    // A negative limit is passed, so only the destruction of the event can end this wait, and the
    // wait must then yield false.
    auto waiter = [&](kv::AsyncEvent *e) -> QCoro::Task<> { result = co_await e->wait(-1ms); };
    // Destroys the event while the waiter is suspended inside its wait.
    QTimer::singleShot(20, [&] { event.reset(); });
    runToEnd(waiter(event.get()));
    QVERIFY(!result);
}

void TestAwait::severalWaitersAllWake()
{
    kv::AsyncEvent event;
    int woken = 0;
    auto waiter = [&]() -> QCoro::Task<> {
        if (co_await event.wait(5s))
            ++woken;
    };
    // Three waiters on one event; a single set must wake every one of them, giving woken equal to
    // 3.
    for (int i = 0; i < 3; ++i)
        kv::spawn(waiter());
    QTimer::singleShot(10, [&] { event.set(); });
    QTRY_COMPARE(woken, 3);
}

void TestAwait::waitForEventOrTimeout_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("setAfterMs"); // -1: already set; -2: never
    QTest::addColumn<bool>("raises");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // A row where the event is set before the wait must return within 50 ms without raising.
    QTest::newRow("already set returns at once") << 5 << -1 << false << 0 << 50;
    // With zero seconds the call still waits one pass of about 90 ms before raising, hence the 85
    // ms lower bound.
    QTest::newRow("zero seconds waits one 90 ms pass") << 0 << -2 << true << 85 << 1000;
    QTest::newRow("one second runs out") << 1 << -2 << true << 1000 << 2500;
    QTest::newRow("set while waiting") << 2 << 50 << false << 40 << 1500;
}

void TestAwait::waitForEventOrTimeout()
{
    QFETCH(int, seconds);
    QFETCH(int, setAfterMs);
    QFETCH(bool, raises);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    kv::AsyncEvent event;
    // Turns the setAfterMs column into action: -1 sets at once, -2 never sets, any other value
    // sets after that many milliseconds.
    if (setAfterMs == -1)
        event.set();
    else if (setAfterMs >= 0)
        QTimer::singleShot(setAfterMs, [&] { event.set(); });
    QString caught;
    QElapsedTimer clock;
    clock.start();
    auto waiter = [&]() -> QCoro::Task<> {
        try {
            co_await WaitForEventOrTimeout(event, seconds, QStringLiteral("Time out on local cmds. Try again."));
        } catch (const EWaitTimeOut &e) {
            // The exception's message must equal the text passed to WaitForEventOrTimeout.
            caught = e.message();
        }
    };
    runToEnd(waiter());
    QVERIFY(clock.elapsed() >= minMs);
    QVERIFY2(clock.elapsed() <= maxMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(!caught.isEmpty(), raises);
    if (raises) {
        QCOMPARE(caught, QStringLiteral("Time out on local cmds. Try again."));
        QVERIFY(!event.isSet()); // the event's state is not changed
    }
}

void TestAwait::spawnReportsEscapingExceptions()
{
    QString reported;
    // The handler receives an exception_ptr, so it rethrows it to read the class name and the
    // message.
    kv::setUnhandledExceptionHandler([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const kv::Exception &e) {
            reported = QString::fromLatin1(e.className()) + QLatin1String(": ") + e.message();
        }
    });
    // Sleeps for 1 ms first, so the throw comes from a resumed coroutine after spawn has already
    // returned.
    auto failing = []() -> QCoro::Task<> {
        co_await kv::sleepFor(1ms);
        throw EWaitTimeOut(QStringLiteral("late"));
    };
    kv::spawn(failing());
    QTRY_COMPARE(reported, QStringLiteral("EWaitTimeOut: late"));
    // Clears the handler so later tests run without this one's capture.
    kv::setUnhandledExceptionHandler({});
}

// Counts its own destruction through a pointer, so the count stays readable after the object is
// gone.
class Session : public QObject, public kv::FreeGuarded
{
public:
    explicit Session(int *freed) : m_freed(freed) {}
    ~Session() override { ++*m_freed; }
    int *m_freed;
};

void TestAwait::postedFreeOnceAndDeferredWhileBusy()
{
    QObject mainForm;
    // Offers each event to handleFreeObject first and hands anything it does not take to
    // QObject::event.
    struct Receiver : QObject
    {
        bool event(QEvent *e) override { return kv::handleFreeObject(this, e) || QObject::event(e); }
    } receiver;

    int freed = 0;
    auto *session = new Session(&freed);
    // Posted twice: freed once.
    kv::postFreeObject(&receiver, session);
    kv::postFreeObject(&receiver, session);
    QTRY_COMPARE(freed, 1);
    // Delivering any posted event that is left must not free the object a second time.
    QCoreApplication::sendPostedEvents(&receiver);
    QCOMPARE(freed, 1);

    // Posted while its coroutine is suspended: freed only after it returns.
    freed = 0;
    auto *busy = new Session(&freed);
    kv::AsyncEvent resume;
    bool finished = false;
    auto work = [&](Session *self) -> QCoro::Task<> {
        // The object counts as busy while this scope lives, which spans the suspension at the wait
        // below.
        kv::BusyScope scope(self, self);
        kv::postFreeObject(&receiver, self);
        co_await resume.wait(5s);
        finished = true;
    };
    kv::spawn(work(busy));
    // The free event is delivered while the coroutine is suspended; freed must stay 0.
    QCoreApplication::sendPostedEvents(&receiver);
    QCOMPARE(freed, 0);
    // Setting the event lets the coroutine finish and the scope end, after which the deferred free
    // takes place.
    resume.set();
    QTRY_VERIFY(finished);
    QTRY_COMPARE(freed, 1);
}

QTEST_GUILESS_MAIN(TestAwait)
#include "tst_await.moc"
