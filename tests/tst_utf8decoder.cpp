// Subjects of held mail as the user reads them: one UTF-8 encoded word
// decoded, everything else shown as it is.
#include "UTF8Decoder.h"

#include <QTest>

class TestUTF8Decoder : public QObject
{
    Q_OBJECT
private slots:
    void decodesOneUtf8Word_data();
    void decodesOneUtf8Word();
    void unevenBase64IsReported_data();
    void unevenBase64IsReported();
    void quotedText_data();
    void quotedText();
    void plainHeaderText_data();
    void plainHeaderText();
};

void TestUTF8Decoder::decodesOneUtf8Word_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");

    QTest::newRow("base64") << QByteArray("=?utf-8?B?SGVsbG8=?=") << QStringLiteral("Hello");
    QTest::newRow("base64, lower-case b") << QByteArray("=?utf-8?b?SGVsbG8=?=") << QStringLiteral("Hello");
    QTest::newRow("Q with umlauts and underscore")
        << QByteArray("=?utf-8?Q?Gr=C3=BC=C3=9Fe_aus?=") << QString::fromUtf8("Grüße aus");
    QTest::newRow("Q, lower-case q") << QByteArray("=?utf-8?q?a=3Db?=") << QStringLiteral("a=b");
    // Charset names and the encoding letter are read without regard to case;
    // nearly all mail writes "UTF-8".
    QTest::newRow("capital charset") << QByteArray("=?UTF-8?B?R3LDvMOfZSBhdXMgV2llbg==?=")
                                     << QString::fromUtf8("Grüße aus Wien");
    QTest::newRow("capital charset, Q") << QByteArray("=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=") << QString::fromUtf8("Grüße");
    QTest::newRow("mixed-case charset") << QByteArray("=?Utf-8?q?caf=C3=A9?=") << QString::fromUtf8("café");
    QTest::newRow("charset with a language") << QByteArray("=?UTF-8*de?B?SGVsbG8=?=") << QStringLiteral("Hello");
    QTest::newRow("other charset") << QByteArray("=?iso-8859-1?Q?Hello?=") << QStringLiteral("=?iso-8859-1?Q?Hello?=");
    QTest::newRow("other charset, capitals") << QByteArray("=?ISO-8859-1?Q?Hello?=")
                                             << QStringLiteral("=?ISO-8859-1?Q?Hello?=");
    QTest::newRow("charset only beginning with utf-8") << QByteArray("=?utf-8x?Q?Hello?=")
                                                       << QStringLiteral("=?utf-8x?Q?Hello?=");
    QTest::newRow("12 characters are too short") << QByteArray("=?utf-8?Q?\?=") << QStringLiteral("=?utf-8?Q?\?=");
    QTest::newRow("13 characters") << QByteArray("=?utf-8?Q?a?=") << QStringLiteral("a");
    QTest::newRow("text before the word") << QByteArray("Re: =?utf-8?B?SGVsbG8=?=")
                                          << QStringLiteral("Re: =?utf-8?B?SGVsbG8=?=");
    QTest::newRow("no closing ?=") << QByteArray("=?utf-8?B?SGVsbG8=?") << QStringLiteral("=?utf-8?B?SGVsbG8=?");
    QTest::newRow("only the first of several words")
        << QByteArray("=?utf-8?B?SGVsbG8=?= =?utf-8?B?V29ybGQ=?=") << QStringLiteral("Hello");
    QTest::newRow("percent") << QByteArray("=?utf-8?Q?50=25_off?=") << QStringLiteral("50% off");
    QTest::newRow("not hex after =") << QByteArray("=?utf-8?Q?a=ZZb?=") << QStringLiteral("a=ZZb");
    QTest::newRow("= at the end") << QByteArray("=?utf-8?Q?abc=?=") << QStringLiteral("abc=");
    QTest::newRow("= next to last") << QByteArray("=?utf-8?Q?abc=4?=") << QStringLiteral("abc=4");
    QTest::newRow("a blank stops the Q decoding") << QByteArray("=?utf-8?Q?a_b c?=") << QStringLiteral("a b c");
    QTest::newRow("blank after an escape") << QByteArray("=?utf-8?Q?a=3D_b c=3D_d?=")
                                           << QStringLiteral("a=3D b c=3D_d");
    QTest::newRow("empty encoding") << QByteArray("=?utf-8??abc?=") << QStringLiteral("=?utf-8??abc?=");
    QTest::newRow("unknown encoding") << QByteArray("=?utf-8?X?abc?=") << QStringLiteral("=?utf-8?X?abc?=");
    QTest::newRow("empty encoded text") << QByteArray("=?utf-8?Q??x?=") << QString();
    // Four-byte sequences (emoji) are characters like any other.
    QTest::newRow("emoji, base64") << QByteArray("=?utf-8?B?8J+YgCBzbWlsZQ==?=")
                                   << QString::fromUtf8("\xF0\x9F\x98\x80 smile");
    QTest::newRow("emoji, Q") << QByteArray("=?utf-8?Q?=F0=9F=8E=89_Party?=")
                              << QString::fromUtf8("\xF0\x9F\x8E\x89 Party");
    QTest::newRow("three-byte sequence") << QByteArray("=?utf-8?Q?=E2=82=AC_5?=") << QString::fromUtf8("€ 5");
    // A byte that is not UTF-8 becomes U+FFFD; the rest of the subject stays.
    QTest::newRow("one invalid byte") << QByteArray("=?utf-8?Q?Caf=E9_au_lait?=")
                                      << (QStringLiteral("Caf") + QChar(0xFFFD) + QStringLiteral(" au lait"));
    QTest::newRow("cut-off sequence at the end") << QByteArray("=?utf-8?Q?ok=F0=9F?=")
                                                 << (QStringLiteral("ok") + QChar(0xFFFD) + QChar(0xFFFD));
    QTest::newRow("invalid byte, base64") << QByteArray("=?utf-8?B?/2Fi?=")
                                          << (QString(QChar(0xFFFD)) + QStringLiteral("ab"));
    QTest::newRow("characters outside base64 are skipped") << QByteArray("=?utf-8?B?SGVs*bG8?=")
                                                           << QStringLiteral("Hello");
}

