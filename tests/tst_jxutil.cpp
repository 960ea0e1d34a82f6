/*
 * Table-driven tests for JXUtil's free text and number helpers: cleaning number text and
 * converting it, decimal rounding, cutting tokens, small string edits, comparing leading text,
 * splitting lines, trimming path levels, telling numeric addresses, password scrambling and the
 * version string. Most helpers come in QByteArray and QString forms, and a test feeds the same
 * Latin-1 row to both and expects the same answer. Each _data slot defines named rows, and QTest
 * runs the matching slot once per row, which reads the row with QFETCH.
 */
#include "JXUtil.h"

#include <QTest>
#include <QTimer>

#include <limits>

class TestJXUtil : public QObject
{
    Q_OBJECT
private slots:
    void cleanNumberText_data();
    void cleanNumberText();
    void cleanNumberTextString();
    void cleanStrToInt_data();
    void cleanStrToInt();
    void cleanStrToFloat_data();
    void cleanStrToFloat();
    void cleanNumbersIgnoreLocale();
    void roundToDecimals_data();
    void roundToDecimals();
    void cutToken_data();
    void cutToken();
    void cutTokenTakesListApart();
    void textHelpers();
    void compareLeading_data();
    void compareLeading();
    void splitLines_data();
    void splitLines();
    void stripPathLevels_data();
    void stripPathLevels();
    void isNumericAddress_data();
    void isNumericAddress();
    void scrambleRoundTripsEveryByte();
    void versionString();
};

// The rows spell out the cleaning rules. An empty text or a lone "-" becomes "0", and a leading
// point gets a "0" in front unless a minus precedes it. Only a leading minus and the first point
// are kept, every other non-digit is dropped, and a zero byte ends the text.
void TestJXUtil::cleanNumberText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("clean");
    QTest::newRow("empty") << QByteArray() << QByteArray("0");
    QTest::newRow("minus only") << QByteArray("-") << QByteArray("0");
    QTest::newRow("point only") << QByteArray(".") << QByteArray("0.");
    QTest::newRow("minus point") << QByteArray("-.") << QByteArray("-.");
    QTest::newRow("minus point five") << QByteArray("-.5") << QByteArray("-.5");
    QTest::newRow("point five") << QByteArray(".5") << QByteArray("0.5");
    QTest::newRow("double minus") << QByteArray("--5") << QByteArray("-5");
    QTest::newRow("trailing minus") << QByteArray("5-") << QByteArray("5");
    QTest::newRow("inner minus") << QByteArray("1-2") << QByteArray("12");
    QTest::newRow("blanks") << QByteArray(" -7 ") << QByteArray("-7");
    // The second point drops, so 1.2.3 becomes 1.23.
    QTest::newRow("two points") << QByteArray("1.2.3") << QByteArray("1.23");
    QTest::newRow("letters") << QByteArray("abc12.3.4x") << QByteArray("12.34");
    // The literal is split so that \0 is not read together with the following 3 as one octal
    // escape; the length 5 keeps the zero byte and the 34 after it.
    QTest::newRow("code 0 ends") << QByteArray("12\0" "34", 5) << QByteArray("12");
    // The letters drop, leaving ".5."; the second point drops and a 0 goes in front, giving "0.5".
    QTest::newRow("host name") << QByteArray("mail.host5.net") << QByteArray("0.5");
}

void TestJXUtil::cleanNumberText()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, clean);
    QCOMPARE(CleanNumberText(text), clean);
    // The QString form must agree on each row.
    QCOMPARE(CleanNumberText(QString::fromLatin1(text)), QString::fromLatin1(clean));
}

// The euro sign, the blank and the no-break space all drop, joining 1 and 2.5 into 12.5.
void TestJXUtil::cleanNumberTextString()
{
    // Characters outside Latin-1 are dropped like any other non-digit.
    QCOMPARE(CleanNumberText(QStringLiteral("\u20ac 1\u00a02.5")), QStringLiteral("12.5"));
}

