// The flushing string list and the challenge ledger over fixture files in the
// exact formats of Invitations.lst and ToDelete.lst.
#include "FileNames.h"
#include "Sentlist.h"
#include "TestFolder.h"

#include <QDir>
#include <QTest>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const int Day = 45000; // the day the fixtures' challenges went out

// One ledger line as the mailer writes it.
QByteArray line(const QByteArray &key, int day, const QByteArray &subject)
{
    // A ledger line is the key, '=', the day number, ':' and the subject, ended by CR LF. For
    // example, line("a@b", 45000, "Hi") gives "a@b=45000:Hi\r\n".
    return key + '=' + QByteArray::number(day) + ':' + subject + "\r\n";
}

QByteArray key7(const QByteArray &address)
{
    // An octal escape takes at most three digits, so "\0377" is the byte 0x1F followed by the
    // digit '7'. This is the same key MakeKey builds for serial 7.
    return address + "\0377";
}

// Another program's edit that leaves the file's size, inode and times as
// they were: the text rewritten in place, the times put back.
bool rewriteInPlace(const QString &path, const QByteArray &text)
{
    struct stat before;
    // A text of another size would change the file's size, so it is refused rather than written.
    if (::stat(QFile::encodeName(path).constData(), &before) != 0 || before.st_size != text.size())
        return false;
    QFile file(path);
    // ReadWrite does not truncate the file, and with equal sizes every byte is overwritten.
    if (!file.open(QIODevice::ReadWrite) || file.write(text) != text.size())
        return false;
    file.close();
    // times[0] is the access time and times[1] the modification time, as utimensat expects. The
    // change time still moves, since both the write and utimensat update it.
    const struct timespec times[2] = { before.st_atim, before.st_mtim };
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

} // namespace

class TestSentlist : public QObject
{
    Q_OBJECT
private slots:
    void listText_data();
    void listText();
    void sortedListIgnoresDuplicates();
    void saveWritesWholeFile();
    void makeKey_data();
    void makeKey();
    void serialOfKey_data();
    void serialOfKey();
    void parseLine_data();
    void parseLine();
    void expiry_data();
    void expiry();
    void expireEntryRemovesEveryLineOfKey();
    void addEntryWritesSortedLines();
    void lookUpIgnoresCase();
    void lookUpAddressForms_data();
    void lookUpAddressForms();
    void markEntry();
    void toDeleteQueue();
    void clearToDelete_data();
    void clearToDelete();
    void unreadableFileIsReportedAndKept();
    void failedWriteStaysPending();
    void twoLedgersLoseNothing();
    void expiryYieldsToRemovalByAnotherWriter();
    void loadSeesEveryEdit();
};

// CR, LF and CR LF each end one line, while LF followed by CR counts as two breaks. A last line
// without a break is still kept, and saving writes CR LF after every line. A lone CR LF loads as
// no lines, yet two of them load as two empty lines. Bytes above 0x7F and 0x1F pass through
// unchanged.
void TestSentlist::listText_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArrayList>("lines");
    QTest::addColumn<QByteArray>("saved");
    QTest::newRow("empty") << QByteArray() << QByteArrayList {} << QByteArray();
    QTest::newRow("only CR LF") << QByteArray("\r\n") << QByteArrayList {} << QByteArray();
    QTest::newRow("two empty lines") << QByteArray("\r\n\r\n") << QByteArrayList { "", "" } << QByteArray("\r\n\r\n");
    QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QByteArrayList { "a", "b" } << QByteArray("a\r\nb\r\n");
    QTest::newRow("LF, CR, no last break")
        << QByteArray("a\nb\rc") << QByteArrayList { "a", "b", "c" } << QByteArray("a\r\nb\r\nc\r\n");
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QByteArrayList { "a", "", "b" }
                                         << QByteArray("a\r\n\r\nb\r\n");
    QTest::newRow("8-bit kept") << QByteArray("\xe9t\xe9\037\r\n") << QByteArrayList { "\xe9t\xe9\x1f" }
                                << QByteArray("\xe9t\xe9\037\r\n");
}

