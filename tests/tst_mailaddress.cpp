// The address of a From or Reply-To header as mail programs read it.
#include "MailAddress.h"

#include <QTest>

class TestMailAddress : public QObject
{
    Q_OBJECT
private slots:
    void headerAddress_data();
    void headerAddress();
};

void TestMailAddress::headerAddress_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("address");

    QTest::newRow("bare address") << QByteArray("ann@example.org") << QByteArray("ann@example.org");
    QTest::newRow("name and angle brackets") << QByteArray("Ann Example <ann@example.org>")
                                             << QByteArray("ann@example.org");
    QTest::newRow("'<' in a quoted name") << QByteArray("\"<b>Bold</b> & co\" <evil4@x.example>")
                                          << QByteArray("evil4@x.example");
    QTest::newRow("'>' and ',' in a quoted name") << QByteArray("\"Smith, John >>\" <john@x.example>")
                                                  << QByteArray("john@x.example");
    QTest::newRow("escaped quote in a quoted name") << QByteArray("\"Say \\\"<hi>\\\"\" <say@x.example>")
                                                    << QByteArray("say@x.example");
    QTest::newRow("comment after a bare address") << QByteArray("evil@x.example (Evil <spam@y.example>)")
                                                  << QByteArray("evil@x.example");
    QTest::newRow("nested comment before the brackets")
        << QByteArray("Ann (work (old <a@old.example>)) <ann@example.org>") << QByteArray("ann@example.org");
    QTest::newRow("comment and blanks inside the brackets") << QByteArray("Ann < ann@example.org (work) >")
                                                            << QByteArray("ann@example.org");
    QTest::newRow("quoted local part") << QByteArray("<\"ann smith\"@example.org>")
                                       << QByteArray("\"ann smith\"@example.org");
    QTest::newRow("first of several mailboxes") << QByteArray("a@example.org, Bee <b@example.org>")
                                                << QByteArray("a@example.org");
    QTest::newRow("group name passed over") << QByteArray("Team: Ann <ann@example.org>, b@example.org;")
                                            << QByteArray("ann@example.org");
    QTest::newRow("empty group") << QByteArray("undisclosed-recipients:;") << QByteArray();
    QTest::newRow("source route") << QByteArray("<@relay.example:ann@example.org>") << QByteArray("ann@example.org");
    QTest::newRow("encoded name") << QByteArray("=?utf-8?Q?M=C3=BCller?= <m@example.org>")
                                  << QByteArray("m@example.org");
    QTest::newRow("folded") << QByteArray("Ann Example\r\n\t<ann@example.org>") << QByteArray("ann@example.org");
    QTest::newRow("no closing bracket") << QByteArray("Ann <ann@example.org") << QByteArray("ann@example.org");
    // A quote that never closes is an ordinary character.
    QTest::newRow("unclosed quote") << QByteArray("\"Ann <ann@example.org>") << QByteArray("ann@example.org");
    QTest::newRow("unclosed comment") << QByteArray("ann@example.org (Ann") << QByteArray("ann@example.org");
    QTest::newRow("empty brackets") << QByteArray("Nobody <>") << QByteArray();
    QTest::newRow("name only") << QByteArray("Ann Example") << QByteArray("Ann");
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestMailAddress::headerAddress()
{
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, address);
    QCOMPARE(HeaderAddress(value), address);
}

QTEST_GUILESS_MAIN(TestMailAddress)
#include "tst_mailaddress.moc"