// The text is cleaned first, so letters and blanks around -42 or 25 do not matter, and an empty
// text gives 0. Rows marked raises must throw kv::EConvertError: values beyond the int range and
// text with a point.
void TestJXUtil::cleanStrToInt_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("raises");
    QTest::addColumn<int>("value");
    QTest::newRow("letters around") << QByteArray("x-42y") << false << -42;
    QTest::newRow("blanks") << QByteArray(" 25 ") << false << 25;
    QTest::newRow("empty") << QByteArray() << false << 0;
    QTest::newRow("max") << QByteArray("2147483647") << false << 2147483647;
    // 2147483648 does not fit an int literal, so the minimum is spelled as a long long and
    // converted.
    QTest::newRow("min") << QByteArray("-2147483648") << false << int(-2147483648LL);
    QTest::newRow("above max") << QByteArray("2147483648") << true << 0;
    QTest::newRow("eleven nines") << QByteArray("99999999999") << true << 0;
    QTest::newRow("point") << QByteArray("12.5") << true << 0;
}

void TestJXUtil::cleanStrToInt()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, raises);
    QFETCH(int, value);
    if (raises) {
        try {
            CleanStrToInt(text);
            QFAIL("no conversion error");
        } catch (const kv::EConvertError &e) {
            // The error message must quote the cleaned text, e.g. 99999999999 or 12.5; QVERIFY2
            // prints the message if it does not.
            QVERIFY2(e.message().contains(QString::fromLatin1(CleanNumberText(text))), qPrintable(e.message()));
        }
    } else {
        QCOMPARE(CleanStrToInt(text), value);
        // The QString form is checked only on rows that convert.
        QCOMPARE(CleanStrToInt(QString::fromLatin1(text)), value);
    }
}

// Cleaning comes first here too: "-." and "0." read as 0, the host name reads as 0.5 from its
// cleaned "0.5", and eleven nines fit a double exactly.
void TestJXUtil::cleanStrToFloat_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<double>("value");
    QTest::newRow("plain") << QByteArray("1.75") << 1.75;
    QTest::newRow("minus point") << QByteArray("-.") << 0.0;
    QTest::newRow("zero point") << QByteArray("0.") << 0.0;
    QTest::newRow("minus point five") << QByteArray("-.5") << -0.5;
    QTest::newRow("host") << QByteArray("mail.host5.net") << 0.5;
    QTest::newRow("eleven nines") << QByteArray("99999999999") << 99999999999.0;
}

void TestJXUtil::cleanStrToFloat()
{
    QFETCH(QByteArray, text);
    QFETCH(double, value);
    QCOMPARE(CleanStrToFloat(text), value);
}

// Both Qt's default locale and the C library's LC_NUMERIC are switched to German around the calls
// and restored afterwards. A comma counts as any other non-digit, so "3,25" cleans to "325".
void TestJXUtil::cleanNumbersIgnoreLocale()
{
    // A locale with ',' as its decimal point must not change the result.
    const char *old = setlocale(LC_NUMERIC, nullptr);
    // setlocale returns a pointer to storage that a later setlocale call may overwrite, so the
    // name is copied first; a null result falls back to "C".
    const QByteArray saved = old ? QByteArray(old) : QByteArray("C");
    QLocale::setDefault(QLocale(QLocale::German));
    setlocale(LC_NUMERIC, "de_DE.UTF-8");
    QCOMPARE(CleanStrToFloat(QByteArray("3.25")), 3.25);
    QCOMPARE(CleanStrToFloat(QByteArray("3,25")), 325.0);
    setlocale(LC_NUMERIC, saved.constData());
    QLocale::setDefault(QLocale::c());
}