// The list is saved to a second file, so the saved bytes are compared with the fixture's
// normalised form, not with the fixture itself.
void TestSentlist::listText()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArrayList, lines);
    QFETCH(QByteArray, saved);
    kvtest::TestFolder folder;
    QVERIFY(folder.write("list.lst", file));
    TSaveStringList list;
    QCOMPARE(list.loadFromFile(folder.file("list.lst")), kv::ReadStatus::Ok);
    QCOMPARE(list.lines(), lines);
    list.saveToFile(folder.file("copy.lst"));
    QCOMPARE(folder.read("copy.lst"), saved);
}

// With Duplicates::Ignore, entries that differ only in case count as one, and the first seen is
// kept: "A@x" stays and "a@X" is dropped. 0x1F sorts before letters, so "\037z" comes first.
// indexOf ignores case, and add of an existing entry returns that entry's index without adding.
// Without Ignore, "b" and "B" both stay, in their input order.
void TestSentlist::sortedListIgnoresDuplicates()
{
    TSaveStringList list(true, TSaveStringList::Duplicates::Ignore);
    list.setText("b@x\r\nA@x\r\na@X\r\n\037z\r\nc@x\r\n");
    QCOMPARE(list.lines(), (QByteArrayList { "\037z", "A@x", "b@x", "c@x" }));
    QCOMPARE(list.indexOf("C@X"), 3);
    QCOMPARE(list.add("B@X"), 2);
    QCOMPARE(list.count(), 4);
    TSaveStringList many(true);
    many.setText("b\r\na\r\nB\r\n");
    QCOMPARE(many.lines(), (QByteArrayList { "a", "b", "B" }));
}

// Saving over a longer file leaves no tail of the old text and no extra file in the folder. A
// folder that does not exist raises kv::Exception, whose message names the full path.
void TestSentlist::saveWritesWholeFile()
{
    kvtest::TestFolder folder;
    TSaveStringList list;
    list.setText("one\r\ntwo\r\n");
    QVERIFY(folder.write("list.lst", "old content that is longer than the new\r\n"));
    list.saveToFile(folder.file("list.lst"));
    QCOMPARE(folder.read("list.lst"), QByteArray("one\r\ntwo\r\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList { "list.lst" });
    const QString bad = folder.file("no/such/folder/list.lst");
    try {
        list.saveToFile(bad);
        QFAIL("no exception");
    } catch (const kv::Exception &e) {
        QCOMPARE(e.message(), QStringLiteral("file write error on: ") + bad);
    }
}

// With a serial above 0, MakeKey trims blanks, tabs and CR, lowers only ASCII A-Z, and appends
// 0x1F and the serial in decimal. A serial of 0 or below returns the address untouched, blanks and
// case included.
void TestSentlist::makeKey_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<int>("serial");
    QTest::addColumn<QByteArray>("key");
    QTest::newRow("serial 7") << QByteArray(" \tBob@Example.COM \r") << 7 << QByteArray("bob@example.com\0377");
    QTest::newRow("serial 0 unchanged") << QByteArray(" Bob@Example.COM ") << 0 << QByteArray(" Bob@Example.COM ");
    QTest::newRow("negative unchanged") << QByteArray("Bob@x") << -3 << QByteArray("Bob@x");
    QTest::newRow("only A-Z lowered") << QByteArray("\xc9mile@x") << 12 << QByteArray("\xc9mile@x\03712");
}

void TestSentlist::makeKey()
{
    QFETCH(QByteArray, address);
    QFETCH(int, serial);
    QFETCH(QByteArray, key);
    QCOMPARE(TSentlist::MakeKey(address, serial), key);
    // The serial reads back as max(serial, 0). For example, -3 gives the key "Bob@x", whose serial
    // reads 0.
    QCOMPARE(TSentlist::SerialOfKey(key), std::max(serial, 0));
}

// The serial is read from the text after the first 0x1F. For "bob\0375\0376" that text is "5",
// 0x1F, "6", which is not a number, so the answer is 0. Letters or an empty serial also give 0.
void TestSentlist::serialOfKey_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("serial");
    QTest::newRow("none") << QByteArray("bob@x") << 0;
    QTest::newRow("serial") << QByteArray("bob@x\03742") << 42;
    QTest::newRow("not a number") << QByteArray("bob@x\0374a") << 0;
    QTest::newRow("empty serial") << QByteArray("bob@x\x1f") << 0;
    QTest::newRow("first 31 counts") << QByteArray("bob\0375\0376") << 0;
}

