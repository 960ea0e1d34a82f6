// The message list and its counters.
#include "MessageList.h"

#include <QTest>

namespace {

rMessage record(const QByteArray &sender, const QByteArray &uid, const QByteArray &subject, qint32 clientNumber,
                qint64 size, char cls, bool deleteMark = false, bool seen = false)
{
    return rMessage { sender, uid, subject, clientNumber, size, cls, deleteMark, seen };
}

} // namespace

class TestMessageStore : public QObject
{
    Q_OBJECT
private slots:
    void recount();
    void resetSlotsAndUids();
    void savedRecordIndex();
};

void TestMessageStore::recount()
{
    TMessageList list;
    list.MessageArray = {
        record("a@x", "1", "", 5, 100, 'G', true),
        record("b@x", "2", "", 0, 20, 'B'),
        record("c@x", "3", "", 9, 3, 'W'),
        record("d@x", "4", "", 2, 5'000'000'000LL, 'G'),
    };
    list.VisibleCount = 77;
    list.Recount();
    QCOMPARE(list.MessageArray.at(0).ClientNumber, 0);
    QCOMPARE(list.MessageArray.at(1).ClientNumber, 0);
    QCOMPARE(list.MessageArray.at(2).ClientNumber, 1);
    QCOMPARE(list.MessageArray.at(3).ClientNumber, 2);
    QCOMPARE(list.MessageCount, 4);
    QCOMPARE(list.VisibleCount, 2);
    QCOMPARE(list.HiddenCount, 2);
    QCOMPARE(list.TotalSize, 5'000'000'123LL);
    QCOMPARE(list.VisibleSize, 5'000'000'003LL);
    QCOMPARE(list.HiddenSize, 120LL);

    // Provisional numbers of the scan are handed out by Accept.
    rMessage fresh;
    list.Accept(fresh);
    QCOMPARE(fresh.ClientNumber, 3);
    QCOMPARE(list.VisibleCount, 3);
}

void TestMessageStore::resetSlotsAndUids()
{
    TMessageList list;
    list.Lines = { "1 100", "2 200" };
    list.UidList = { "abc" };
    list.MessageArray = { record("a@x", "abc", "s", 1, 100, 'G') };
    list.MessageCount = list.VisibleCount = 1;
    list.TotalSize = list.VisibleSize = 100;
    list.CurrentIndex = 1;
    list.Reset();
    QVERIFY(list.Lines.isEmpty());
    QVERIFY(list.MessageArray.isEmpty());
    QCOMPARE(list.MessageCount + list.VisibleCount + list.HiddenCount, 0);
    QCOMPARE(list.TotalSize + list.VisibleSize + list.HiddenSize, 0);
    QCOMPARE(list.UidList, QByteArrayList { "abc" });
    QCOMPARE(list.CurrentIndex, 1);

    // A UID list shorter than the mailbox gives empty UIDs, never a read past it.
    QCOMPARE(list.UidOf(0), QByteArray("abc"));
    QCOMPARE(list.UidOf(1), QByteArray());
    list.Slot(2).UID = list.UidOf(2);
    QCOMPARE(list.MessageArray.size(), 3);
    QCOMPARE(list.MessageArray.at(0), rMessage {});
    QCOMPARE(list.MessageArray.at(1), rMessage {});
    list.Slot(0).Size = 7;
    QCOMPARE(list.MessageArray.size(), 3);
    QCOMPARE(list.MessageArray.at(0).Size, 7);
}

void TestMessageStore::savedRecordIndex()
{
    TDynamicMessageArray held = {
        record("x@x", "u1", "unscanned", 0, 1, 'X'),
        record("a@x", "u1", "first", 0, 1, 'B'),
        record("b@x", "u1", "second", 0, 1, 'G'),
        record("c@x", "", "no uid", 0, 1, 'G'),
        rMessage {},
    };
    const TSavedRecordIndex index(held);
    held[1].Subject = "edited later";
    QVERIFY(index.Find("u1"));
    QCOMPARE(index.Find("u1")->Subject, QByteArray("first"));
    QVERIFY(!index.Find("U1"));
    QVERIFY(!index.Find(""));
    QVERIFY(!index.Find("u2"));
    QVERIFY(TSavedRecordIndex().isEmpty());
}

QTEST_GUILESS_MAIN(TestMessageStore)
#include "tst_messagestore.moc"