// Ties round to even at the chosen decimal, e.g. 0.25 to 0.2 with one decimal. 1.005 is stored as
// a double slightly below 1.005, so it rounds down to 1.0. With -3 decimals, 7.6 gives 8.0, the
// same as with zero decimals.
void TestJXUtil::roundToDecimals_data()
{
    QTest::addColumn<int>("decimals");
    QTest::addColumn<double>("value");
    QTest::addColumn<double>("rounded");
    QTest::newRow("tie to even down") << 0 << 2.5 << 2.0;
    QTest::newRow("tie to even up") << 0 << 3.5 << 4.0;
    QTest::newRow("negative tie") << 0 << -2.5 << -2.0;
    QTest::newRow("one decimal tie") << 1 << 0.25 << 0.2;
    QTest::newRow("1.005 lies below") << 2 << 1.005 << 1.0;
    QTest::newRow("two decimals") << 2 << 3.14159 << 3.14;
    QTest::newRow("negative decimals") << -3 << 7.6 << 8.0;
    // Through a 64-bit integer these would overflow.
    QTest::newRow("huge whole") << 0 << 1e300 << 1e300;
    QTest::newRow("huge with decimals") << 5 << 1e20 << 1e20;
    QTest::newRow("huge negative") << 3 << -9.5e18 << -9.5e18;
}

void TestJXUtil::roundToDecimals()
{
    QFETCH(int, decimals);
    QFETCH(double, value);
    QFETCH(double, rounded);
    // QCOMPARE on doubles compares fuzzily, so 3.14 need not match bit for bit.
    QCOMPARE(RoundToDecimals(decimals, value), rounded);
}

// CutToken puts the text before the first separator into the head and leaves only what follows it
// in the source. Without a separator, the head takes everything and the source empties, and a zero
// byte separates as a comma does.
void TestJXUtil::cutToken_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("rest");
    QTest::newRow("first field") << QByteArray("a,b,c") << QByteArray("a") << QByteArray("b,c");
    QTest::newRow("empty head") << QByteArray(",x") << QByteArray() << QByteArray("x");
    QTest::newRow("no separator") << QByteArray("abc") << QByteArray("abc") << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray() << QByteArray();
    // Only the first separator is used up, so one comma remains.
    QTest::newRow("double separator") << QByteArray("a,,") << QByteArray("a") << QByteArray(",");
    QTest::newRow("separator only") << QByteArray(",") << QByteArray() << QByteArray();
    QTest::newRow("code 0 separates") << QByteArray("a\0b,c", 5) << QByteArray("a") << QByteArray("b,c");
}

void TestJXUtil::cutToken()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, rest);
    // The head starts as "junk", so each row proves that it is overwritten, with an empty result
    // too.
    QByteArray src = source, h = "junk";
    CutToken(src, ',', h);
    QCOMPARE(h, head);
    QCOMPARE(src, rest);
    QString s = QString::fromLatin1(source), sh;
    CutToken(s, QLatin1Char(','), sh);
    QCOMPARE(sh, QString::fromLatin1(head));
    QCOMPARE(s, QString::fromLatin1(rest));
}

// Two cuts with different separators take a key and a day number off the front; the rest keeps its
// own ':' and ','.
void TestJXUtil::cutTokenTakesListApart()
{
    QByteArray source = "user@host=39500:Subject: a, b";
    QByteArray key, day;
    CutToken(source, '=', key);
    CutToken(source, ':', day);
    QCOMPARE(key, QByteArray("user@host"));
    QCOMPARE(day, QByteArray("39500"));
    QCOMPARE(source, QByteArray("Subject: a, b"));
}