void TestSentlist::serialOfKey()
{
    QFETCH(QByteArray, key);
    QFETCH(int, serial);
    QCOMPARE(TSentlist::SerialOfKey(key), serial);
}

// Keys may hold '=', and subjects may hold both '=' and ':'. In every valid case the key ends at
// the '=' followed by the digits of the day, which run to a ':' or to the end of the line. A day
// with a blank or a letter, a missing '=', or an empty key gives no line. A subject starting with
// 0x1F counts as marked and keeps that byte.
void TestSentlist::parseLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<int>("day");
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<bool>("marked");
    QTest::newRow("plain") << QByteArray("bob@x.com=39500:Hello") << true << QByteArray("bob@x.com") << 39500
                           << QByteArray("Hello") << false;
    QTest::newRow("serial, marked") << QByteArray("bob@x.com\0377=39500:\x1fHi") << true << QByteArray("bob@x.com\0377")
                                    << 39500 << QByteArray("\x1fHi") << true;
    QTest::newRow("subject with = and :")
        << QByteArray("a@b=1:Re: x=2:y") << true << QByteArray("a@b") << 1 << QByteArray("Re: x=2:y") << false;
    QTest::newRow("= in local part") << QByteArray("list+bob=x.com@lists.org=39500:Digest") << true
                                     << QByteArray("list+bob=x.com@lists.org") << 39500 << QByteArray("Digest")
                                     << false;
    QTest::newRow("no subject") << QByteArray("a@b=12") << true << QByteArray("a@b") << 12 << QByteArray() << false;
    QTest::newRow("empty subject") << QByteArray("a@b=12:") << true << QByteArray("a@b") << 12 << QByteArray() << false;
    QTest::newRow("day not a number") << QByteArray("a@b=12x:s") << false << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("day with blank") << QByteArray("a@b= 12:s") << false << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("no =") << QByteArray("junk line") << false << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("empty key") << QByteArray("=12:s") << false << QByteArray() << 0 << QByteArray() << false;
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << 0 << QByteArray() << false;
}

// QTEST compares a value with the test data column of the given name.
void TestSentlist::parseLine()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, valid);
    const std::optional<rLedgerLine> parsed = TSentlist::ParseLine(text);
    QCOMPARE(parsed.has_value(), valid);
    if (!valid)
        return;
    QTEST(parsed->key, "key");
    QTEST(parsed->day, "day");
    QTEST(parsed->subject, "subject");
    QTEST(parsed->marked(), "marked");
}

// A line stays while today minus its day is at most holdDays, and a holdDays below 1 counts as 1.
// Expired unmarked lines queue their key in the ToDelete list, lower-cased, while marked ones
// simply vanish. Malformed lines are kept verbatim. The serial given to LoadAndExpire does not
// limit expiry, so lines of every account expire.
void TestSentlist::expiry_data()
{
    QTest::addColumn<QByteArray>("invitations");
    QTest::addColumn<int>("holdDays");
    QTest::addColumn<int>("today");
    QTest::addColumn<QByteArray>("keptInvitations");
    QTest::addColumn<QByteArray>("toDelete");

    const QByteArray bob = line(key7("bob@x.com"), Day, "Hello");
    // (Day + 10) - Day = 10, which is not above 10, so the line stays. At Day + 11 the age is 11
    // and it expires.
    QTest::newRow("kept through D + 10") << bob << 10 << Day + 10 << bob << QByteArray();
    QTest::newRow("expired on D + 11") << bob << 10 << Day + 11 << QByteArray()
                                       << QByteArray(key7("bob@x.com") + "\r\n");
    const QByteArray marked = line(key7("bob@x.com"), Day, "\x1fHello");
    QTest::newRow("marked: not queued") << marked << 10 << Day + 11 << QByteArray() << QByteArray();
    const QByteArray plain = line("Carol@Y.org", Day, "s");
    QTest::newRow("no serial: key lower-cased")
        << plain << 3 << Day + 4 << QByteArray() << QByteArray("carol@y.org\r\n");
    QTest::newRow("hold 0 counts as 1: kept") << plain << 0 << Day + 1 << plain << QByteArray();
    QTest::newRow("hold -5 counts as 1: expired")
        << plain << -5 << Day + 2 << QByteArray() << QByteArray("carol@y.org\r\n");
    const QByteArray junk = QByteArray("dave@z=soon:x\r\nnot a ledger line\r\n");
    QTest::newRow("malformed kept, others expire")
        << junk + bob << 10 << Day + 400 << junk << QByteArray(key7("bob@x.com") + "\r\n");
    const QByteArray young = line(key7("ann@x.com"), Day + 5, "new");
    // With hold 3 at Day + 5, the lines for bob and carol are 5 days old and expire, while ann's,
    // written on Day + 5, is 0 days old and stays.
    QTest::newRow("every account expires")
        << bob + young + plain << 3 << Day + 5 << young << QByteArray(key7("bob@x.com") + "\r\ncarol@y.org\r\n");
    const QByteArray bounce = line("list+bob=x.com@lists.org\0377", Day, "Digest");
    QTest::newRow("= in local part") << bounce << 10 << Day + 11 << QByteArray()
                                     << QByteArray("list+bob=x.com@lists.org\0377\r\n");
}

