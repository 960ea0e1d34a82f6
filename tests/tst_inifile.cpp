/*
 * Checks kv::IniFile against real files in a temporary folder. Each test writes its input with
 * TestFolder, opens an IniFile on that path, and compares either the values read or the file's
 * exact bytes afterwards. Lookups ignore the case of sections and keys, values lose surrounding
 * blanks and quotes, and integers accept decimal, $ hex and 0x hex. Writes change only the lines
 * they concern, changes made by another writer show up in the next read and write, and an
 * IniFile::Batch holds writes in memory until commit.
 */
#include "IniFile.h"
#include "TestFolder.h"

#include <QFile>
#include <QProcess>
#include <QTest>

#include <climits>

using kv::IniFile;

// QTest runs each private slot as one test, in declaration order; a slot ending in _data supplies
// the rows for the slot of the same name without that suffix.
class TestIniFile : public QObject
{
    Q_OBJECT
private slots:
    void readsWithProfileSemantics();
    void readInteger_data();
    void readInteger();
    void writesKeepOtherLines();
    void newSectionsAndKeys();
    void missingFileAndDefaults();
    void deleteAndErase();
    void seesChangesOfOtherWriters();
    void batchSavesOnce();
    void unwritableFileReportsError();
};

// The sample uses CRLF endings throughout and holds a comment line, a value with blanks around it,
// a line with no '=', a blank line, a section name with blanks and parentheses, and double and
// single quoted values; the writing tests build their expected bytes from this text.
static const QByteArray Sample =
    "; settings\r\n"
    "[SERVER]\r\n"
    "Host = central.example \r\n"
    "AuthPort=2600\r\n"
    "junk line without equals\r\n"
    "\r\n"
    "[My Account (1)]\r\n"
    "Old POP Port=995\r\n"
    "eMail Address=\"bob@example.com\"\r\n"
    "Account Name='x'\r\n"
    "Installed=1\r\n";

// Section and key names match whatever their case, the blanks around "central.example" are
// trimmed, and both kinds of quotes are removed; readSections and readSection return names spelled
// as in the file and in file order.
void TestIniFile::readsWithProfileSemantics()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write("a.ini", Sample));
    IniFile ini(folder.file("a.ini"));
    QCOMPARE(ini.readString("server", "HOST"), QStringLiteral("central.example"));
    QCOMPARE(ini.readInteger("Server", "authport", 0), 2600);
    QCOMPARE(ini.readInteger("MY ACCOUNT (1)", "OLD pop port", 110), 995);
    QCOMPARE(ini.readString("My Account (1)", "eMail Address"), QStringLiteral("bob@example.com"));
    QCOMPARE(ini.readString("My Account (1)", "Account Name"), QStringLiteral("x"));
    QCOMPARE(ini.readBool("My Account (1)", "Installed", false), true);
    QCOMPARE(ini.readSections(), (QStringList{"SERVER", "My Account (1)"}));
    QCOMPARE(ini.readSection("server"), (QStringList{"Host", "AuthPort"}));
    QVERIFY(ini.sectionExists("my account (1)"));
    QVERIFY(ini.valueExists("SERVER", "authPORT"));
    // The line without '=' is skipped rather than taken as a key, so readSection lists only Host
    // and AuthPort.
    QVERIFY(!ini.valueExists("SERVER", "junk line without equals"));
}

// Every invalid text yields the default -1 that readInteger is given, so those rows expect -1; the
// valid rows must fit a 32-bit int.
void TestIniFile::readInteger_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("result");
    QTest::newRow("decimal") << QByteArray("42") << 42;
    QTest::newRow("negative") << QByteArray("-7") << -7;
    QTest::newRow("dollar hex") << QByteArray("$1F") << 31;
    QTest::newRow("0x hex") << QByteArray("0x10") << 16;
    QTest::newRow("not a number") << QByteArray("abc") << -1;
    QTest::newRow("trailing junk") << QByteArray("12x") << -1;
    QTest::newRow("empty") << QByteArray("") << -1;
    // Eleven digits exceed INT_MAX (2147483647), so the default comes back instead of a truncated
    // number.
    QTest::newRow("out of range") << QByteArray("99999999999") << -1;
    QTest::newRow("bool false") << QByteArray("0") << 0;
    QTest::newRow("two signs") << QByteArray("--5") << -1;
    // Even with a magnitude equal to the 64-bit minimum, a second sign makes the text invalid.
    QTest::newRow("two signs, smallest value") << QByteArray("--9223372036854775808") << -1;
    QTest::newRow("sign after hex") << QByteArray("$-1F") << -1;
    QTest::newRow("smallest int") << QByteArray("-2147483648") << INT_MIN;
    QTest::newRow("beyond the smallest int") << QByteArray("-2147483649") << -1;
    // 0xFFFFFFFE is 4294967294, which as a 32-bit two's-complement value is -2; hex takes the full
    // 32 bits, while decimal stops at the int range.
    QTest::newRow("hex up to 32 bits") << QByteArray("$FFFFFFFE") << -2;
}

void TestIniFile::readInteger()
{
    QFETCH(QByteArray, value);
    QFETCH(int, result);
    kvtest::TestFolder folder;
    // The file uses LF line ends, and the row's bytes become the value of K.
    QVERIFY(folder.write("a.ini", "[S]\nK=" + value + "\n"));
    IniFile ini(folder.file("a.ini"));
    QCOMPARE(ini.readInteger("S", "K", -1), result);
}

