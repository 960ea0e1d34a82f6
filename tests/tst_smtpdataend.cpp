// Where SMTP message data ends, over blocks cut at every position and with
// empty blocks between them: the end is found at the same byte, never in
// message text.
#include "SmtpDataEnd.h"

#include <QTest>

class TestSmtpDataEnd : public QObject
{
    Q_OBJECT
private slots:
    void sameEndHoweverCut_data();
    void sameEndHoweverCut();
};

namespace {

// The offset just past the end in the whole data, or -1, with the data cut
// at `cut` and an empty block (a null view, then an empty one) before,
// between and after the two parts.
qsizetype findCut(const QByteArray &data, qsizetype cut)
{
    TSmtpDataEnd end;
    const QByteArrayView parts[] = {QByteArrayView(), QByteArrayView(data).first(cut), QByteArrayView("", 0),
                                    QByteArrayView(data).sliced(cut), QByteArrayView()};
    qsizetype offset = 0;
    for (QByteArrayView part : parts) {
        const qsizetype at = end.Find(part);
        if (at >= 0)
            return offset + at;
        offset += part.size();
    }
    return -1;
}

} // namespace

void TestSmtpDataEnd::sameEndHoweverCut_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<qsizetype>("endsAt");
    QTest::newRow("empty message") << QByteArray(".\r\nMAIL") << qsizetype(3);
    QTest::newRow("after text") << QByteArray("Hi\r\n.\r\nQUIT\r\n") << qsizetype(7);
    QTest::newRow("dot stuffed") << QByteArray("..\r\nx\r\n.\r\n") << qsizetype(10);
    QTest::newRow("CR CR LF is text") << QByteArray("x\r\n.\r\r\n") << qsizetype(-1);
    QTest::newRow("bare LFs are text") << QByteArray("x\n.\n") << qsizetype(-1);
    QTest::newRow("no end yet") << QByteArray("Subject: x\r\n\r\nbody") << qsizetype(-1);
    QTest::newRow("nothing") << QByteArray() << qsizetype(-1);
}

void TestSmtpDataEnd::sameEndHoweverCut()
{
    QFETCH(QByteArray, data);
    QFETCH(qsizetype, endsAt);
    for (qsizetype cut = 0; cut <= data.size(); ++cut)
        QCOMPARE(findCut(data, cut), endsAt);
}

QTEST_GUILESS_MAIN(TestSmtpDataEnd)

#include "tst_smtpdataend.moc"
