// The whitelist over Whitelist.lst: entries, domains, change detection and
// the merge with another program's saves.
#include "FileNames.h"
#include "TestFolder.h"
#include "Whitelist.h"

#include <QDir>
#include <QTest>

class TestWhitelist : public QObject
{
    Q_OBJECT
private slots:
    void isWhitelisted_data();
    void isWhitelisted();
    void addStoresLowerCaseOnce();
    void controlCharactersNeverStored_data();
    void controlCharactersNeverStored();
    void emptyListWritesNothing();
    void duplicateLinesCountOnce();
    void additionsAppendedThenWrittenWholeSorted();
    void otherProgramsSavesAreTakenOver();
    void replywardEditsMergeWithClientAdditions();
    void savesDuringPassesAreSeen();
    void unreadableFileIsReportedAndKept();
};

void TestWhitelist::isWhitelisted_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<bool>("listed");
    const QByteArray list = "@@example.com\r\nbob@other.org\r\n";
    QTest::newRow("address") << list << QByteArray("bob@other.org") << true;
    QTest::newRow("address, case and blanks") << list << QByteArray("  BOB@Other.ORG\t") << true;
    QTest::newRow("other address of that domain") << list << QByteArray("carol@other.org") << false;
    QTest::newRow("domain entry") << list << QByteArray("Alice@Example.COM") << true;
    QTest::newRow("subdomain is not the domain") << list << QByteArray("x@mail.example.com") << false;
    QTest::newRow("domain after the first @") << list << QByteArray("a@b@example.com") << false;
    QTest::newRow("no @: empty domain") << list << QByteArray("example.com") << false;
    QTest::newRow("no @ matches only @@") << QByteArray("@@\r\n") << QByteArray("postmaster") << true;
    QTest::newRow("empty list") << QByteArray() << QByteArray("bob@other.org") << false;
    QTest::newRow("uppercase in file") << QByteArray("@@EXAMPLE.com\r\n") << QByteArray("a@example.COM") << true;
}

void TestWhitelist::isWhitelisted()
{
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, address);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, file));
    TWhitelist whitelist(folder.path());
    QVERIFY(whitelist.LoadWhitelist());
    QTEST(whitelist.IsWhitelisted(address), "listed");
}

void TestWhitelist::addStoresLowerCaseOnce()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "@@example.com\r\n"));
    TWhitelist whitelist(folder.path());
    QVERIFY(whitelist.LoadWhitelist());
    whitelist.AddToWhitelist("  Zed@Other.ORG \r\n");
    whitelist.AddToWhitelist("amy@x.com");
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("@@example.com\r\nzed@other.org\r\namy@x.com\r\n"));
    QCOMPARE(whitelist.Entries().lines(), (QByteArrayList { "@@example.com", "amy@x.com", "zed@other.org" }));
    const kv::FileStamp saved = kv::fileStamp(whitelist.WhitelistFile());
    whitelist.AddToWhitelist("ZED@other.org");
    whitelist.AddToWhitelist("anyone@EXAMPLE.com"); // listed through its domain: still added
    QVERIFY(kv::fileStamp(whitelist.WhitelistFile()) != saved);
    const kv::FileStamp again = kv::fileStamp(whitelist.WhitelistFile());
    whitelist.AddToWhitelist("Anyone@example.com");
    QCOMPARE(kv::fileStamp(whitelist.WhitelistFile()), again);
    QVERIFY(!whitelist.Changed());
}

// A control character inside an entry would split its line (CR, LF) or
// hide in it (NUL, ESC, DEL): neither the client's addition nor Replyward's
// edit writes it. Those at either end are trimmed away as blanks are.
void TestWhitelist::controlCharactersNeverStored_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("CR") << QByteArray("c@x.example\rd@evil.example");
    QTest::newRow("LF") << QByteArray("c@x.example\nd@evil.example");
    QTest::newRow("NUL") << QByteArray("c@x.exa\0mple", 12);
    QTest::newRow("tab") << QByteArray("c@x.exa\tmple");
    QTest::newRow("escape") << QByteArray("c@x.exa\x1bmple");
    QTest::newRow("DEL") << QByteArray("c@x.exa\x7fmple");
}