void TestUTF8Decoder::decodesOneUtf8Word()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    QCOMPARE(TUTF8Decoder::DecodeHeaderWord(text), shown);
}

void TestUTF8Decoder::unevenBase64IsReported_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("7 characters") << QByteArray("=?utf-8?B?SGVsbG8?=");
    QTest::newRow("1 character") << QByteArray("=?utf-8?B?x?=");
    QTest::newRow("lower-case b") << QByteArray("=?utf-8?b?SGVsbG8=x?=");
}

void TestUTF8Decoder::unevenBase64IsReported()
{
    QFETCH(QByteArray, text);
    try {
        TUTF8Decoder::DecodeHeaderWord(text);
        QFAIL("no error");
    } catch (const EDecodeError &e) {
        QCOMPARE(e.message(), QStringLiteral("Uneven size in DecodeToStream."));
    }
}

void TestUTF8Decoder::quotedText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("decoded");
    QTest::newRow("empty") << QByteArray() << QByteArray();
    QTest::newRow("hex either case") << QByteArray("=c3=A9") << QByteArray("\xc3\xa9");
    QTest::newRow("vertical tab stops") << QByteArray("x_y\vz_=41") << QByteArray("x y\vz_=41");
    QTest::newRow("lone =") << QByteArray("=") << QByteArray("=");
}

void TestUTF8Decoder::quotedText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, decoded);
    QCOMPARE(TUTF8Decoder::DecodeQuotedText(text), decoded);
}

void TestUTF8Decoder::plainHeaderText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ASCII") << QByteArray("Hello") << QStringLiteral("Hello");
    QTest::newRow("raw UTF-8") << QByteArray("Gr\xc3\xbc\xc3\x9f\x65") << QString::fromUtf8("Grüße");
    QTest::newRow("8-bit code page") << QByteArray("Caf\xe9 \x80") << QString::fromUtf8("Café €");
}

void TestUTF8Decoder::plainHeaderText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, shown);
    QCOMPARE(TUTF8Decoder::DecodeHeaderWord(text), shown);
}

QTEST_GUILESS_MAIN(TestUTF8Decoder)
#include "tst_utf8decoder.moc"
