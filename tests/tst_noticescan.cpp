// The notice scan of outgoing mail over fixture messages. In a fixture,
// "{P}" marks where the plain notice must go and "{H}" where the HTML notice
// must go; the message sent is the fixture without the marks, with CR LF
// line ends. Every case is fed whole, cut in two at every byte, byte by
// byte and in pseudo-random blocks: the result must never change.
#include "NoticeScanner.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

QByteArray crlf(QByteArray text)
{
    return text.replace("\n", "\r\n");
}

QByteArray sent(const QByteArray &fixture)
{
    QByteArray text = crlf(fixture);
    return text.replace("{P}", "").replace("{H}", "");
}

QByteArray expected(const QByteArray &fixture)
{
    QByteArray text = crlf(fixture);
    return text.replace("{P}", NoticePlain()).replace("{H}", NoticeHtml());
}

// Feeds the blocks cut at the given positions; the output and what was
// consumed, all of it unless the data ended early.
QByteArray scanCut(const QByteArray &data, const QList<qsizetype> &cuts, qsizetype *consumedTotal = nullptr)
{
    TNoticeScanner scanner;
    QByteArray out;
    qsizetype from = 0;
    qsizetype total = 0;
    QList<qsizetype> ends = cuts;
    ends.append(data.size());
    for (const qsizetype end : ends) {
        qsizetype consumed = 0;
        out += scanner.Feed(QByteArrayView(data).sliced(from, end - from), &consumed);
        total += consumed;
        if (consumed < end - from)
            break;
        from = end;
    }
    out += scanner.TakeHeld();
    if (consumedTotal)
        *consumedTotal = total;
    return out;
}

} // namespace

class TestNoticeScan : public QObject
{
    Q_OBJECT
private slots:
    void noticeTexts();
    void scan_data();
    void scan();
    void contentTypeReading_data();
    void contentTypeReading();
    void dataEndsAtTheDotLine();
    void onlyCrLfDotCrLfEnds_data();
    void onlyCrLfDotCrLfEnds();
    void unfinishedLineWaitsForItsEnd();
    void overlongLineIsPassedUnexamined();

private:
    // The fixture whole, cut at every byte, byte by byte and in random blocks.
    void checkFixture(const QByteArray &fixture);
};

void TestNoticeScan::noticeTexts()
{
    const QByteArrayList plain = NoticePlain().split('\n');
    QCOMPARE(plain.size(), 6); // five lines, each with CR LF
    QCOMPARE(plain.at(0), QByteArray(71, '=') + '\r');
    QCOMPARE(plain.at(1), QByteArray("I Kestrelvane(tm). You should too. - NO SPAM - GUARANTEED\r"));
    QVERIFY(plain.at(2).contains("http://"));
    QCOMPARE(plain.at(3), plain.at(0));
    QCOMPARE(plain.at(4), QByteArray("\r"));
    QVERIFY(NoticeHtml().startsWith("\r\n<BR><HR>\r\nI Kestrelvane(tm)."));
    QVERIFY(NoticeHtml().endsWith("<BR>\r\n<HR><BR>\r\n"));
}

