// The message list and its counters, the per-account file names, the stamp
// cache (".vmg") and the saved classification (".pvw") over fixture files in
// their exact formats.
#include "AccountFiles.h"
#include "FileNames.h"
#include "Files.h"
#include "MessageList.h"
#include "SavedClassification.h"
#include "StampCache.h"
#include "TestFolder.h"

#include <QDir>
#include <QTest>

#include <functional>

Q_DECLARE_METATYPE(rMessage)

namespace {

const QString Bob = QStringLiteral("Outlook Express: Bob.Smith");

rMessage record(const QByteArray &sender, const QByteArray &uid, const QByteArray &subject, qint32 clientNumber,
                qint64 size, char cls, bool deleteMark = false, bool seen = false)
{
    return rMessage { sender, uid, subject, clientNumber, size, cls, deleteMark, seen };
}

// Collects what would go to ErrorLog.txt.
struct LogCatcher
{
    QStringList lines;
    ErrorSink sink()
    {
        return [this](const QString &text) { lines.append(text); };
    }
};

QByteArrayList linesOf(const QByteArray &text)
{
    QByteArrayList lines = text.split('\n');
    lines.removeLast();
    for (QByteArray &line : lines)
        line.chop(1);
    return lines;
}

} // namespace

class TestMessageStore : public QObject
{
    Q_OBJECT
private slots:
    void recount();
    void resetSlotsAndUids();
    void savedRecordIndex();
    void quoteField_data();
    void quoteField();
    void formatWritesExactLines();
    void parseLine_data();
    void parseLine();
    void parseKeepsSlotsAndReportsBadLines();
    void roundTrip();
    void accountFileName_data();
    void accountFileName();
    void unsafeNamesStayInFolderAndApart();
    void classificationFile();
    void classificationFileFailures();
    void classificationFileRewrittenOnlyWhenItDiffers();
    void stampCacheLookupAndSave();
    void stampCachePrune_data();
    void stampCachePrune();
    void stampCacheSavesOnDestruction();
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
        record("a@x", "u2", "first", 0, 1, 'B'),
        record("b@x", "u3", "shared", 0, 1, 'G'),
        record("c@x", "u3", "shared too", 0, 1, 'B'),
        record("d@x", "u4", "listed twice", 0, 1, 'G'),
        record("e@x", "", "no uid", 0, 1, 'G'),
        rMessage {},
    };
    const TSavedRecordIndex index(held, {"u1", "u2", "u3", "u3", "u4", "u4"});
    held[1].Subject = "edited later";
    QVERIFY(index.Find("u2"));
    QCOMPARE(index.Find("u2")->Subject, QByteArray("first"));
    QVERIFY(!index.Find("U2"));
    QVERIFY(!index.Find("u1"));
    // Records or messages that share a UID cannot be told apart.
    QVERIFY(!index.Find("u3"));
    QVERIFY(!index.Find("u4"));
    QVERIFY(TSavedRecordIndex(held).Find("u4"));
    QVERIFY(!index.Find(""));
    QVERIFY(!index.Find("u5"));
    QVERIFY(TSavedRecordIndex().isEmpty());
}

void TestMessageStore::quoteField_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("quoted");
    QTest::addColumn<QByteArray>("readBack");
    QTest::newRow("plain") << QByteArray("Hello") << QByteArray("\"Hello\"") << QByteArray("Hello");
    QTest::newRow("empty") << QByteArray() << QByteArray("\"\"") << QByteArray();
    QTest::newRow("quote and comma") << QByteArray("Re: \"x\", y") << QByteArray("\"Re: \x1fx\x1f, y\"")
                                     << QByteArray("Re: \"x\", y");
    QTest::newRow("31 reads as quote") << QByteArray("a\x1f b") << QByteArray("\"a\x1f b\"") << QByteArray("a\" b");
    QTest::newRow("8-bit kept") << QByteArray("\xe9t\xe9") << QByteArray("\"\xe9t\xe9\"") << QByteArray("\xe9t\xe9");
    QTest::newRow("line breaks and NUL blanked")
        << QByteArray("a\rb\nc\0d", 7) << QByteArray("\"a b c d\"") << QByteArray("a b c d");
}