// StripLeadingChar removes the whole leading run. RemoveChars removes every character found in the
// set, and nothing for an empty set. TrimTrailingCRLF drops both trailing CRLF pairs of
// "a\r\n\r\n", and RemoveSubstring removes the first match only, with case counting.
void TestJXUtil::textHelpers()
{
    QCOMPARE(StripLeadingChar('-', QByteArray("--a-")), QByteArray("a-"));
    QCOMPARE(StripLeadingChar('-', QByteArray("---")), QByteArray());
    QCOMPARE(StripLeadingChar(QLatin1Char(' '), QStringLiteral("  x ")), QStringLiteral("x "));

    QCOMPARE(RemoveChars(QByteArray("a-b c-d"), QByteArray("- ")), QByteArray("abcd"));
    QCOMPARE(RemoveChars(QByteArray("abc"), QByteArray()), QByteArray("abc"));

    QCOMPARE(TrimTrailingCRLF(QByteArray("abc\r\n")), QByteArray("abc"));
    QCOMPARE(TrimTrailingCRLF(QByteArray("a\r\n\r\n")), QByteArray("a"));
    QCOMPARE(TrimTrailingCRLF(QByteArray("\r\n")), QByteArray("\r"));
    QCOMPARE(TrimTrailingCRLF(QByteArray("\n")), QByteArray("\n"));
    QCOMPARE(TrimTrailingCRLF(QByteArray()), QByteArray());

    QCOMPARE(RemoveSubstring(QByteArray("[B] "), QByteArray("[B] Hello [B] ")), QByteArray("Hello [B] "));
    QCOMPARE(RemoveSubstring(QByteArray("[b] "), QByteArray("[B] Hello")), QByteArray("[B] Hello"));
    QCOMPARE(RemoveSubstring(QByteArray(), QByteArray("abc")), QByteArray("abc"));
}

// A match ignores length differences in either direction ("+O" against "+OK", "550" against a full
// reply), except that an empty first text matches only an empty second. Case folds only for A to
// Z; bytes above 127 are compared as they are.
void TestJXUtil::compareLeading_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::addColumn<bool>("match");
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
    QTest::newRow("empty first") << QByteArray() << QByteArray("x") << false;
    QTest::newRow("empty second") << QByteArray("x") << QByteArray() << true;
    QTest::newRow("reply starts with OK") << QByteArray("+OK 3 120") << QByteArray("+OK") << true;
    QTest::newRow("shorter line, two-way") << QByteArray("+O") << QByteArray("+OK") << true;
    QTest::newRow("case ignored") << QByteArray("Subject: hi") << QByteArray("SUBJECT:") << true;
    QTest::newRow("second longer") << QByteArray("550") << QByteArray("550 5.1.1 user unknown") << true;
    QTest::newRow("differs") << QByteArray("-ERR") << QByteArray("+OK") << false;
    QTest::newRow("only A-Z fold") << QByteArray("\xc4") << QByteArray("\xe4") << false;
}

void TestJXUtil::compareLeading()
{
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    QFETCH(bool, match);
    // Only a result of 0 counts as a match; its sign is not checked.
    QCOMPARE(CompareLeading(first, second) == 0, match);
    QCOMPARE(CompareLeading(QString::fromLatin1(first), QString::fromLatin1(second)) == 0, match);
}

// CR, LF and CRLF each end a line. Breaks at the start and at the end add no lines, and a run of
// blank lines gives a single empty one, as does a text of breaks only.
void TestJXUtil::splitLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::newRow("empty") << QByteArray() << QByteArrayList();
    QTest::newRow("one") << QByteArray("abc") << QByteArrayList{"abc"};
    QTest::newRow("crlf") << QByteArray("a\r\nb") << QByteArrayList{"a", "b"};
    QTest::newRow("blank line") << QByteArray("a\r\n\r\nb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("two blank lines give one") << QByteArray("a\r\n\r\n\r\nb") << QByteArrayList{"a", "", "b"};
    QTest::newRow("leading break") << QByteArray("\r\nx") << QByteArrayList{"x"};
    QTest::newRow("only breaks") << QByteArray("\r\n\r\n") << QByteArrayList{""};
    QTest::newRow("cr and lf alone") << QByteArray("a\rb\nc") << QByteArrayList{"a", "b", "c"};
    QTest::newRow("trailing breaks") << QByteArray("a\r\n") << QByteArrayList{"a"};
}