// LoadAndExpire saves what it expires at once: Changed is false afterwards, and both files already
// hold the result.
void TestSentlist::expiry()
{
    QFETCH(QByteArray, invitations);
    QFETCH(int, holdDays);
    QFETCH(int, today);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Invitations, invitations));
    TSentlist ledger(folder.path(), holdDays, [today] { return today; });
    QVERIFY(ledger.LoadAndExpire(7));
    QVERIFY(!ledger.Changed());
    QTEST(folder.read(kv::files::Invitations), "keptInvitations");
    QTEST(folder.read(kv::files::ToDelete), "toDelete");
}

void TestSentlist::expireEntryRemovesEveryLineOfKey()
{
    kvtest::TestFolder folder;
    const QByteArray other = line("ann@x.com", Day, "keep");
    QVERIFY(folder.write(kv::files::Invitations,
        line("bob@x.com", Day, "a") + line("BOB@x.com", Day + 1, "\037b") + other + line("bob@x.com", Day + 2, "c")));
    TSentlist ledger(folder.path(), 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(0));
    ledger.ExpireEntry(" Bob@X.com ");
    QCOMPARE(ledger.count(), 1);
    QCOMPARE(ledger.DeleteList().lines(), QByteArrayList { "bob@x.com" });
    ledger.ExpireAddress("ann@x.com", 3); // another account's key: nothing
    QCOMPARE(ledger.count(), 1);
    ledger.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::Invitations), other);
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray("bob@x.com\r\n"));

    // Every line of the key marked: removed, nothing queued.
    QVERIFY(folder.write(kv::files::Invitations, line("eve@x.com", Day, "\037a") + line("eve@x.com", Day, "\x1f")));
    // Loading again picks up the file rewritten above.
    QVERIFY(ledger.LoadAndExpire(0));
    ledger.ExpireEntry("eve@x.com");
    QVERIFY(ledger.isEmpty());
    QVERIFY(!ledger.InToDelete("eve@x.com"));
}

// At serial 7, AddEntry trims the address, lowers A-Z and appends the serial, and saved lines come
// out sorted by key. Subjects holding '=', ':' or '%' are stored as given. AgeInDays answers from
// the oldest line of the key: amy's days are Day and Day + 1, so at Day + 3 the age is 3. An
// unknown address gives 0.
void TestSentlist::addEntryWritesSortedLines()
{
    kvtest::TestFolder folder;
    TSentlist ledger(folder.path(), 10, [] { return Day + 3; });
    QVERIFY(ledger.LoadAndExpire(7));
    const QByteArray day = QByteArray::number(Day);
    ledger.AddEntry("Zed@X.com", day, "=?UTF-8?B?SGk=?=");
    ledger.AddEntry(" Amy@x.com ", day, "Re: 50% off: today");
    ledger.AddEntry("amy@x.com", QByteArray::number(Day + 1), "again");
    QVERIFY(ledger.Changed());
    ledger.SaveIfChanged();
    QVERIFY(!ledger.Changed());
    QCOMPARE(folder.read(kv::files::Invitations),
        line(key7("amy@x.com"), Day, "Re: 50% off: today") + line(key7("amy@x.com"), Day + 1, "again")
            + line(key7("zed@x.com"), Day, "=?UTF-8?B?SGk=?="));
    QVERIFY(ledger.Contains("AMY@x.com"));
    QCOMPARE(ledger.AgeInDays("amy@x.com"), 3);
    QCOMPARE(ledger.AgeInDays("nobody@x.com"), 0);

    // Account 0 stores the address as given; look-up still finds it.
    TSentlist plain(folder.path(), 10, [] { return Day; });
    QVERIFY(plain.LoadAndExpire(0));
    QVERIFY(!plain.Contains("amy@x.com"));
    plain.AddEntry("Kim@X.com", day, "s");
    QVERIFY(plain.Contains(" kim@x.COM"));
    plain.RemoveEntry("KIM@x.com");
    QVERIFY(!plain.Contains("kim@x.com"));
    plain.SaveIfChanged();
    // Only the three serial-7 lines remain, since kim was added and removed before the save.
    QCOMPARE(folder.read(kv::files::Invitations).count('\n'), 3);
}