void TestMessageStore::quoteField()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, quoted);
    QCOMPARE(QuoteField(text), quoted);
    QTEST(UnquoteField(quoted.mid(1, quoted.size() - 2)), "readBack");
}

void TestMessageStore::formatWritesExactLines()
{
    const TDynamicMessageArray held = {
        record("bob@x.com", "UID-1", "Say \"hi\", now", 3, 1234, 'G', true, false),
        record("", "UID-2", "no sender", 0, 10, 'B'),
        record("amy@x.com", "UID-3", "blank class", 0, 10, ' '),
        record("big@x.com", "UID-4", "", 0, 5'000'000'000LL, 'B', false, true),
        record("new@x.com", "UID-5", "not classified", 0, 9, '\0'),
        rMessage {},
    };
    const QByteArray text = FormatSavedClassification(held);
    QCOMPARE(text, QByteArray("\"bob@x.com\",\"UID-1\",\"Say \x1fhi\x1f, now\",3,1234,G,-1,0\r\n"
                              "\"big@x.com\",\"UID-4\",\"\",0,5000000000,B,0,-1\r\n"
                              "\"new@x.com\",\"UID-5\",\"not classified\",0,9,,0,0\r\n"));
    // Read back, the message without a class is one to read again.
    QCOMPARE(ParseSavedClassification(linesOf(text)).at(2).Class, 'X');
    QCOMPARE(FormatSavedClassification({}), QByteArray());
}

void TestMessageStore::parseLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<rMessage>("expected");
    QTest::newRow("as written") << QByteArray("\"bob@x\",\"U1\",\"Hi\",3,1234,G,-1,0") << true
                                << record("bob@x", "U1", "Hi", 3, 1234, 'G', true, false);
    QTest::newRow("True/False words") << QByteArray("\"bob@x\",\"U1\",\"Hi\",0,5,B,True,false") << true
                                      << record("bob@x", "U1", "Hi", 0, 5, 'B', true, false);
    QTest::newRow("any non-zero is true") << QByteArray("\"bob@x\",\"U1\",\"Hi\",0,5,B,1,7") << true
                                          << record("bob@x", "U1", "Hi", 0, 5, 'B', true, true);
    QTest::newRow("empty class reads X") << QByteArray("\"bob@x\",\"U1\",\"Hi\",0,5,,0,0") << true
                                         << record("bob@x", "U1", "Hi", 0, 5, 'X');
    QTest::newRow("first letter of class") << QByteArray("\"bob@x\",\"U1\",\"Hi\",0,5,Gx,0,0") << true
                                           << record("bob@x", "U1", "Hi", 0, 5, 'G');
    QTest::newRow("comma and 31 in fields") << QByteArray("\"a,b@x\",\"U1\",\"x\x1f,\x1f y\",0,5,G,0,0") << true
                                            << record("a,b@x", "U1", "x\",\" y", 0, 5, 'G');
    QTest::newRow("64-bit size") << QByteArray("\"b@x\",\"U\",\"\",0,5000000000,G,0,0") << true
                                 << record("b@x", "U", "", 0, 5'000'000'000LL, 'G');
    QTest::newRow("number not a number") << QByteArray("\"b@x\",\"U\",\"\",1x,5,G,0,0") << false << rMessage {};
    QTest::newRow("number out of range") << QByteArray("\"b@x\",\"U\",\"\",4294967296,5,G,0,0") << false
                                         << rMessage {};
    QTest::newRow("size missing") << QByteArray("\"b@x\",\"U\",\"\",1,,G,0,0") << false << rMessage {};
    QTest::newRow("Boolean not a Boolean") << QByteArray("\"b@x\",\"U\",\"\",1,5,G,yes,0") << false << rMessage {};
    QTest::newRow("cut short") << QByteArray("\"b@x\",\"U\",\"\",1,5,G") << false << rMessage {};
    QTest::newRow("not a record") << QByteArray("garbage") << false << rMessage {};
}

void TestMessageStore::parseLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, valid);
    QFETCH(rMessage, expected);
    QStringList errors;
    const TDynamicMessageArray parsed = ParseSavedClassification({ line }, &errors);
    QCOMPARE(parsed.size(), 1);
    QCOMPARE(errors.isEmpty(), valid);
    QCOMPARE(parsed.at(0), expected);
}