void TestNoticeScan::scan_data()
{
    QTest::addColumn<QByteArray>("fixture");
    const QByteArray head = "From: me@example.org\nTo: you@example.com\nSubject: Hello\n";

    QTest::newRow("single plain part, dot-stuffed line kept")
        << head + "Content-Type: text/plain; charset=us-ascii\n\nHello.\n..a line that began with a dot\n{P}.\n";
    QTest::newRow("plain part in capitals, 8BIT")
        << head + "CONTENT-TYPE: TEXT/PLAIN\nContent-Transfer-Encoding: 8BIT\n\nGr\xc3\xbc\xc3\x9f" "e\n{P}.\n";
    QTest::newRow("HTML part with a body")
        << head + "Content-Type: text/html; charset=utf-8\n\n<html>\n<BODY bgcolor=white>\n<p>Hi</p>\n"
                  "{H}</body>\n</html>\n.\n";
    QTest::newRow("HTML part on one line")
        << head + "Content-Type: text/html\n\n<html><body><p>Hi</p>{H}</BODY></HTML>\n.\n";
    QTest::newRow("HTML part without a body line")
        << head + "Content-Type: text/html\n\n<html>\n<p>Hi</p>{H}</html>\n.\n";
    QTest::newRow("alternative: both versions")
        << head + "Content-Type: multipart/alternative; boundary=\"b1\"\n\nThis is a multi-part message.\n"
                  "--b1\nContent-Type: text/plain; charset=utf-8\n\nHello.\n{P}--b1\n"
                  "Content-Type: text/html\n\n<html><body>Hello.{H}</body></html>\n--b1--\n.\n";
    QTest::newRow("mixed with attachments: the first text part only")
        << head + "Content-Type: multipart/mixed; boundary=mix\n\n--mix\nContent-Type: text/plain\n\nSee attached.\n"
                  "{P}--mix\nContent-Type: application/pdf; name=a.pdf\nContent-Transfer-Encoding: base64\n"
                  "Content-Disposition: attachment; filename=a.pdf\n\nJVBERi0xLjQK\n--mix\n"
                  "Content-Type: text/plain\n\nA second text part.\n--mix--\n.\n";
    QTest::newRow("mixed around alternative, related HTML")
        << head + "Content-Type: multipart/mixed; boundary=\"outer\"\n\n--outer\n"
                  "Content-Type: multipart/alternative; boundary=\"inner\"\n\n--inner\nContent-Type: text/plain\n\n"
                  "Text.\n{P}--inner\nContent-Type: multipart/related; boundary=rel\n\n--rel\n"
                  "Content-Type: text/html\n\n<html><body><img src=cid:1>{H}</body></html>\n--rel\n"
                  "Content-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--rel--\n"
                  "--inner--\n--outer\nContent-Type: text/plain\nContent-Disposition: attachment\n\nnotes\n"
                  "--outer--\n.\n";
    QTest::newRow("boundary parameter on the next line")
        << head + "Content-Type: multipart/alternative;\n\tboundary=\"next-line\"\n\n--next-line\n"
                  "Content-Type: text/plain\n\nHi.\n{P}--next-line\nContent-Type: text/html\n\n"
                  "<body>Hi.{H}</body>\n--next-line--\n.\n";
    QTest::newRow("boundary line with trailing blanks")
        << head + "Content-Type: multipart/mixed; boundary=pad\n\n--pad  \nContent-Type: text/plain\n\nHi.\n"
                  "{P}--pad--\t\n.\n";
    QTest::newRow("body lines that only begin like the boundary")
        << head + "Content-Type: multipart/mixed; boundary=\"Apple\"\n\n--Apple\nContent-Type: text/plain\n\n"
                  "A\n--Ap\n--Apple pie\n--Apples\n--APPLE\n{P}--Apple--\n.\n";
    QTest::newRow("quoted-printable and base64 parts get none")
        << head + "Content-Type: multipart/alternative; boundary=q\n\n--q\nContent-Type: text/plain\n"
                  "Content-Transfer-Encoding: quoted-printable\n\nHello=20there\n--q\nContent-Type: text/html\n"
                  "Content-Transfer-Encoding: base64\n\nPGh0bWw+PGJvZHk+SGk8L2JvZHk+PC9odG1sPg==\n--q--\n.\n";
    QTest::newRow("single base64 plain part gets none")
        << head + "Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGVsbG8uCg==\n.\n";
    QTest::newRow("quoted-printable plain, 7bit HTML: the HTML only")
        << head + "Content-Type: multipart/alternative; boundary=qh\n\n--qh\nContent-Type: text/plain\n"
                  "Content-Transfer-Encoding: quoted-printable\n\nHi=21\n--qh\nContent-Type: text/html\n"
                  "Content-Transfer-Encoding: 7bit\n\n<body>Hi!{H}</body>\n--qh--\n.\n";
    QTest::newRow("signed mail gets none")
        << head + "Content-Type: multipart/signed; micalg=pgp-sha256;\n protocol=\"application/pgp-signature\"; "
                  "boundary=\"sig\"\n\n--sig\nContent-Type: text/plain\n\nSigned text.\n--sig\n"
                  "Content-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n--sig--\n.\n";
    QTest::newRow("encrypted mail gets none")
        << head + "Content-Type: multipart/encrypted; boundary=enc; protocol=\"application/pgp-encrypted\"\n\n"
                  "--enc\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n--enc\n"
                  "Content-Type: text/plain\n\n-----BEGIN PGP MESSAGE-----\n--enc--\n.\n";
    QTest::newRow("no Content-Type gets none") << head + "\nHello.\n.\n";
    QTest::newRow("text attachment first: the body text after it")
        << head + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain; name=a.txt\n"
                  "Content-Disposition: attachment; filename=a.txt\n\nfile text\n--m\nContent-Type: text/plain\n\n"
                  "Body.\n{P}--m--\n.\n";
    QTest::newRow("attached message is left whole")
        << head + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: message/rfc822\n\n"
                  "Subject: inner\nContent-Type: text/plain\n\nInner text.\n--m\nContent-Type: text/plain\n\n"
                  "Outer text.\n{P}--m--\n.\n";
    QTest::newRow("multipart without its boundary gets none")
        << head + "Content-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\nHi.\n--x--\n.\n";
    QTest::newRow("text part cut off by the end of the data gets none")
        << head + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nNo end.\n.\n";
}