void TestSentlist::lookUpIgnoresCase()
{
    kvtest::TestFolder folder;
    // A malformed line of the same key never answers a look-up.
    // An address with '=' in it shares the beginning of its line with
    // shorter keys; each key finds its own lines only.
    QVERIFY(folder.write(kv::files::Invitations, "bob@x.com\0377=later:x\r\n" + line(key7("Bob@X.com"), Day - 4, "s")
                                                     + line(key7("list=bob@x.com"), Day - 2, "t")
                                                     + line(key7("list"), Day - 1, "u")));
    TSentlist ledger(folder.path(), 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(7));
    QCOMPARE(ledger.AgeInDays("List=Bob@x.com"), 2);
    QCOMPARE(ledger.AgeInDays("list"), 1);
    QVERIFY(!ledger.Contains("list=bob"));
    QVERIFY(ledger.Contains("bob@x.com"));
    QVERIFY(ledger.Contains("  BOB@x.com"));
    QCOMPARE(ledger.AgeInDays("bob@X.COM"), 4);
    QVERIFY(!ledger.Contains("bob@x.com.au"));
    TSentlist other(folder.path(), 10, [] { return Day; });
    QVERIFY(other.LoadAndExpire(8));
    QVERIFY(!other.Contains("bob@x.com"));
}

// ASCII letters compare ignoring case, blanks and tabs around the address are trimmed, and
// non-ASCII bytes must match exactly.
void TestSentlist::lookUpAddressForms_data()
{
    QTest::addColumn<int>("serial");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("found");
    // The ledger holds "Jos\xc3\xa9@Ex.com" with and without serial 7.
    for (const int serial : {0, 7}) {
        const QByteArray tag = "serial " + QByteArray::number(serial) + ": ";
        QTest::newRow(tag + "as written") << serial << QByteArray("Jos\xc3\xa9@Ex.com") << true;
        QTest::newRow(tag + "other case, blanks and tabs around") << serial << QByteArray(" \tjOS\xc3\xa9@eX.COM\t \r\n") << true;
        QTest::newRow(tag + "non-ASCII letter in the other case") << serial << QByteArray("jos\xc3\x89@ex.com") << false;
        QTest::newRow(tag + "blank inside") << serial << QByteArray("jos\xc3\xa9 @ex.com") << false;
        QTest::newRow(tag + "shorter") << serial << QByteArray("jos\xc3\xa9@ex.co") << false;
        QTest::newRow(tag + "blank only") << serial << QByteArray(" ") << false;
    }
}

void TestSentlist::lookUpAddressForms()
{
    QFETCH(int, serial);
    QFETCH(QByteArray, address);
    QFETCH(bool, found);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Invitations, line("Jos\xc3\xa9@Ex.com", Day - 3, "a") + line(key7("Jos\xc3\xa9@Ex.com"), Day - 5, "b")));
    TSentlist ledger(folder.path(), 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(serial));
    QCOMPARE(ledger.Contains(address), found);
    QCOMPARE(ledger.AgeInDays(address), found ? (serial ? 5 : 3) : 0);
}