// The expected bytes are Sample with exactly two edits, so every other byte, CRLF ends included,
// must survive. The changed key keeps its spelling AuthPort although it was written as AUTHPORT,
// and the new key goes after the last line of its section.
void TestIniFile::writesKeepOtherLines()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write("a.ini", Sample));
    IniFile ini(folder.file("a.ini"));
    QVERIFY(ini.writeInteger("server", "AUTHPORT", 80));
    QVERIFY(ini.writeString("My Account (1)", "POP Host", "pop.example.com"));
    QByteArray expected = Sample;
    expected.replace("AuthPort=2600", "AuthPort=80");
    expected.replace("Installed=1\r\n", "Installed=1\r\nPOP Host=pop.example.com\r\n");
    QCOMPARE(folder.read("a.ini"), expected);
    // A value written the same again leaves the file as it is.
    QVERIFY(ini.writeInteger("SERVER", "AuthPort", 80));
    QCOMPARE(folder.read("a.ini"), expected);
}

// No file exists before the first write. A new file gets CRLF ends and a blank line before each
// later section, and a key added to an existing section lands at that section's end, before the
// blank line; booleans are stored as 1 and 0.
void TestIniFile::newSectionsAndKeys()
{
    kvtest::TestFolder folder;
    IniFile ini(folder.file("new.ini"));
    QVERIFY(ini.writeString("SERVER", "Host", "h"));
    QVERIFY(ini.writeBool("LOCAL", "Add Header", true));
    QVERIFY(ini.writeBool("LOCAL", "Hide Held", false));
    QVERIFY(ini.writeFloat("LOCAL", "Ratio", 0.25));
    QVERIFY(ini.writeString("SERVER", "Port", "2600"));
    QCOMPARE(folder.read("new.ini"),
             QByteArray("[SERVER]\r\nHost=h\r\nPort=2600\r\n\r\n[LOCAL]\r\nAdd Header=1\r\nHide Held=0\r\nRatio=0.25\r\n"));
    // A second IniFile on the same path reads back what the first wrote, again ignoring case.
    IniFile again(folder.file("new.ini"));
    QCOMPARE(again.readFloat("local", "ratio", 0), 0.25);
    QCOMPARE(again.readBool("local", "hide held", true), false);
}

// Reads of a missing file return their defaults and an empty section list, and they never create
// the file.
void TestIniFile::missingFileAndDefaults()
{
    kvtest::TestFolder folder;
    IniFile ini(folder.file("none.ini"));
    QCOMPARE(ini.readString("A", "B", "def"), QStringLiteral("def"));
    QCOMPARE(ini.readInteger("A", "B", 110), 110);
    QVERIFY(ini.readSections().isEmpty());
    QVERIFY(!QFile::exists(folder.file("none.ini")));
}

// deleteKey drops only the Host line. eraseSection drops the header and every line up to the end
// of the file, while the junk line and the blank line before it stay with SERVER.
void TestIniFile::deleteAndErase()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write("a.ini", Sample));
    IniFile ini(folder.file("a.ini"));
    QVERIFY(ini.deleteKey("SERVER", "host"));
    QVERIFY(ini.eraseSection("my account (1)"));
    QCOMPARE(folder.read("a.ini"),
             QByteArray("; settings\r\n[SERVER]\r\nAuthPort=2600\r\njunk line without equals\r\n\r\n"));
}

// The file starts with LF ends and is rewritten behind the IniFile's back between calls.
void TestIniFile::seesChangesOfOtherWriters()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write("a.ini", "[S]\nA=1\n"));
    IniFile mine(folder.file("a.ini"));
    QCOMPARE(mine.readInteger("S", "A", 0), 1);
    // Another program writes the file; our next read and write see it.
    QVERIFY(folder.write("a.ini", "[S]\nA=2\nB=3\n"));
    QCOMPARE(mine.readInteger("S", "A", 0), 2);
    QVERIFY(mine.writeInteger("S", "C", 4));
    // The appended line follows the file's LF ends instead of CRLF.
    QCOMPARE(folder.read("a.ini"), QByteArray("[S]\nA=2\nB=3\nC=4\n"));
}

// While the Batch is alive, writes go to memory only: forty keys leave no file on disk, reads
// already see them, and commit saves them and returns true.
void TestIniFile::batchSavesOnce()
{
    kvtest::TestFolder folder;
    IniFile ini(folder.file("b.ini"));
    {
        IniFile::Batch batch(ini);
        for (int i = 0; i < 40; ++i)
            ini.writeInteger("LOCAL", QStringLiteral("Key %1").arg(i), i);
        QVERIFY(!QFile::exists(folder.file("b.ini")));
        // The lower-case "key 39" still finds the pending value stored as "Key 39".
        QCOMPARE(ini.readInteger("LOCAL", "key 39", -1), 39);
        QVERIFY(batch.commit());
    }
    IniFile other(folder.file("b.ini"));
    // A separate IniFile, reading from disk, finds all 40 keys, Key 0 to Key 39.
    QCOMPARE(other.readSection("LOCAL").size(), 40);
}

void TestIniFile::unwritableFileReportsError()
{
    // Permission checks do not apply to root, so the failing write could not be produced.
    if (geteuid() == 0)
        QSKIP("root writes read-only folders");
    kvtest::TestFolder folder;
    QVERIFY(folder.write("a.ini", "[S]\nA=1\n"));
    // Only the folder loses write access; a.ini keeps its own mode and stays readable.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    IniFile ini(folder.file("a.ini"));
    QVERIFY(!ini.writeInteger("S", "A", 2));
    QVERIFY(!ini.lastError().isEmpty());
    // The failed write leaves the stored value 1 readable.
    QCOMPARE(ini.readInteger("S", "A", 0), 1);
    // Owner write access to the folder is given back before the test ends.
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