void TestMessageStore::parseKeepsSlotsAndReportsBadLines()
{
    QStringList errors;
    const TDynamicMessageArray parsed = ParseSavedClassification(
        { "", "\"a@x\",\"U1\",\"s\",1,5,G,0,0", "\"b@x\",\"U2\",\"s\",one,5,G,0,0", "\"c@x\",\"U3\",\"s\",0,6,B,0,-1" },
        &errors);
    QCOMPARE(parsed.size(), 4);
    QCOMPARE(parsed.at(0), rMessage {});
    QCOMPARE(parsed.at(1).UID, QByteArray("U1"));
    QCOMPARE(parsed.at(2), rMessage {});
    QCOMPARE(parsed.at(3).UID, QByteArray("U3"));
    QCOMPARE(errors, QStringList { "line 3: 'one' is not a valid integer value" });
}

void TestMessageStore::roundTrip()
{
    const TDynamicMessageArray held = {
        record("bob@x.com", "UIDL-abc", "Re: \"Offer\", today", 1, 4321, 'G'),
        record("NOADDRESS", "x y z", "\xe9t\xe9", 0, 5'000'000'000LL, 'B', true, true),
        record("amy@x.com", "7", "", -2, 0, 'F', false, true),
    };
    const QByteArray text = FormatSavedClassification(held);
    QStringList errors;
    QCOMPARE(ParseSavedClassification(linesOf(text), &errors), held);
    QVERIFY(errors.isEmpty());
}

void TestMessageStore::accountFileName_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QString>("base");
    QTest::newRow("mail program account") << Bob << QStringLiteral("OutlookExpressBobSmith");
    QTest::newRow("plain") << QStringLiteral("Manual") << QStringLiteral("Manual");
    QTest::newRow("blanks around") << QStringLiteral(" Eudora: bob ") << QStringLiteral("Eudorabob");
    QTest::newRow("non-ASCII kept") << QStringLiteral("Thunderbird: Zoë") << QStringLiteral("ThunderbirdZoë");
    QTest::newRow("other punctuation kept") << QStringLiteral("Pegasus: bob@x (home)")
                                            << QStringLiteral("Pegasusbob@x(home)");
    QTest::newRow("slash") << QStringLiteral("Netscape: a/b") << QStringLiteral("Account-Netscape%3A%20a%2Fb.acct");
    QTest::newRow("parent folder") << QStringLiteral("../../etc/x")
                                   << QStringLiteral("Account-%2E%2E%2F%2E%2E%2Fetc%2Fx.acct");
    QTest::newRow("backslash") << QStringLiteral("a\\b") << QStringLiteral("Account-a%5Cb.acct");
    QTest::newRow("tab") << QStringLiteral("a\tb") << QStringLiteral("Account-a%09b.acct");
    QTest::newRow("empty") << QString() << QStringLiteral("Account-.acct");
    QTest::newRow("only removed characters") << QStringLiteral(" .:") << QStringLiteral("Account-%20%2E%3A.acct");
    QTest::newRow("escaped non-ASCII") << QStringLiteral("é/") << QStringLiteral("Account-%C3%A9%2F.acct");
}

void TestMessageStore::accountFileName()
{
    QFETCH(QString, account);
    QFETCH(QString, base);
    QCOMPARE(AccountFileName(account, QStringLiteral(".vmg")), base + QStringLiteral(".vmg"));
    QCOMPARE(AccountFileName(account, QStringLiteral(".pvw")), base + QStringLiteral(".pvw"));
}