// MarkEntry adds a leading 0x1F to every line of the key, in any case. A subject that already
// starts with two of them ends with exactly one, marking twice changes nothing more, and an
// unknown address does nothing. After the save the lines are sorted, so ann's line comes first.
void TestSentlist::markEntry()
{
    kvtest::TestFolder folder;
    const QByteArray other = line(key7("ann@x.com"), Day, "Hi");
    QVERIFY(folder.write(kv::files::Invitations,
        line(key7("Bob@X.com"), Day, "\x1f\x1fOld") + line(key7("bob@x.com"), Day + 1, "New") + other));
    TSentlist ledger(folder.path(), 10, [] { return Day + 2; });
    QVERIFY(ledger.LoadAndExpire(7));
    // The address as the mail gave it, in any case: the same key as Contains.
    ledger.MarkEntry("BOB@x.com");
    ledger.MarkEntry("bob@x.com");
    ledger.MarkEntry("nobody@x.com");
    ledger.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::Invitations),
        other + line(key7("Bob@X.com"), Day, "\x1fOld") + line(key7("bob@x.com"), Day + 1, "\x1fNew"));
    QVERIFY(ledger.Contains("bob@x.com")); // marked lines stay until they expire
    QVERIFY(folder.read(kv::files::ToDelete).isEmpty());

    // MarkAndQueueDelete marks the key's lines and queues the key. An address with no lines queues
    // nothing.
    ledger.MarkAndQueueDelete("Ann@x.com");
    ledger.MarkAndQueueDelete("nobody@x.com");
    ledger.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray(key7("ann@x.com") + "\r\n"));
    QVERIFY(folder.read(kv::files::Invitations).startsWith(line(key7("ann@x.com"), Day, "\x1fHi")));
}

void TestSentlist::toDeleteQueue()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::ToDelete, "zed@x.com\r\n"));
    TSentlist ledger(folder.path(), 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(7));
    ledger.AddToDelete(" Bob@X.com\0377 ");
    ledger.AddToDelete("bob@x.com\0377");
    QCOMPARE(ledger.DeleteList().count(), 2);
    QVERIFY(ledger.InToDelete("BOB@x.com"));
    QVERIFY(!ledger.InToDelete("zed@x.com")); // a key of another account
    ledger.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray(key7("bob@x.com") + "\r\nzed@x.com\r\n"));
    ledger.RemoveFromToDelete("Bob@x.com");
    QVERIFY(!ledger.InToDelete("bob@x.com"));
    // Once bob is gone, index 0 is zed. Index 5 is past the end and removes nothing.
    ledger.DeleteToDeleteAt(0);
    ledger.DeleteToDeleteAt(5);
    QVERIFY(ledger.DeleteList().isEmpty());
    ledger.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray());
    QVERIFY(QFile::exists(folder.file(kv::files::ToDelete)));
}

// ClearToDelete drops the keys whose serial equals the one given, and 0 drops every key. With 5,
// "d@x" plus serial 55 stays, since 55 is not 5.
void TestSentlist::clearToDelete_data()
{
    QTest::addColumn<int>("serial");
    QTest::addColumn<QByteArray>("left");
    QTest::newRow("0 empties") << 0 << QByteArray();
    QTest::newRow("5 keeps others") << 5 << QByteArray("a@x\r\nc@x\0377\r\nd@x\03755\r\n");
    QTest::newRow("none of 9") << 9 << QByteArray("a@x\r\nb@x\0375\r\nc@x\0377\r\nd@x\03755\r\n");
}

// The save merges with the file as it is now. The key added meanwhile stays, though it has serial
// 5. The expected text goes through a sorted, duplicate-free list so that its order matches the
// save.
void TestSentlist::clearToDelete()
{
    QFETCH(int, serial);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::ToDelete, "a@x\r\nb@x\0375\r\nc@x\0377\r\nd@x\03755\r\n"));
    TSentlist ledger(folder.path(), 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(5));
    ledger.ClearToDelete(serial);
    // A key queued by another writer meanwhile has not been acted on: it stays.
    QVERIFY(folder.write(kv::files::ToDelete, "a@x\r\nb@x\0375\r\nc@x\0377\r\nd@x\03755\r\nnew@x\0375\r\n"));
    ledger.SaveIfChanged();
    QFETCH(QByteArray, left);
    TSaveStringList expected(true, TSaveStringList::Duplicates::Ignore);
    expected.setText(left + "new@x\0375\r\n");
    QCOMPARE(folder.read(kv::files::ToDelete), expected.text());
}

