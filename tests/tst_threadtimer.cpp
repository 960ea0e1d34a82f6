#include "ThreadTimer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

// Long enough that the timer's own thread never ticks during a test that
// drives Tick by hand.
static constexpr int NeverTicks = 3600 * 1000;

// What handlers saw, recorded from whichever thread they ran on.
class Journal
{
public:
    void add(int what)
    {
        std::lock_guard lock(m_lock);
        m_entries.append({what, m_clock.elapsed(), std::this_thread::get_id()});
    }
    struct Entry
    {
        int what;
        qint64 ms;
        std::thread::id thread;
    };
    QList<Entry> entries() const
    {
        std::lock_guard lock(m_lock);
        return m_entries;
    }
    QList<int> whats() const
    {
        QList<int> result;
        for (const auto &entry : entries())
            result.append(entry.what);
        return result;
    }
    int count(int what) const
    {
        int n = 0;
        for (const auto &entry : entries())
            n += entry.what == what;
        return n;
    }
    int size() const { return int(entries().size()); }

private:
    mutable std::mutex m_lock;
    QList<Entry> m_entries;
    QElapsedTimer m_clock = [] {
        QElapsedTimer clock;
        clock.start();
        return clock;
    }();
};

// Context switches of this process's timer thread ("kv-timer") so far.
static qint64 timerThreadSwitches()
{
    qint64 total = 0;
    for (const QString &tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString task = QStringLiteral("/proc/self/task/") + tid;
        QFile comm(task + QStringLiteral("/comm"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != "kv-timer")
            continue;
        QFile status(task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("voluntary_ctxt_switches") || line.startsWith("nonvoluntary_ctxt_switches"))
                total += line.split(':').value(1).trimmed().toLongLong();
    }
    return total;
}

class TestThreadTimer : public QObject
{
    Q_OBJECT
private slots:
    void slotsFillGrowAndReuse();
    void countDown_data();
    void countDown();
    void stoppedTimerKeepsItsCounts();
    void eventAddedToRunningTimerStepsAtOnce();
    void periods_data();
    void periods();
    void eventsRunInSlotOrderOnTheTimersThread();
    void handlerRemovesItselfAndGrowsTheTable();
    void removeAndStopWaitForARunningHandler();
    void handlerStopsItsOwnTimer();
    void startFailureIsReported();
    void addRemoveAndTickInParallel();
    void destroyingFreesTheEvents();
    void idleTimerSleepsUntilArmed();
};

void TestThreadTimer::slotsFillGrowAndReuse()
{
    TThreadTimer timer;
    QCOMPARE(timer.slotCount(), 10);
    for (int i = 0; i < 10; ++i)
        QCOMPARE(timer.AddTimeOut(5, {}), i);
    QCOMPARE(timer.AddTimeOut(5, {}), 10);
    QCOMPARE(timer.slotCount(), 11);
    timer.RemoveTimeOut(3);
    timer.RemoveTimeOut(3); // empty slot: nothing
    timer.RemoveTimeOut(-1); // unknown slots: nothing
    timer.RemoveTimeOut(99);
    QCOMPARE(timer.AddTimeOut(5, {}), 3);
    QCOMPARE(timer.AddTimeOut(5, {}), 11);
    timer.RemoveAll();
    QCOMPARE(timer.slotCount(), 12); // never shrinks
    QCOMPARE(timer.AddTimeOut(5, {}), 0);
}

void TestThreadTimer::countDown_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("throwing"); // calls that raise before one returns
    QTest::addColumn<int>("steps");
    QTest::addColumn<QList<int>>("calledAt");
    QTest::addColumn<int>("countAfter");
    QTest::newRow("every third") << 3 << 0 << 9 << QList<int>{3, 6, 9} << 3;
    QTest::newRow("one tick fires every step") << 1 << 0 << 4 << QList<int>{1, 2, 3, 4} << 1;
    QTest::newRow("zero never fires, count keeps falling") << 0 << 0 << 20 << QList<int>{} << -20;
    QTest::newRow("raising handler is called again next step")
        << 3 << 2 << 9 << QList<int>{3, 4, 5, 8} << 2;
    QTest::newRow("raising every time") << 2 << 100 << 6 << QList<int>{2, 3, 4, 5, 6} << -4;
}