void TestMessageStore::unsafeNamesStayInFolderAndApart()
{
    kvtest::TestFolder folder;
    const QString longName = QString(300, QLatin1Char('a'));
    const QStringList names = {
        QStringLiteral("a/b"),
        QStringLiteral("a%2Fb"),
        QStringLiteral("Account-a%2Fb.acct"),
        QStringLiteral("a\\b"),
        QStringLiteral("a\nb"),
        QStringLiteral("a\rb"),
        QString(QChar(0)),
        QStringLiteral(".."),
        QStringLiteral("/"),
        QString(),
        longName,
        longName + QStringLiteral("b"),
        longName + QStringLiteral("/"),
        longName + QStringLiteral("//"),
        QStringLiteral("a\u0085b"),
    };
    QSet<QString> seen;
    for (const QString &name : names) {
        const QString file = AccountFileName(name, QStringLiteral(".pvw"));
        QVERIFY2(!seen.contains(file), qPrintable(file));
        seen.insert(file);
        QVERIFY(!file.contains(QLatin1Char('/')) && !file.contains(QLatin1Char('\\')));
        QVERIFY(!file.contains(QStringLiteral("..")));
        QVERIFY(file.toUtf8().size() <= 255);
        for (const QChar c : file)
            QVERIFY(c.category() != QChar::Other_Control);
        // Each of them is written and read back in the program folder.
        QVERIFY(SaveClassification(name, { record("a@x", "U", "s", 1, 2, 'G') }));
        TDynamicMessageArray held;
        LoadSavedClassification(name, held);
        QCOMPARE(held.size(), 1);
    }
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files).size(), names.size());
    QVERIFY(!QFile::exists(folder.file(kv::files::ErrorLog)));
}