// A folder stands in place of the ledger file. Loading returns false with LastError set, yet still
// reads the queue. Saving then throws EFileReadError and keeps the edits pending, and neither file
// is written: the queue lacks "b@x". Hold 1 at Day + 100 would expire anything that was read.
void TestSentlist::unreadableFileIsReportedAndKept()
{
    kvtest::TestFolder folder;
    // A list file in place that cannot be read as one.
    QVERIFY(QDir(folder.path()).mkpath(QString(kv::files::Invitations) + "/inside"));
    QVERIFY(folder.write(kv::files::ToDelete, "a@x\r\n"));
    TSentlist ledger(folder.path(), 1, [] { return Day + 100; });
    QVERIFY(!ledger.LoadAndExpire(0));
    QVERIFY(ledger.LastError().startsWith("file read error on: " + folder.file(kv::files::Invitations)));
    QVERIFY(ledger.InToDelete("a@x")); // the readable file is read
    ledger.AddEntry("bob@x.com", "1", "s");
    ledger.AddToDelete("b@x");
    try {
        ledger.SaveIfChanged();
        QFAIL("no exception");
    } catch (const EFileReadError &e) {
        QVERIFY(e.message().startsWith("file read error on: " + folder.file(kv::files::Invitations)));
    }
    QVERIFY(ledger.Changed());
    QVERIFY(QFileInfo(folder.file(kv::files::Invitations)).isDir());
    QVERIFY(QFileInfo::exists(folder.file(QString(kv::files::Invitations) + "/inside")));
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray("a@x\r\n"));
    // LoadAndExpire saves first, so it reports the same failure.
    QVERIFY_THROWS_EXCEPTION(EFileReadError, ledger.LoadAndExpire(0));

    // Unreadable queue: nothing expires, the ledger file stays as it was.
    kvtest::TestFolder second;
    const QByteArray old = line("old@x.com", Day, "s");
    QVERIFY(second.write(kv::files::Invitations, old));
    QVERIFY(QDir(second.path()).mkdir(kv::files::ToDelete));
    // The ledger line is 100 days old with hold 1, yet it stays: nothing expires while the queue
    // cannot be read.
    TSentlist queueBroken(second.path(), 1, [] { return Day + 100; });
    QVERIFY(!queueBroken.LoadAndExpire(0));
    QVERIFY(queueBroken.LastError().contains(kv::files::ToDelete));
    QVERIFY(queueBroken.Contains("old@x.com"));
    QVERIFY(!queueBroken.Changed());
    QCOMPARE(second.read(kv::files::Invitations), old);
}

// The ledger's folder disappears after loading. The save throws and leaves the entry pending, and
// once the folder exists again the next save writes it. At serial 0 the key is the address as
// given.
void TestSentlist::failedWriteStaysPending()
{
    kvtest::TestFolder folder;
    const QString gone = folder.file("gone");
    QVERIFY(QDir().mkdir(gone));
    TSentlist ledger(gone, 10, [] { return Day; });
    QVERIFY(ledger.LoadAndExpire(0));
    ledger.AddEntry("bob@x.com", "45000", "s");
    QVERIFY(QDir(gone).removeRecursively());
    QVERIFY_THROWS_EXCEPTION(kv::Exception, ledger.SaveIfChanged());
    QVERIFY(ledger.Changed());
    QVERIFY(QDir().mkdir(gone));
    ledger.SaveIfChanged();
    QCOMPARE(folder.read("gone/" + QString(kv::files::Invitations)), line("bob@x.com", Day, "s"));
}

// Two ledgers load the same files, and each save merges its own edits into what is on disk. The
// first adds new, marks old and drops q1. The second removes gone, expires old (marked by now, so
// removed but not queued) and queues q3.
void TestSentlist::twoLedgersLoseNothing()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Invitations, line("old@x.com", Day, "s") + line("gone@x.com", Day, "s")));
    QVERIFY(folder.write(kv::files::ToDelete, "q1@x\r\nq2@x\r\n"));
    TSentlist session(folder.path(), 10, [] { return Day; });
    TSentlist replyward(folder.path(), 10, [] { return Day; });
    QVERIFY(session.LoadAndExpire(0));
    QVERIFY(replyward.LoadAndExpire(0));
    QVERIFY(!replyward.Contains("new@x.com"));
    QVERIFY(replyward.Contains("gone@x.com"));
    session.AddEntry("new@x.com", "45001", "s");
    session.MarkEntry("old@x.com");
    session.DeleteToDeleteAt(0); // q1
    replyward.RemoveEntry("gone@x.com");
    replyward.ExpireAddress("old@x.com", 0); // marked meanwhile: removed, not queued
    replyward.AddToDelete("q3@x");
    session.SaveIfChanged();
    replyward.SaveIfChanged();
    // 45001 is Day + 1, hence the expected day.
    QCOMPARE(folder.read(kv::files::Invitations), line("new@x.com", Day + 1, "s"));
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray("q2@x\r\nq3@x\r\n"));
    // Each ledger sees the merged files after its save, look-ups included.
    QCOMPARE(replyward.lines(), QByteArrayList { "new@x.com=45001:s" });
    QVERIFY(replyward.Contains("NEW@x.com"));
    QVERIFY(!replyward.Contains("gone@x.com"));
    QVERIFY(!replyward.Contains("old@x.com"));
}