void TestThreadTimer::countDown()
{
    QFETCH(int, ticks);
    QFETCH(int, throwing);
    QFETCH(int, steps);
    QFETCH(QList<int>, calledAt);
    QFETCH(int, countAfter);

    TThreadTimer timer;
    timer.Delay = NeverTicks;
    int step = 0;
    QList<int> called;
    TTimeOutEvent *sender = nullptr;
    const int slot = timer.AddTimeOut(ticks, [&](TTimeOutEvent *event) {
        sender = event;
        called.append(step);
        if (called.size() <= throwing)
            throw std::runtime_error("handler failed");
    });
    QVERIFY(timer.Start());
    for (step = 1; step <= steps; ++step)
        timer.Tick();
    QCOMPARE(called, calledAt);
    if (!calledAt.isEmpty()) {
        QVERIFY(sender);
        QCOMPARE(sender->reload(), ticks);
        QCOMPARE(sender->count(), countAfter);
    }
    timer.RemoveTimeOut(slot);
}

void TestThreadTimer::stoppedTimerKeepsItsCounts()
{
    TThreadTimer timer;
    timer.Delay = NeverTicks;
    int calls = 0;
    TTimeOutEvent *event = nullptr;
    timer.AddTimeOut(5, [&](TTimeOutEvent *sender) {
        event = sender;
        ++calls;
    });
    timer.Tick(); // not started: counts nothing
    QVERIFY(timer.Start());
    for (int i = 0; i < 7; ++i)
        timer.Tick();
    QCOMPARE(calls, 1);
    QCOMPARE(event->count(), 3);
    timer.Stop();
    timer.Stop();
    for (int i = 0; i < 10; ++i)
        timer.Tick();
    QCOMPARE(event->count(), 3);
    QVERIFY(timer.Start());
    timer.Tick();
    timer.Tick();
    QCOMPARE(calls, 1);
    timer.Tick();
    QCOMPARE(calls, 2);
}

void TestThreadTimer::eventAddedToRunningTimerStepsAtOnce()
{
    TThreadTimer timer;
    timer.Delay = NeverTicks;
    QVERIFY(timer.Start());
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> thread;
    timer.AddTimeOut(1, [&](TTimeOutEvent *) {
        thread = std::this_thread::get_id();
        ++calls;
    });
    TTimeOutEvent *watchdog = nullptr;
    timer.AddTimeOut(5, [&](TTimeOutEvent *sender) { watchdog = sender; });
    // One step each, at once, on the timer's thread.
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 1, 2000);
    QVERIFY(thread.load() != std::this_thread::get_id());
    timer.Tick();
    QCOMPARE(calls.load(), 2);
    for (int i = 0; i < 3; ++i)
        timer.Tick();
    QVERIFY(watchdog); // first fired after ticks - 1 further ticks
    QCOMPARE(calls.load(), 5);
}

void TestThreadTimer::periods_data()
{
    QTest::addColumn<int>("delay");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("runMs");
    QTest::newRow("client timer: 1 ms, every 10 ticks") << 1 << 10 << 400;
    QTest::newRow("25 ms, every 2 ticks") << 25 << 2 << 500;
}

void TestThreadTimer::periods()
{
    QFETCH(int, delay);
    QFETCH(int, ticks);
    QFETCH(int, runMs);
    Journal journal;
    TThreadTimer timer;
    timer.Delay = delay;
    timer.Resolution = delay;
    timer.AddTimeOut(ticks, [&](TTimeOutEvent *) { journal.add(0); });
    // The bound on the count uses the time the timer really ran: a loaded
    // machine may wake this thread well after runMs.
    QElapsedTimer ran;
    ran.start();
    QVERIFY(timer.Start());
    QTest::qSleep(runMs);
    timer.Stop();
    const qint64 ranMs = ran.elapsed();
    const int fired = journal.size();
    QTest::qSleep(3 * delay * ticks);
    QCOMPARE(journal.size(), fired); // nothing after Stop

    const auto entries = journal.entries();
    QVERIFY2(entries.size() >= 4, qPrintable(QString::number(entries.size())));
    const double period = double(delay * ticks);
    const double mean = double(entries.last().ms - entries.first().ms) / double(entries.size() - 1);
    // Never faster than asked; slower only within what a busy machine does.
    QVERIFY2(mean >= 0.8 * period && mean <= 2.5 * period, qPrintable(QString::number(mean)));
    QVERIFY2(entries.size() <= ranMs / period + 2,
             qPrintable(QStringLiteral("%1 in %2 ms").arg(entries.size()).arg(ranMs)));
}

