// How the client starts the updater and puts a delivered one in place, with
// stand-in programs that log their arguments.
#include "ClientForm.h"
#include "JXUtil.h"
#include "NamedEvents.h"
#include "RunningClient.h"
#include "Sentlist.h"

#include <QAbstractEventDispatcher>
#include <QFileInfo>
#include <QTest>
#include <QTestEventLoop>

namespace {
// Runs a real event loop, which goes idle between events (a qWait never
// lets it block, so the idle handler would not run).
bool idleUntil(const std::function<bool()> &done, int ms = 5000)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (done())
            return true;
        QTestEventLoop loop;
        loop.enterLoopMSecs(50);
    }
    return done();
}

// Returns once the event loop has gone idle (the client's idle handler runs
// first) and the starts it made have settled.
bool idlePassed(RunningClient &run)
{
    bool idle = false;
    const QMetaObject::Connection watch = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&idle] { idle = true; });
    const bool wentIdle = idleUntil([&idle] { return idle; });
    QObject::disconnect(watch);
    return wentIdle && run.startsSettled();
}

QString silentStart()
{
    return "UpdateKestrelvane KestrelvanePE;" + GetFileVersionString().trimmed() + " SILENT\n";
}
} // namespace

class TestLauncher : public QObject
{
    Q_OBJECT
private slots:
    void deliveredUpdaterPutInPlace_data();
    void deliveredUpdaterPutInPlace();
    void dailySilentStartOncePerDay();
    void noDailyStartWithoutUpdaterOrOnUpdatedDay_data();
    void noDailyStartWithoutUpdaterOrOnUpdatedDay();
    void nothingStartsWhileAnUpdaterRuns();
    void updaterFoundBesideTheClientOnly();
};

void TestLauncher::deliveredUpdaterPutInPlace_data()
{
    QTest::addColumn<bool>("oldUpdater");
    QTest::addColumn<bool>("updaterStillRunning");
    QTest::newRow("over the old updater") << true << false;
    QTest::newRow("first updater") << false << false;
    // rename() is safe while the old one runs; the client waits for it first.
    QTest::newRow("old updater still running") << true << true;
}

void TestLauncher::deliveredUpdaterPutInPlace()
{
    QFETCH(bool, oldUpdater);
    QFETCH(bool, updaterStillRunning);
    RunningClient run;
    const QByteArray delivered = "#!/bin/sh\necho \"new-updater $*\" >> \"$KESTRELVANE_HOME/started.txt\"\n";
    // Delivered beside the client, where the updater runs from; the
    // program folder holds the data only.
    QVERIFY(run.folder.writeProgram("UpdateKestrelvane.eee", delivered));
    kv::NamedLock updater(QString::fromLatin1(kv::events::UpdaterRunning));
    if (updaterStillRunning)
        QVERIFY(updater.tryAcquire());
    QVERIFY(run.start(1, oldUpdater ? QStringList{"UpdateKestrelvane"} : QStringList{}, {"UPDATED"}));
    QFile installed(run.program("UpdateKestrelvane"));
    QVERIFY(installed.open(QIODevice::ReadOnly));
    QCOMPARE(installed.readAll(), delivered);
    QVERIFY(!QFileInfo::exists(run.program("UpdateKestrelvane.eee")));
    QVERIFY(run.client->Engine->Launcher->UpdaterPresent);
    QVERIFY(run.openMenu());
    QVERIFY(run.client->AutoUpdate1->isEnabled());
    run.client->PopupMenu1->close();
    updater.release();
    run.client->AutoUpdate1Click();
    QTRY_COMPARE(run.started(), "new-updater KestrelvanePE;" + GetFileVersionString().trimmed() + "\n");
}

void TestLauncher::dailySilentStartOncePerDay()
{
    RunningClient run;
    QVERIFY(run.start(1, {"UpdateKestrelvane"}));
    TClient *client = run.client.get();
    // Not before the icon has been normal once after the start.
    QVERIFY(idlePassed(run));
    QCOMPARE(run.started(), QString());
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idleUntil([&] { return run.started() == silentStart(); }));
    QCOMPARE(client->Engine->Launcher->LastUpdateDay, TodayDayNumber());
    QVERIFY(!client->Engine->Launcher->AutoUpdateOn);
    // The next normal icon the same day starts nothing.
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idlePassed(run));
    QCOMPARE(run.started(), silentStart());
    // A new day does.
    client->Engine->Launcher->LastUpdateDay = TodayDayNumber() - 1;
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idleUntil([&] { return run.started() == silentStart() + silentStart(); }));
}

void TestLauncher::noDailyStartWithoutUpdaterOrOnUpdatedDay_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("args");
    QTest::newRow("no updater") << QStringList{} << QStringList{};
    QTest::newRow("started with UPDATED") << QStringList{"UpdateKestrelvane"} << QStringList{"UPDATED"};
    QTest::newRow("updated in lower case counts not") << QStringList{"UpdateKestrelvane"} << QStringList{"updated"};
}

void TestLauncher::noDailyStartWithoutUpdaterOrOnUpdatedDay()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, args);
    RunningClient run;
    QVERIFY(run.start(1, files, args));
    QCOMPARE(run.client->Engine->Launcher->UpdaterPresent, !files.isEmpty());
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idlePassed(run));
    const bool lowerCase = args == QStringList{"updated"};
    QCOMPARE(run.started(), lowerCase ? silentStart() : QString());
    QVERIFY(run.openMenu());
    QCOMPARE(run.client->AutoUpdate1->isEnabled(), !files.isEmpty());
    run.client->PopupMenu1->close();
}

void TestLauncher::nothingStartsWhileAnUpdaterRuns()
{
    RunningClient run;
    QVERIFY(run.start(1, {"UpdateKestrelvane"}));
    kv::NamedLock updater(QString::fromLatin1(kv::events::UpdaterRunning));
    QVERIFY(updater.tryAcquire());
    // The daily start falls in that time: the day counts, nothing starts.
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idleUntil([&] { return run.client->Engine->Launcher->LastUpdateDay == TodayDayNumber(); }));
    run.client->AutoUpdate1Click();
    QVERIFY(run.startsSettled());
    QCOMPARE(run.started(), QString());
    // Once it has ended, the menu starts one; the day has had its daily start.
    updater.release();
    run.client->AutoUpdate1Click();
    QTRY_COMPARE(run.started(), "UpdateKestrelvane KestrelvanePE;" + GetFileVersionString().trimmed() + "\n");
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNormal();
    QVERIFY(idlePassed(run));
    QVERIFY(!run.started().contains("SILENT"));
}

// Programs are found beside the client only: an updater, or a delivered
// one, among the data of the program folder is not the client's.
void TestLauncher::updaterFoundBesideTheClientOnly()
{
    RunningClient run;
    const QByteArray stray = "#!/bin/sh\necho \"stray $*\" >> \"$KESTRELVANE_HOME/started.txt\"\n";
    for (const char *name : {"UpdateKestrelvane", "UpdateKestrelvane.eee"}) {
        QVERIFY(run.folder.write(name, stray));
        QFile::setPermissions(run.folder.file(name), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QVERIFY(run.start(1));
    QVERIFY(!run.client->Engine->Launcher->UpdaterPresent);
    QCOMPARE(run.folder.read("UpdateKestrelvane.eee"), stray);
    QVERIFY(!QFileInfo::exists(run.program("UpdateKestrelvane")));
    QVERIFY(run.openMenu());
    QVERIFY(!run.client->AutoUpdate1->isEnabled());
    run.client->PopupMenu1->close();
}

QTEST_MAIN(TestLauncher)
#include "tst_launcher.moc"