void TestSentlist::expiryYieldsToRemovalByAnotherWriter()
{
    // The user moves a sender to the whitelist in Replyward while a session
    // expires the same line: the held mail must not be queued for deletion.
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Invitations, line("bob@x.com", Day, "s")));
    TSentlist session(folder.path(), 10, [] { return Day; });
    QVERIFY(session.LoadAndExpire(0));
    TSentlist replyward(folder.path(), 10, [] { return Day; });
    QVERIFY(replyward.LoadAndExpire(0));
    replyward.RemoveEntry("bob@x.com");
    replyward.SaveIfChanged();
    // In memory the key is queued. The save drops it again, because the line was already gone from
    // the file.
    session.ExpireEntry("bob@x.com");
    QVERIFY(session.InToDelete("bob@x.com"));
    session.SaveIfChanged();
    QCOMPARE(folder.read(kv::files::Invitations), QByteArray());
    QVERIFY(!session.InToDelete("bob@x.com"));
    // No queue file existed, and none is created for a queue that ends empty.
    QVERIFY(!QFile::exists(folder.file(kv::files::ToDelete)));
}

// rewriteInPlace keeps the size, the inode and the access and modification times, yet the next
// load still sees the new text.
void TestSentlist::loadSeesEveryEdit()
{
    // A load that finds the files as this ledger left them has nothing to
    // parse or expire; an edit by another program must still be seen, and
    // the next day must still expire.
    kvtest::TestFolder folder;
    int today = Day;
    QVERIFY(folder.write(kv::files::Invitations, line("bob@x.com", Day, "s")));
    QVERIFY(folder.write(kv::files::ToDelete, "q1@x\r\n"));
    TSentlist ledger(folder.path(), 10, [&today] { return today; });
    QVERIFY(ledger.LoadAndExpire(0));
    QVERIFY(ledger.LoadAndExpire(0));
    QVERIFY(ledger.Contains("bob@x.com"));

    QVERIFY(rewriteInPlace(folder.file(kv::files::Invitations), line("ann@x.com", Day, "s")));
    QVERIFY(rewriteInPlace(folder.file(kv::files::ToDelete), "q2@x\r\n"));
    QVERIFY(ledger.LoadAndExpire(0));
    QVERIFY(ledger.Contains("ann@x.com"));
    QVERIFY(!ledger.Contains("bob@x.com"));
    // The queue is replaced by the file's text, so q1 is gone.
    QCOMPARE(ledger.DeleteList().lines(), QByteArrayList { "q2@x" });

    // The entry is not saved yet. LoadAndExpire saves first, so the two loads that follow keep it.
    ledger.AddEntry("cy@x.com", QByteArray::number(Day + 5), "s");
    QVERIFY(ledger.LoadAndExpire(0));
    QVERIFY(ledger.LoadAndExpire(0));
    // At Day + 11 ann's line is 11 days old, above hold 10, so it expires and is queued. cy's line
    // is 6 days old and stays.
    today = Day + 11;
    QVERIFY(ledger.LoadAndExpire(0));
    QCOMPARE(folder.read(kv::files::Invitations), line("cy@x.com", Day + 5, "s"));
    QCOMPARE(folder.read(kv::files::ToDelete), QByteArray("ann@x.com\r\nq2@x\r\n"));
    QVERIFY(ledger.InToDelete("ann@x.com"));
}

QTEST_GUILESS_MAIN(TestSentlist)
#include "tst_sentlist.moc"