void TestMessageStore::classificationFile()
{
    kvtest::TestFolder folder;
    const QString file = QStringLiteral("OutlookExpressBobSmith.pvw");
    const TDynamicMessageArray held = {
        record("bob@x.com", "U1", "Hi \"you\"", 1, 100, 'G'),
        record("", "U2", "lost", 0, 5, 'B'),
        record("spam@y.com", "U3", "Buy", 0, 200, 'B', true, true),
    };
    QVERIFY(SaveClassification(Bob, held));
    QCOMPARE(folder.read(file), QByteArray("\"bob@x.com\",\"U1\",\"Hi \x1fyou\x1f\",1,100,G,0,0\r\n"
                                           "\"spam@y.com\",\"U3\",\"Buy\",0,200,B,-1,-1\r\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList { file });

    TDynamicMessageArray loaded;
    LoadSavedClassification(Bob, loaded);
    QCOMPARE(loaded, (TDynamicMessageArray { held.at(0), held.at(2) }));

    // Held mail in memory (the preview window's decisions) is never replaced.
    TDynamicMessageArray inMemory = { record("me@x", "U9", "kept", 0, 1, 'F') };
    LoadSavedClassification(Bob, inMemory);
    QCOMPARE(inMemory.size(), 1);
    QCOMPARE(inMemory.at(0).UID, QByteArray("U9"));

    // Empty lines keep their slots; CR, LF and CR LF all end a line.
    QVERIFY(folder.write(file, "\r\n\"a@x\",\"U1\",\"s\",1,5,G,0,0\n\r\"b@x\",\"U2\",\"s\",0,6,B,0,0"));
    loaded.clear();
    LoadSavedClassification(Bob, loaded);
    QCOMPARE(loaded.size(), 4);
    QCOMPARE(loaded.at(0), rMessage {});
    QCOMPARE(loaded.at(1).UID, QByteArray("U1"));
    QCOMPARE(loaded.at(2), rMessage {});
    QCOMPARE(loaded.at(3).UID, QByteArray("U2"));

    // Nothing held: the file goes; again with no file: nothing happens.
    QVERIFY(SaveClassification(Bob, {}));
    QVERIFY(!QFile::exists(folder.file(file)));
    QVERIFY(SaveClassification(Bob, {}));
    loaded.clear();
    LoadSavedClassification(Bob, loaded);
    QVERIFY(loaded.isEmpty());
    QVERIFY(QDir(folder.path()).entryList(QDir::Files).isEmpty());
}

void TestMessageStore::classificationFileFailures()
{
    kvtest::TestFolder folder;
    const QString file = QStringLiteral("OutlookExpressBobSmith.pvw");

    // A bad line is skipped and logged; the lines around it still load.
    QVERIFY(folder.write(file, "\"a@x\",\"U1\",\"s\",1,5,G,0,0\r\n"
                               "\"b@x\",\"U2\",\"s\",1,5,G,maybe,0\r\n"
                               "\"c@x\",\"U3\",\"s\",0,6,B,0,0\r\n"));
    TDynamicMessageArray loaded;
    LoadSavedClassification(Bob, loaded);
    QCOMPARE(loaded.size(), 3);
    QCOMPARE(loaded.at(0).UID, QByteArray("U1"));
    QCOMPARE(loaded.at(1), rMessage {});
    QCOMPARE(loaded.at(2).UID, QByteArray("U3"));
    const QByteArray log = folder.read(kv::files::ErrorLog);
    QVERIFY2(log.contains(": skipped line 2: 'maybe' is not a valid boolean value\r\n"), log.constData());
    QCOMPARE(log.count("\r\n"), 1);

    // A file that cannot be read or written is logged; the old one stays.
    QVERIFY(QFile::remove(folder.file(file)));
    QVERIFY(QDir(folder.path()).mkpath(file + QStringLiteral("/inside")));
    LogCatcher catcher;
    loaded.clear();
    LoadSavedClassification(Bob, loaded, catcher.sink());
    QVERIFY(loaded.isEmpty());
    QCOMPARE(catcher.lines.size(), 1);
    QVERIFY(catcher.lines.at(0).startsWith(QStringLiteral("file read error on: ") + folder.file(file)));
    // The write's failure is told once, as every kept file's.
    QVERIFY(!SaveClassification(Bob, { record("a@x", "U1", "s", 1, 5, 'G') }));
    QVERIFY(!SaveClassification(Bob, { record("a@x", "U1", "s", 1, 5, 'G') }));
    QCOMPARE(catcher.lines.size(), 1);
    QCOMPARE(folder.read(kv::files::ErrorLog).count("file write error on: " + QFile::encodeName(folder.file(file))), 1);
    QVERIFY(QFileInfo(folder.file(file)).isDir());
}

void TestMessageStore::classificationFileRewrittenOnlyWhenItDiffers()
{
    kvtest::TestFolder folder;
    const QString file = folder.file(QStringLiteral("OutlookExpressBobSmith.pvw"));
    const auto inode = [&file] { return kv::fileStamp(file).inode; };
    const TDynamicMessageArray held = {
        record("bob@x.com", "U1", "Hi", 1, 100, 'G'),
        record("spam@y.com", "U2", "Buy", 0, 200, 'B', true),
    };
    QVERIFY(SaveClassification(Bob, held));
    const QByteArray text = FormatSavedClassification(held);
    const quint64 first = inode();
    // The same records again (a new copy, as the next scan builds them):
    // the file is left alone.
    QVERIFY(SaveClassification(Bob, TDynamicMessageArray(held.begin(), held.end())));
    QCOMPARE(inode(), first);

    // Another program's edit that keeps the size: the records are written
    // back.
    QByteArray edited = text;
    edited.replace("bob@x.com", "bob@x.org");
    QVERIFY(folder.write(QStringLiteral("OutlookExpressBobSmith.pvw"), edited));
    QVERIFY(SaveClassification(Bob, held));
    QCOMPARE(folder.read(QStringLiteral("OutlookExpressBobSmith.pvw")), text);

    // Every field that the file shows is written when it alone changes.
    const std::function<void(rMessage &)> changes[] = {
        [](rMessage &m) { m.Sender = "bob@x.org"; },
        [](rMessage &m) { m.UID = "U9"; },
        [](rMessage &m) { m.Subject = "Ho"; },
        [](rMessage &m) { m.ClientNumber = 2; },
        [](rMessage &m) { m.Size = 101; },
        [](rMessage &m) { m.Class = 'W'; },
        [](rMessage &m) { m.SeenInPreview = true; },
        [](rMessage &m) { m.StampUnchecked = true; },
    };
    for (const auto &change : changes) {
        TDynamicMessageArray changed = held;
        change(changed[0]);
        QVERIFY(SaveClassification(Bob, changed));
        QCOMPARE(folder.read(QStringLiteral("OutlookExpressBobSmith.pvw")), FormatSavedClassification(changed));
        QVERIFY(SaveClassification(Bob, held));
        QCOMPARE(folder.read(QStringLiteral("OutlookExpressBobSmith.pvw")), text);
    }
}

void TestMessageStore::stampCacheLookupAndSave()
{
    kvtest::TestFolder folder;
    const QString file = QStringLiteral("OutlookExpressBobSmith.vmg");
    QVERIFY(folder.write(file, "zeta:v.example\r\nAlpha:v.example\nalpha:V.EXAMPLE\r\rmid:v.example"));
    bool pending = false;
    TStampCache cache(Bob, { [&pending] { return pending; }, ClientErrorLog() });
    QCOMPARE(cache.FileName(), folder.file(file));
    QCOMPARE(cache.Stamps(), (QByteArrayList { "Alpha:v.example", "mid:v.example", "zeta:v.example" }));
    QVERIFY(!cache.IsSeen("alpha:v.example"));

    QVERIFY(cache.Lookup("ALPHA:V.Example"));
    QVERIFY(cache.IsSeen("alpha:v.example"));
    QVERIFY(!cache.Lookup("new:v.example"));
    cache.AddStamp("New:v.example");
    cache.AddStamp("NEW:V.EXAMPLE");
    QCOMPARE(cache.count(), 4);

    QVERIFY(cache.Save());
    QCOMPARE(folder.read(file), QByteArray("Alpha:v.example\r\nNew:v.example\r\n"));
    QVERIFY(cache.Save());
    QCOMPARE(folder.read(file), QByteArray("Alpha:v.example\r\nNew:v.example\r\n"));
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList { file });
}

void TestMessageStore::stampCachePrune_data()
{
    QTest::addColumn<int>("session");
    QTest::addColumn<QByteArray>("saved");
    enum { None, Pending, NotPending };
    const QByteArray all = "a:h\r\nb:h\r\nc:h\r\n";
    QTest::newRow("verification done: unseen go") << int(NotPending) << QByteArray("b:h\r\n");
    QTest::newRow("RSET verification pending: kept") << int(Pending) << all;
    QTest::newRow("no session: kept") << int(None) << all;
}

void TestMessageStore::stampCachePrune()
{
    QFETCH(int, session);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(QStringLiteral("Manual.vmg"), "c:h\r\nb:h\r\na:h\r\n"));
    rStampCacheSession link;
    if (session != 0)
        link.ReverifyRequested = [session] { return session == 1; };
    TStampCache cache(QStringLiteral("Manual"), link);
    QVERIFY(cache.Lookup("B:H"));
    QVERIFY(cache.Save());
    QTEST(folder.read(QStringLiteral("Manual.vmg")), "saved");
}

void TestMessageStore::stampCacheSavesOnDestruction()
{
    kvtest::TestFolder folder;
    {
        TStampCache cache(Bob);
        QCOMPARE(cache.count(), 0);
        cache.AddStamp("s1:h");
    }
    QCOMPARE(folder.read(QStringLiteral("OutlookExpressBobSmith.vmg")), QByteArray("s1:h\r\n"));

    // A cache file that cannot be written is logged once, for both saves, and
    // the destructor returns.
    QVERIFY(QDir(folder.path()).mkpath(QStringLiteral("Manual.vmg/inside")));
    LogCatcher catcher;
    {
        TStampCache cache(QStringLiteral("Manual"), { [] { return false; }, catcher.sink() });
        cache.AddStamp("s2:h");
        QVERIFY(!cache.Save());
    }
    QCOMPARE(catcher.lines.size(), 1);
    QVERIFY(catcher.lines.at(0).startsWith(QStringLiteral("file read error on: ")));
    const QByteArray told = "file write error on: " + QFile::encodeName(folder.file("Manual.vmg"));
    QCOMPARE(folder.read(kv::files::ErrorLog).count(told), 1);
}

QTEST_GUILESS_MAIN(TestMessageStore)
#include "tst_messagestore.moc"
