// The mails the client writes itself: headers, encoded subjects, the
// quoted-printable body and the challenge page.
#include "MailMessage.h"
#include "ReturnPostage.h"
#include "WebAddresses.h"

#include <QLocale>
#include <QTimeZone>
#include <QRegularExpression>
#include <QTest>

class TestMailMessage : public QObject
{
    Q_OBJECT
private slots:
    void subjectHeader_data();
    void subjectHeader();
    void quotedPrintable_data();
    void quotedPrintable();
    void messageHeadersAndBody();
    void challengePage_data();
    void challengePage();
};

// Decodes a Subject header as a mail reader does.
static QString decodeSubject(const QByteArray &header)
{
    QByteArray value = header.mid(QByteArray("Subject:").size());
    value.replace("\r\n", "");
    QString result;
    static const QRegularExpression word(QStringLiteral(R"(=\?UTF-8\?B\?([A-Za-z0-9+/=]*)\?=)"));
    const QString text = QString::fromLatin1(value).trimmed();
    if (!text.startsWith(QLatin1String("=?")))
        return text;
    QByteArray bytes;
    auto it = word.globalMatch(text);
    while (it.hasNext())
        bytes += QByteArray::fromBase64(it.next().captured(1).toLatin1());
    return QString::fromUtf8(bytes);
}

void TestMailMessage::subjectHeader_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<bool>("encoded");
    QTest::addColumn<QString>("readBack");
    QTest::newRow("ascii") << "[Kestrelvane] Hello there" << false << "[Kestrelvane] Hello there";
    QTest::newRow("line ends and NUL go") << QString::fromLatin1("[Kestrelvane] a\r\nBcc: x@y.example\0z", 35) << false
                                          << "[Kestrelvane] aBcc: x@y.examplez";
    QTest::newRow("umlauts") << "[Kestrelvane] Grüße aus Köln" << true << "[Kestrelvane] Grüße aus Köln";
    QTest::newRow("long non-ascii") << "[Kestrelvane] " + QString(60, QChar(0x4E2D)) << true
                                    << "[Kestrelvane] " + QString(60, QChar(0x4E2D));
}

void TestMailMessage::subjectHeader()
{
    QFETCH(QString, subject);
    QFETCH(bool, encoded);
    QFETCH(QString, readBack);
    const QByteArray header = SubjectHeader(subject);
    QVERIFY(header.startsWith("Subject: "));
    QCOMPARE(header.contains("=?UTF-8?B?"), encoded);
    QVERIFY(!header.contains('\0'));
    for (const QByteArray &line : header.split('\n')) {
        QVERIFY2(line.size() <= 78, line.constData());
        QVERIFY(!line.contains('\r') || line.endsWith('\r'));
    }
    QCOMPARE(decodeSubject(header), readBack);
}

void TestMailMessage::quotedPrintable_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("plain lines") << QByteArray("one\ntwo\r\nthree") << QByteArray("one\r\ntwo\r\nthree\r\n");
    QTest::newRow("equals and utf-8") << QByteArray("a=b \xc3\xa4") << QByteArray("a=3Db =C3=A4\r\n");
    QTest::newRow("trailing blank") << QByteArray("end \n") << QByteArray("end=20\r\n");
    QTest::newRow("leading dot") << QByteArray(".\nx") << QByteArray("=2E\r\nx\r\n");
    QTest::newRow("soft break") << QByteArray(80, 'x')
                                << QByteArray(75, 'x') + "=\r\n" + QByteArray(5, 'x') + "\r\n";
}

void TestMailMessage::quotedPrintable()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);
    QCOMPARE(QuotedPrintable(input), output);
}

void TestMailMessage::messageHeadersAndBody()
{
    rMailMessage message;
    message.From = "me@home.example";
    message.To = "you@there.example\r\nBcc: evil@x.example";
    message.Subject = QStringLiteral("[Kestrelvane] Hi");
    message.Body = QStringLiteral("<P>Hello</P>\n.\nbye");
    message.Html = true;
    message.Date = QDateTime(QDate(2026, 12, 12), QTime(18, 30, 5), Qt::OffsetFromUTC, 3600);
    const QByteArray text = BuildMailMessage(message);
    const qsizetype split = text.indexOf("\r\n\r\n");
    QVERIFY(split > 0);
    const QByteArrayList headers = text.left(split).split('\n');
    QCOMPARE(headers.at(0), "From: <me@home.example>\r");
    // A line end in an address cannot start a header of its own.
    QCOMPARE(headers.at(1), "To: <you@there.exampleBcc: evil@x.example>\r");
    QCOMPARE(headers.at(2), "Subject: [Kestrelvane] Hi\r");
    QCOMPARE(headers.at(3), "Date: Sat, 12 Dec 2026 18:30:05 +0100\r");
    QVERIFY(headers.at(4).startsWith("Message-ID: <") && headers.at(4).endsWith("@home.example>\r"));
    QVERIFY(text.contains("\r\nContent-Type: text/html; charset=UTF-8\r\n"));
    QVERIFY(text.contains("\r\nContent-Transfer-Encoding: quoted-printable\r\n"));
    QCOMPARE(text.mid(split + 4), QByteArray("<P>Hello</P>\r\n=2E\r\nbye\r\n"));
    // Every line ends in CR LF.
    QCOMPARE(text.count('\n'), text.count("\r\n"));
    message.Html = false;
    QVERIFY(BuildMailMessage(message).contains("Content-Type: text/plain; charset=UTF-8\r\n"));
}

void TestMailMessage::challengePage_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("escapedSubject");
    QTest::addColumn<QString>("escapedSender");
    QTest::newRow("plain") << "Lunch?" << "bob@there.example" << "Lunch?" << "bob@there.example";
    QTest::newRow("markup") << "<script>alert(1)</script> & more" << "x\"><b>@y.example"
                            << "&lt;script&gt;alert(1)&lt;/script&gt; &amp; more" << "x&quot;&gt;&lt;b&gt;@y.example";
    QTest::newRow("query in address") << "Hi" << "a&recipient=evil@y.example" << "Hi"
                                      << "a&amp;recipient=evil@y.example";
}

void TestMailMessage::challengePage()
{
    QFETCH(QString, subject);
    QFETCH(QString, sender);
    QFETCH(QString, escapedSubject);
    QFETCH(QString, escapedSender);
    const QDate day(2026, 12, 12);
    const QString page = TReturnPostage::BuildChallengeHtml(subject, sender, "me@home.example", 7, day);
    QVERIFY(page.startsWith("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\">"));
    QVERIFY(page.contains("<TITLE> Kestrelvane Challenge Response </TITLE>"));
    const QString list = "<UL><LI>To:            me@home.example</LI><LI>From:          " + escapedSender
        + "</LI><LI>Date Received: " + QLocale::system().toString(day, QLocale::ShortFormat)
        + "</LI><LI>Subject:       " + escapedSubject + "</LI></UL>";
    QVERIFY2(page.contains(list), qPrintable(page));
    const QString link = "<P><NOBR><A href=\"" + WebAddresses::challengeLink("me@home.example", sender)
        + "\"> click here to validate the email</A></P></NOBR>";
    QVERIFY(page.contains(link));
    QVERIFY(page.contains("The message referenced above will be saved for 7 days pending verification."));
    QVERIFY(page.trimmed().endsWith("</HTML>"));
    // Nothing of the held mail reaches the page unescaped.
    QVERIFY(!page.contains("<script>"));
    QVERIFY(!page.contains("<b>@"));
}

QTEST_GUILESS_MAIN(TestMailMessage)
#include "tst_mailmessage.moc"