void TestNoticeScan::scan()
{
    QFETCH(QByteArray, fixture);
    checkFixture(fixture);
}

// Comments may stand wherever blanks may in these headers; and of two
// Content-Type headers, either one saying signed or encrypted keeps the
// notice out, since readers differ on which one counts.
void TestNoticeScan::contentTypeReading_data()
{
    QTest::addColumn<QByteArray>("fixture");
    const QByteArray head = "From: me@example.org\nSubject: Hello\n";
    const QByteArray signedBody = "--sig\nContent-Type: text/plain\n\nSigned text.\n--sig\n"
                                  "Content-Type: application/pgp-signature\n\n-----BEGIN PGP SIGNATURE-----\n"
                                  "--sig--\n.\n";
    QTest::newRow("signed, a comment after the type")
        << head + "Content-Type: multipart/signed (pgp); micalg=pgp-sha256;\n protocol=\"application/pgp-signature\"; "
                  "boundary=\"sig\"\n\n" + signedBody;
    QTest::newRow("signed, comments around the slash")
        << head + "Content-Type: multipart (outer) / (pgp) signed; boundary=sig\n\n" + signedBody;
    QTest::newRow("encrypted, nested comment") << head + "Content-Type: multipart/encrypted ((a) b); boundary=sig\n\n"
                                                     + signedBody;
    QTest::newRow("two Content-Type, the first signed")
        << head + "Content-Type: multipart/signed; boundary=sig\nContent-Type: multipart/mixed; boundary=sig\n\n"
                  + signedBody;
    QTest::newRow("two Content-Type, the second signed")
        << head + "Content-Type: multipart/mixed; boundary=sig\nContent-Type: multipart/signed; boundary=sig\n\n"
                  + signedBody;
    QTest::newRow("two Content-Type, both plain text")
        << head + "Content-Type: text/plain\nContent-Type: text/plain\n\nHello.\n.\n";
    QTest::newRow("two Content-Type in an inner part")
        << head + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: multipart/signed; boundary=sig\n"
                  "Content-Type: text/plain\n\n" + signedBody.chopped(2) + "--m--\n.\n";
    QTest::newRow("plain text, a comment after the type")
        << head + "Content-Type: text/plain (body text); charset=us-ascii\n\nHello.\n{P}.\n";
    QTest::newRow("7bit with a comment") << head + "Content-Type: text/plain\n"
                                                   "Content-Transfer-Encoding: 7bit (plain ASCII)\n\nHello.\n{P}.\n";
    QTest::newRow("boundary with a comment after it, parentheses in quotes")
        << head + "Content-Type: multipart/alternative; boundary=\"a(b)c\" (parts)\n\n--a(b)c\n"
                  "Content-Type: text/plain\n\nHi.\n{P}--a(b)c\nContent-Type: text/html\n\n<body>Hi.{H}</body>\n"
                  "--a(b)c--\n.\n";
}

void TestNoticeScan::contentTypeReading()
{
    QFETCH(QByteArray, fixture);
    checkFixture(fixture);
}

