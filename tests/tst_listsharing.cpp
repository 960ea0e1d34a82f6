// Two real processes change the ledger and the whitelist at the same time;
// every addition and removal of both must be in the files afterwards.
#include "FileNames.h"
#include "Sentlist.h"
#include "TestFolder.h"
#include "Whitelist.h"

#include <QProcess>
#include <QTest>

// Seeds the invitations file, starts two peer processes on the folder, releases them together,
// then reloads the ledger and whitelist to check that every address from both peers is there. Each
// peer is first awaited for a "ready" line, so neither begins before the other is running.
class TestListSharing : public QObject
{
    Q_OBJECT
private slots:
    void twoProcessesLoseNothing();
};

void TestListSharing::twoProcessesLoseNothing()
{
    const int count = 100;
    const QByteArrayList tags { "p", "q" };
    kvtest::TestFolder folder;
    const QByteArray today = QByteArray::number(TodayDayNumber());
    QByteArray old;
    for (const QByteArray &tag : tags)
        for (int i = 0; i < count; ++i)
            old += tag + "-old-" + QByteArray::number(i) + "@x.com=" + today + ":s\r\n";
    QVERIFY(folder.write(kv::files::Invitations, old));

    QProcess peers[2];
    for (int p = 0; p < 2; ++p) {
        peers[p].setProcessChannelMode(QProcess::ForwardedErrorChannel);
        peers[p].start(kvtest::testBinDir() + QStringLiteral("/kv_listpeer"),
            { folder.path(), QString::fromLatin1(tags.at(p)), QString::number(count) });
        QVERIFY(peers[p].waitForStarted(5000));
        QVERIFY(peers[p].waitForReadyRead(5000));
        QCOMPARE(peers[p].readLine().trimmed(), QByteArray("ready"));
    }
    // Both peers get "go" only after both have said ready, so their changes overlap in time.
    for (QProcess &peer : peers) {
        peer.write("go\n");
        QVERIFY(peer.waitForBytesWritten(5000));
    }
    for (QProcess &peer : peers) {
        QVERIFY(peer.waitForFinished(60000));
        QCOMPARE(peer.readAllStandardOutput().trimmed(), QByteArray("done"));
        QCOMPARE(peer.exitCode(), 0);
    }

    TSentlist ledger(folder.path(), 10);
    QVERIFY(ledger.LoadAndExpire(0));
    TWhitelist whitelist(folder.path());
    QVERIFY(whitelist.LoadWhitelist());
    QCOMPARE(ledger.count(), 2 * count);
    QCOMPARE(ledger.DeleteList().count(), 2 * count);
    QCOMPARE(whitelist.Entries().count(), 2 * count);
    for (const QByteArray &tag : tags) {
        for (int i = 0; i < count; ++i) {
            const QByteArray address = tag + '-' + QByteArray::number(i) + "@x.com";
            QVERIFY2(ledger.Contains(address), address);
            QVERIFY2(ledger.InToDelete(address), address);
            QVERIFY2(whitelist.IsWhitelisted(address), address);
        }
    }
}

QTEST_GUILESS_MAIN(TestListSharing)
#include "tst_listsharing.moc"
