// The cross-process events and the client window's quit channel, between
// this test and a second real process.
#include "NamedEvents.h"
#include "TestFolder.h"
#include "WindowChannel.h"

#include <QProcess>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

class TestNamedEvents : public QObject
{
    Q_OBJECT
private slots:
    void lockHeldByAnotherProcess();
    void lockFreedWhenHolderDies();
    void flagSetByAnotherProcess();
    void quitChannelEndsTheWindow();
    void terminationTakesTheQuitPath();
    void postQuitWithoutWindow();

private:
    static QString peer() { return kvtest::testBinDir() + QStringLiteral("/kv_eventpeer"); }
    // Succeeds only if the peer starts within 5 s, prints a line within another 5 s, and that
    // first line, trimmed, equals expect. The process is left running for the caller to end.
    static bool startPeer(QProcess &process, const QStringList &args, const QByteArray &expect)
    {
        process.start(peer(), args);
        if (!process.waitForStarted(5000))
            return false;
        if (!process.waitForReadyRead(5000))
            return false;
        return process.readLine().trimmed() == expect;
    }
    static QByteArray runPeer(const QStringList &args)
    {
        QProcess process;
        process.start(peer(), args);
        // The result of waitForFinished is ignored, so a peer still running after 10 s just yields
        // whatever it had printed so far.
        process.waitForFinished(10000);
        return process.readAllStandardOutput().trimmed();
    }
};

void TestNamedEvents::lockHeldByAnotherProcess()
{
    kvtest::TestFolder folder;
    QVERIFY(!kv::NamedLock::isSet(kv::events::Running));
    QProcess holder;
    QVERIFY(startPeer(holder, {"lock", kv::events::Running}, "locked"));
    QVERIFY(kv::NamedLock::isSet(kv::events::Running));
    kv::NamedLock mine(kv::events::Running);
    QVERIFY(!mine.tryAcquire());
    // The holder is ended by closing its input, not by a kill. Once it has finished, this
    // process's tryAcquire must succeed.
    holder.closeWriteChannel();
    QVERIFY(holder.waitForFinished(5000));
    QVERIFY(mine.tryAcquire());
    // With this process now holding the lock, a separate peer sees it set and cannot take it,
    // reporting "busy".
    QCOMPARE(runPeer({"isset", kv::events::Running}), QByteArray("1"));
    QCOMPARE(runPeer({"lock", kv::events::Running}), QByteArray("busy"));
    mine.release();
    QCOMPARE(runPeer({"isset", kv::events::Running}), QByteArray("0"));
}

void TestNamedEvents::lockFreedWhenHolderDies()
{
    kvtest::TestFolder folder;
    QProcess holder;
    QVERIFY(startPeer(holder, {"lock", kv::events::UpdaterRunning}, "locked"));
    QVERIFY(kv::NamedLock::isSet(kv::events::UpdaterRunning));
    // kill() gives the holder no chance to release the lock, yet the check below expects its death
    // alone to free it.
    holder.kill();
    QVERIFY(holder.waitForFinished(5000));
    QVERIFY(!kv::NamedLock::isSet(kv::events::UpdaterRunning));
}

void TestNamedEvents::flagSetByAnotherProcess()
{
    kvtest::TestFolder folder;
    kv::NamedFlag::reset(kv::events::ConfigReady);
    QVERIFY(!kv::NamedFlag::isSet(kv::events::ConfigReady));
    QProcess waiter;
    waiter.start(peer(), {"waitflag", kv::events::ConfigReady, "5000"});
    QVERIFY(waiter.waitForStarted());
    // Lets the waiter begin waiting before the flag is set, so the set reaches a peer that is
    // already blocked.
    QTest::qWait(100);
    // The setter is expected to print nothing at all.
    QCOMPARE(runPeer({"setflag", kv::events::ConfigReady}), QByteArray());
    QVERIFY(waiter.waitForFinished(5000));
    QCOMPARE(waiter.readAllStandardOutput().trimmed(), QByteArray("set"));
    QVERIFY(kv::NamedFlag::isSet(kv::events::ConfigReady)); // stays set after its setter ended
    // With the flag already set, a zero wait returns true at once.
    QVERIFY(kv::NamedFlag::waitBlocking(kv::events::ConfigReady, 0ms));
    kv::NamedFlag::reset(kv::events::ConfigReady);
    // After the reset, a peer's 150 ms wait ends in "timeout".
    QCOMPARE(runPeer({"waitflag", kv::events::ConfigReady, "150"}), QByteArray("timeout"));
}

void TestNamedEvents::quitChannelEndsTheWindow()
{
    kvtest::TestFolder folder;
    QVERIFY(!kv::windowExists("TClient"));
    QProcess window;
    QVERIFY(startPeer(window, {"window", "TClient"}, "ready"));
    QVERIFY(kv::windowExists("TClient"));
    QVERIFY(kv::postQuitToWindow("TClient"));
    QVERIFY(window.waitForFinished(5000));
    QCOMPARE(window.exitCode(), 0);
    QVERIFY(window.readAllStandardOutput().contains("quit"));
    bool gone = false;
    // Calling the lambda starts the coroutine. QTRY_VERIFY then runs the event loop until the
    // awaited result lands in gone, which outlives the task because it is captured by reference.
    auto wait = [&]() -> QCoro::Task<> { gone = co_await kv::waitWindowGone("TClient", 2s); };
    wait();
    QTRY_VERIFY(gone);
}

void TestNamedEvents::terminationTakesTheQuitPath()
{
    kvtest::TestFolder folder;
    QProcess window;
    QVERIFY(startPeer(window, {"window", "TClient"}, "ready"));
    ::kill(pid_t(window.processId()), SIGTERM);
    QVERIFY(window.waitForFinished(5000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QVERIFY(window.readAllStandardOutput().contains("quit"));
    // Checked straight after exit, with no wait: the window must already be gone.
    QVERIFY(!kv::windowExists("TClient"));
}

void TestNamedEvents::postQuitWithoutWindow()
{
    kvtest::TestFolder folder;
    // With no window of that name, the peer's postquit reports "none".
    QCOMPARE(runPeer({"postquit", "TClient"}), QByteArray("none"));
}

QTEST_GUILESS_MAIN(TestNamedEvents)
#include "tst_namedevents.moc"