void TestNoticeScan::checkFixture(const QByteArray &fixture)
{
    const QByteArray data = sent(fixture);
    const QByteArray want = expected(fixture);

    qsizetype consumed = 0;
    QCOMPARE(scanCut(data, {}, &consumed), want);
    QCOMPARE(consumed, data.size());
    for (qsizetype cut = 1; cut < data.size(); ++cut) {
        const QByteArray got = scanCut(data, {cut});
        if (got != want)
            QFAIL(qPrintable(QStringLiteral("differs when cut at %1").arg(cut)));
    }
    QList<qsizetype> everyByte;
    for (qsizetype i = 1; i < data.size(); ++i)
        everyByte.append(i);
    QCOMPARE(scanCut(data, everyByte), want);
    QRandomGenerator random(42);
    for (int round = 0; round < 20; ++round) {
        QList<qsizetype> cuts;
        for (qsizetype at = random.bounded(1, 40); at < data.size(); at += random.bounded(1, 40))
            cuts.append(at);
        QCOMPARE(scanCut(data, cuts), want);
    }
}

// What follows the line "." is the mail program's next command, not data.
void TestNoticeScan::dataEndsAtTheDotLine()
{
    const QByteArray data = "Content-Type: text/plain\r\n\r\nHi.\r\n.\r\nQUIT\r\n";
    for (qsizetype cut = 1; cut < data.size(); ++cut) {
        TNoticeScanner scanner;
        qsizetype first = 0;
        qsizetype second = 0;
        QByteArray out = scanner.Feed(QByteArrayView(data).first(cut), &first);
        if (first == cut)
            out += scanner.Feed(QByteArrayView(data).sliced(cut), &second);
        QVERIFY(scanner.Finished());
        QCOMPARE(first + second, data.indexOf("QUIT"));
        QCOMPARE(out, "Content-Type: text/plain\r\n\r\nHi.\r\n" + NoticePlain() + ".\r\n");
        QCOMPARE(scanner.NoticesInserted(), 1);
        QCOMPARE(scanner.Feed("MAIL FROM:<a@b>\r\n", &second), QByteArray());
        QCOMPARE(second, 0);
    }
}

// Only CR LF "." CR LF ends the data, as the server reads it: the lines
// after any other dot are message text, scanned and passed on.
void TestNoticeScan::onlyCrLfDotCrLfEnds_data()
{
    QTest::addColumn<QByteArray>("dot");
    QTest::newRow(". CR CR LF") << QByteArray("\r\n.\r\r\n");
    QTest::newRow("bare LFs") << QByteArray("\n.\n");
    QTest::newRow("CR LF . LF") << QByteArray("\r\n.\n");
    QTest::newRow("LF . CR LF") << QByteArray("\n.\r\n");
    QTest::newRow("CR . CR LF") << QByteArray("\r.\r\n");
    QTest::newRow("dot-stuffed") << QByteArray("\r\n..\r\n");
}

void TestNoticeScan::onlyCrLfDotCrLfEnds()
{
    QFETCH(QByteArray, dot);
    const QByteArray head = "Content-Type: text/plain\r\n\r\nHi." + dot + "MAIL FROM:<a@b>\r\n";
    const QByteArray data = head + ".\r\n";
    for (qsizetype cut = 1; cut < data.size(); ++cut) {
        qsizetype consumed = 0;
        QCOMPARE(scanCut(data, {cut}, &consumed), head + NoticePlain() + ".\r\n");
        QCOMPARE(consumed, data.size());
    }
}

void TestNoticeScan::unfinishedLineWaitsForItsEnd()
{
    TNoticeScanner scanner;
    QCOMPARE(scanner.Feed("Subject: x\r\nContent-Ty"), QByteArray("Subject: x\r\n"));
    QVERIFY(!scanner.Finished());
    QCOMPARE(scanner.TakeHeld(), QByteArray("Content-Ty"));
}

// A line too long to hold is never examined, wherever the blocks are cut:
// its "</body>" is not seen.
void TestNoticeScan::overlongLineIsPassedUnexamined()
{
    const QByteArray longLine = "<p>" + QByteArray(TNoticeScanner::MaxLineLength, 'x') + "</p></body></html>\r\n";
    const QByteArray data = "Content-Type: text/html\r\n\r\n<html><body>\r\n" + longLine + ".\r\n";
    for (const qsizetype step : {data.size(), qsizetype(1000), qsizetype(4096), qsizetype(50000)}) {
        QList<qsizetype> cuts;
        for (qsizetype at = step; at < data.size(); at += step)
            cuts.append(at);
        QCOMPARE(scanCut(data, cuts), data);
    }
}

QTEST_GUILESS_MAIN(TestNoticeScan)
#include "tst_noticescan.moc"