void TestWhitelist::controlCharactersNeverStored()
{
    QFETCH(QByteArray, address);
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "ann@x.com\r\n"));
    TWhitelist client(folder.path());
    QVERIFY(client.LoadWhitelist());
    client.AddToWhitelist(address);
    client.AddToWhitelist("\r\n Bob@X.com\0");
    TWhitelist replyward(folder.path());
    QVERIFY(replyward.LoadWhitelist());
    replyward.AddEntry(address);
    replyward.SaveWhitelist();
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("ann@x.com\r\nbob@x.com\r\n"));
    QVERIFY(!client.IsWhitelisted(address));
}

void TestWhitelist::emptyListWritesNothing()
{
    kvtest::TestFolder folder;
    TWhitelist whitelist(folder.path());
    QVERIFY(whitelist.LoadWhitelist());
    QVERIFY(!whitelist.IsWhitelisted("bob@x.com"));
    QVERIFY(!whitelist.IsWhitelisted(""));
    whitelist.SaveWhitelist();
    whitelist.AddToWhitelist("   ");
    QVERIFY(!QFile::exists(whitelist.WhitelistFile()));
    whitelist.AddToWhitelist("bob@x.com");
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("bob@x.com\r\n"));
    QVERIFY(whitelist.IsWhitelisted("Bob@X.com"));
}

void TestWhitelist::duplicateLinesCountOnce()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "b@x\r\na@x\r\nB@X\r\n"));
    TWhitelist whitelist(folder.path());
    QVERIFY(whitelist.LoadWhitelist());
    QCOMPARE(whitelist.Entries().lines(), (QByteArrayList { "a@x", "b@x" }));
    whitelist.AddToWhitelist("c@x");
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("a@x\r\nb@x\r\nc@x\r\n"));
}

// A new address is appended to the file, not the whole file written again,
// and another copy sees it at once; once the appended lines pass the limit,
// the file is written whole and sorted again.
void TestWhitelist::additionsAppendedThenWrittenWholeSorted()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "m@x\r\n"));
    TWhitelist client(folder.path());
    TWhitelist other(folder.path());
    QVERIFY(client.LoadWhitelist());
    QVERIFY(other.LoadWhitelist());
    const quint64 inode = kv::fileStamp(client.WhitelistFile()).inode;
    client.AddToWhitelist("Z@x");
    client.AddToWhitelist("a@x");
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("m@x\r\nz@x\r\na@x\r\n"));
    QCOMPARE(kv::fileStamp(client.WhitelistFile()).inode, inode);
    QVERIFY(other.IsWhitelisted("A@X"));
    QVERIFY(client.IsWhitelisted("z@x"));
    TSaveStringList sorted(true, TSaveStringList::Duplicates::Ignore);
    sorted.setText("m@x\r\nz@x\r\na@x\r\n");
    // The 64 lines appended are the limit for a short list: the next address
    // goes in with a whole write, the one after it is appended again.
    for (int i = 0; i < 64; ++i) {
        const QByteArray address = "n" + QByteArray::number(i) + "@x";
        client.AddToWhitelist(address);
        if (i < 63)
            sorted.add(address);
    }
    QCOMPARE(folder.read(kv::files::Whitelist), sorted.text() + "n63@x\r\n");
    QCOMPARE(client.Entries().count(), 67);
}

void TestWhitelist::otherProgramsSavesAreTakenOver()
{
    kvtest::TestFolder folder;
    TWhitelist client(folder.path());
    QVERIFY(client.LoadWhitelist());
    client.AddToWhitelist("ann@x.com");
    client.AddToWhitelist("bob@x.com");
    QVERIFY(client.IsWhitelisted("bob@x.com"));
    // Another program drops bob and adds cal within the same second, keeping
    // the size: only the finer stamp tells the files apart.
    QVERIFY(kv::writeFileAtomically(client.WhitelistFile(), "ann@x.com\r\ncal@x.com\r\n"));
    QVERIFY(!client.IsWhitelisted("bob@x.com"));
    QVERIFY(client.IsWhitelisted("cal@x.com"));
    QVERIFY(kv::writeFileAtomically(client.WhitelistFile(), "ann@x.com\r\n"));
    client.AddToWhitelist("dee@x.com");
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("ann@x.com\r\ndee@x.com\r\n"));
    // A missing file keeps the list in memory.
    QVERIFY(QFile::remove(client.WhitelistFile()));
    QVERIFY(client.IsWhitelisted("dee@x.com"));
}