void TestJXUtil::splitLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArrayList, lines);
    // SplitLines appends, so "kept" must stay at the front.
    QByteArrayList list{"kept"};
    SplitLines(text, list);
    QCOMPARE(list, QByteArrayList{"kept"} + lines);
    QStringList strings;
    SplitLines(QString::fromLatin1(text), strings);
    // For the QString form only the number of lines is compared.
    QCOMPARE(strings.size(), lines.size());
}

// Levels are cut at a backslash or a slash after any trailing separator is removed, so zero levels
// only drops that separator. Asking for more levels than exist stops at the drive, and a path with
// no separator gives an empty result.
void TestJXUtil::stripPathLevels_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("levels");
    QTest::addColumn<QString>("result");
    QTest::newRow("one level") << QStringLiteral("C:\\Prog\\App\\client.exe") << 1 << QStringLiteral("C:\\Prog\\App");
    QTest::newRow("two levels") << QStringLiteral("C:\\Prog\\App\\client.exe") << 2 << QStringLiteral("C:\\Prog");
    QTest::newRow("trailing backslash") << QStringLiteral("C:\\Prog\\App\\") << 1 << QStringLiteral("C:\\Prog");
    QTest::newRow("stops at drive") << QStringLiteral("C:\\x.exe") << 2 << QStringLiteral("C:");
    QTest::newRow("no separator") << QStringLiteral("client.exe") << 1 << QString();
    QTest::newRow("empty") << QString() << 1 << QString();
    QTest::newRow("zero levels") << QStringLiteral("C:\\Prog\\") << 0 << QStringLiteral("C:\\Prog");
    QTest::newRow("slashes") << QStringLiteral("/opt/kestrelvane/KestrelvaneClient") << 1 << QStringLiteral("/opt/kestrelvane");
    QTest::newRow("slash trailing") << QStringLiteral("/opt/kv/") << 1 << QStringLiteral("/opt");
}

void TestJXUtil::stripPathLevels()
{
    QFETCH(QString, path);
    QFETCH(int, levels);
    QFETCH(QString, result);
    QCOMPARE(StripPathLevels(path, levels), result);
}

// An empty text counts as numeric, blanks around a dotted address are allowed, and a name is not
// numeric even when it holds digits.
void TestJXUtil::isNumericAddress_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("numeric");
    QTest::newRow("empty") << QByteArray() << true;
    QTest::newRow("address") << QByteArray("192.168.0.1") << true;
    QTest::newRow("blanks") << QByteArray(" 10.0.0.1 ") << true;
    QTest::newRow("name") << QByteArray("mailhost") << false;
    QTest::newRow("name with digits") << QByteArray("mail5.example") << false;
}

void TestJXUtil::isNumericAddress()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, numeric);
    QCOMPARE(IsNumericAddress(text), numeric);
    QCOMPARE(IsNumericAddress(QString::fromLatin1(text)), numeric);
}

// Every byte value from 0 to 255 appears once. The scrambled text must keep the length, differ
// from the input, turn back exactly and hold 256 distinct bytes, and a short password must
// round-trip too.
void TestJXUtil::scrambleRoundTripsEveryByte()
{
    QByteArray all;
    for (int b = 0; b < 256; ++b)
        all.append(char(b));
    const QByteArray scrambled = ScramblePassword(all);
    QCOMPARE(scrambled.size(), all.size());
    QVERIFY(scrambled != all);
    QCOMPARE(UnscramblePassword(scrambled), all);
    QCOMPARE(UnscramblePassword(ScramblePassword("secret")), QByteArray("secret"));
    // Every byte value maps to a different one: nothing is lost.
    QCOMPARE(QSet<char>(scrambled.begin(), scrambled.end()).size(), 256);
}

// The version only has to be non-empty and start with a digit.
void TestJXUtil::versionString()
{
    const QString version = GetFileVersionString();
    QVERIFY(!version.isEmpty());
    QVERIFY(version.front().isDigit());
}

// QTEST_GUILESS_MAIN starts a QCoreApplication, which is enough for these helpers.
QTEST_GUILESS_MAIN(TestJXUtil)
#include "tst_jxutil.moc"