void TestThreadTimer::eventsRunInSlotOrderOnTheTimersThread()
{
    Journal journal;
    TThreadTimer timer;
    timer.Delay = 5;
    timer.AddTimeOut(2, [&](TTimeOutEvent *) { journal.add(2); });
    timer.AddTimeOut(5, [&](TTimeOutEvent *) { journal.add(5); });
    timer.AddTimeOut(0, [&](TTimeOutEvent *) { journal.add(0); });
    QVERIFY(timer.Start());
    QTRY_VERIFY_WITH_TIMEOUT(journal.count(5) >= 4, 5000);
    timer.Stop();

    // Whatever the timing, the order is that of the ticks, slot by slot.
    QList<int> expected;
    for (int tick = 1; expected.size() < journal.size(); ++tick) {
        if (tick % 2 == 0)
            expected.append(2);
        if (tick % 5 == 0)
            expected.append(5);
    }
    QCOMPARE(journal.whats(), expected.mid(0, journal.size()));
    const auto entries = journal.entries();
    for (const auto &entry : entries) {
        QVERIFY(entry.thread != std::this_thread::get_id());
        QVERIFY(entry.thread == entries.first().thread);
    }
}

void TestThreadTimer::handlerRemovesItselfAndGrowsTheTable()
{
    TThreadTimer timer;
    timer.Delay = 2;
    std::atomic<int> selfCalls{0};
    std::atomic<int> addedCalls{0};
    auto token = std::make_shared<int>(0); // held by the handler's capture
    std::weak_ptr<int> alive = token;
    std::atomic<int> slot{-1};
    std::atomic<bool> validAfterRemoval{false};
    slot = timer.AddTimeOut(1, [&, token](TTimeOutEvent *sender) {
        if (++selfCalls == 2) {
            // The tick walks the table while it grows and this event goes.
            for (int i = 0; i < 12; ++i)
                timer.AddTimeOut(1, [&](TTimeOutEvent *) { ++addedCalls; });
            timer.RemoveTimeOut(slot);
            // The event stays valid until this step returns.
            validAfterRemoval = sender->reload() == 1 && sender->timer() == &timer;
        }
    });
    token.reset();
    QVERIFY(timer.Start());
    QTRY_VERIFY_WITH_TIMEOUT(addedCalls.load() >= 36, 5000);
    QCOMPARE(selfCalls.load(), 2);
    QVERIFY(validAfterRemoval.load());
    QVERIFY(alive.expired()); // the removed event and its handler are gone
    QCOMPARE(timer.slotCount(), 13);
    QCOMPARE(timer.AddTimeOut(1, {}), slot.load()); // its slot is free again
}

void TestThreadTimer::removeAndStopWaitForARunningHandler()
{
    for (bool byStop : {false, true}) {
        TThreadTimer timer;
        timer.Delay = 5;
        std::atomic<bool> inside{false};
        std::atomic<bool> finished{false};
        std::atomic<int> calls{0};
        const int slot = timer.AddTimeOut(1, [&](TTimeOutEvent *) {
            ++calls;
            inside = true;
            std::this_thread::sleep_for(150ms);
            finished = true;
        });
        QVERIFY(timer.Start());
        QTRY_VERIFY_WITH_TIMEOUT(inside.load(), 2000);
        if (byStop)
            timer.Stop();
        else
            timer.RemoveTimeOut(slot);
        QVERIFY(finished.load());
        const int callsThen = calls.load();
        QTest::qSleep(60);
        QCOMPARE(calls.load(), callsThen);
        if (byStop) {
            // Restarted, the event goes on ticking.
            QVERIFY(timer.Start());
            QTRY_VERIFY_WITH_TIMEOUT(calls.load() > callsThen, 2000);
        }
    }
}