void TestWhitelist::replywardEditsMergeWithClientAdditions()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "ann@x.com\r\nbob@x.com\r\n"));
    TWhitelist client(folder.path());
    TWhitelist replyward(folder.path());
    QVERIFY(client.LoadWhitelist());
    QVERIFY(replyward.LoadWhitelist());
    replyward.RemoveEntry("bob@x.com");
    replyward.AddEntry(" @@Example.COM ");
    QVERIFY(replyward.Changed());
    client.AddToWhitelist("cal@x.com"); // saved before Replyward's edits
    replyward.SaveWhitelist();
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("@@example.com\r\nann@x.com\r\ncal@x.com\r\n"));
    QCOMPARE(replyward.Entries().count(), 3);
    QVERIFY(!client.IsWhitelisted("bob@x.com"));
    QVERIFY(client.IsWhitelisted("any@example.com"));
    // Removing every entry writes an empty file.
    for (const QByteArray &entry : replyward.Entries().lines())
        replyward.RemoveEntry(entry);
    replyward.SaveWhitelist();
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray());
    QVERIFY(!client.IsWhitelisted("ann@x.com"));
}

void TestWhitelist::savesDuringPassesAreSeen()
{
    // A pass tests the file at its first look-up (a pass may look nothing
    // up) and again once the last nested pass has ended: no save by another
    // program is missed, and none splits a pass.
    kvtest::TestFolder folder;
    TWhitelist client(folder.path());
    QVERIFY(client.LoadWhitelist());
    client.BeginPass();
    QVERIFY(kv::writeFileAtomically(client.WhitelistFile(), "ann@x.com\r\n"));
    QVERIFY(client.IsWhitelisted("ann@x.com"));
    client.BeginPass();
    QVERIFY(kv::writeFileAtomically(client.WhitelistFile(), "bob@x.com\r\n"));
    QVERIFY(client.IsWhitelisted("ann@x.com"));
    QVERIFY(!client.IsWhitelisted("bob@x.com"));
    client.EndPass();
    client.EndPass();
    QVERIFY(client.IsWhitelisted("bob@x.com"));
    QVERIFY(!client.IsWhitelisted("ann@x.com"));
    // An end without a beginning leaves no pass open.
    client.EndPass();
    client.BeginPass();
    client.EndPass();
    QVERIFY(kv::writeFileAtomically(client.WhitelistFile(), "cal@x.com\r\n"));
    QVERIFY(client.IsWhitelisted("cal@x.com"));
}

void TestWhitelist::unreadableFileIsReportedAndKept()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(kv::files::Whitelist, "ann@x.com\r\n"));
    TWhitelist whitelist(folder.path());
    QStringList reported;
    whitelist.setErrorReporter([&reported](const QString &text) { reported.append(text); });
    QVERIFY(whitelist.LoadWhitelist());
    // The file is replaced by something that cannot be read as one.
    QVERIFY(QFile::remove(whitelist.WhitelistFile()));
    QVERIFY(QDir(folder.path()).mkpath(QString(kv::files::Whitelist) + "/inside"));
    QVERIFY(whitelist.IsWhitelisted("ann@x.com")); // the list in memory stands
    QVERIFY(whitelist.IsWhitelisted("ann@x.com"));
    QVERIFY(!whitelist.LoadWhitelist());
    QCOMPARE(reported.size(), 1);
    QVERIFY(reported.first().startsWith("file read error on: " + whitelist.WhitelistFile()));
    QCOMPARE(whitelist.LastError(), reported.first());
    QVERIFY_THROWS_EXCEPTION(EFileReadError, whitelist.AddToWhitelist("bob@x.com"));
    QVERIFY(whitelist.Changed());
    QVERIFY(QFileInfo::exists(folder.file(QString(kv::files::Whitelist) + "/inside")));
    // Once the file is readable again the pending addition is written.
    QVERIFY(QDir(whitelist.WhitelistFile()).removeRecursively());
    QVERIFY(folder.write(kv::files::Whitelist, "cal@x.com\r\n"));
    whitelist.SaveWhitelist();
    QCOMPARE(folder.read(kv::files::Whitelist), QByteArray("bob@x.com\r\ncal@x.com\r\n"));
}

QTEST_GUILESS_MAIN(TestWhitelist)
#include "tst_whitelist.moc"