void TestThreadTimer::handlerStopsItsOwnTimer()
{
    TThreadTimer timer;
    timer.Delay = 2;
    std::atomic<int> calls{0};
    timer.AddTimeOut(1, [&](TTimeOutEvent *) {
        if (++calls == 3)
            timer.Stop(); // cannot wait for itself
    });
    QVERIFY(timer.Start());
    QTRY_COMPARE_WITH_TIMEOUT(calls.load(), 3, 2000);
    QVERIFY(!timer.isRunning());
    QTest::qSleep(30);
    QCOMPARE(calls.load(), 3);
    QVERIFY(timer.Start());
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() > 3, 2000);
}

void TestThreadTimer::startFailureIsReported()
{
    TThreadTimer timer;
    timer.Delay = 0;
    std::atomic<int> calls{0};
    timer.AddTimeOut(1, [&](TTimeOutEvent *) { ++calls; });
    QVERIFY(!timer.Start());
    QTest::qSleep(50);
    QCOMPARE(calls.load(), 0);
    timer.Stop();
    timer.Delay = 5;
    QVERIFY(timer.Start());
    QTRY_VERIFY_WITH_TIMEOUT(calls.load() > 0, 2000);
}

void TestThreadTimer::addRemoveAndTickInParallel()
{
    TThreadTimer timer;
    timer.Delay = 1;
    std::atomic<int> calls{0};
    QVERIFY(timer.Start());
    std::atomic<bool> stop{false};
    auto churn = [&] {
        while (!stop) {
            const int slot = timer.AddTimeOut(1, [&](TTimeOutEvent *) { ++calls; });
            std::this_thread::yield();
            timer.RemoveTimeOut(slot);
        }
    };
    std::thread a(churn);
    std::thread b(churn);
    // Events that remove themselves when they fire, added from here.
    for (int i = 0; i < 200; ++i) {
        auto slot = std::make_shared<std::atomic<int>>(-1);
        *slot = timer.AddTimeOut(2, [&timer, slot](TTimeOutEvent *) { timer.RemoveTimeOut(*slot); });
        std::this_thread::sleep_for(1ms);
    }
    stop = true;
    a.join();
    b.join();
    timer.Stop();
    QVERIFY(calls.load() > 0);
}

void TestThreadTimer::destroyingFreesTheEvents()
{
    auto token = std::make_shared<int>(0);
    {
        TThreadTimer timer; // never started
        for (int i = 0; i < 3; ++i)
            timer.AddTimeOut(1, [token](TTimeOutEvent *) {});
        QCOMPARE(token.use_count(), 4);
    }
    QCOMPARE(token.use_count(), 1);
    {
        TThreadTimer timer;
        timer.Delay = 1;
        timer.AddTimeOut(1, [token](TTimeOutEvent *) {});
        QVERIFY(timer.Start());
        QTest::qSleep(20);
    }
    QCOMPARE(token.use_count(), 1);
}


// The client's 1 ms timer with its back-off event: while the event has no
// work the thread sleeps and the count stands still; once armed it counts
// at the timer's pace again.
void TestThreadTimer::idleTimerSleepsUntilArmed()
{
    std::atomic<int> backoff{0};
    std::atomic<int> calls{0};
    TThreadTimer timer;
    timer.Delay = 1;
    TTimeOutEvent *event = nullptr;
    timer.AddTimeOut(10, [&](TTimeOutEvent *sender) {
        event = sender;
        if (backoff > 0)
            --backoff;
        ++calls;
    }, [&] { return backoff.load() > 0; });
    QVERIFY(timer.Start());
    QTest::qSleep(50);
    const qint64 before = timerThreadSwitches();
    QTest::qSleep(300);
    // A ticking 1 ms timer would have woken about 300 times.
    QVERIFY2(timerThreadSwitches() - before < 10, qPrintable(QString::number(timerThreadSwitches() - before)));
    QCOMPARE(calls.load(), 0);

    backoff = 5;
    timer.Rearm();
    QTRY_COMPARE_WITH_TIMEOUT(backoff.load(), 0, 5000);
    QCOMPARE(calls.load(), 5);
    QVERIFY(event);
    QCOMPARE(event->count(), 10);
    // Back to sleep once the work is done.
    QTest::qSleep(50);
    const qint64 after = timerThreadSwitches();
    QTest::qSleep(300);
    QVERIFY2(timerThreadSwitches() - after < 10, qPrintable(QString::number(timerThreadSwitches() - after)));
    QCOMPARE(calls.load(), 5);
}

QTEST_GUILESS_MAIN(TestThreadTimer)
#include "tst_threadtimer.moc"
