#include "Manifest.h"
#include "RtfText.h"

#include <QTest>

using Lines = QList<TManifestLine>;
Q_DECLARE_METATYPE(TManifestLine)

class TestManifest : public QObject
{
    Q_OBJECT
private slots:
    void rtfAndPlainText_data();
    void rtfAndPlainText();
    void manifestLinesAndNews_data();
    void manifestLinesAndNews();
    void versionsCompareAsNumbers_data();
    void versionsCompareAsNumbers();
    void fileNames_data();
    void fileNames();
    void fetchPlan();
};

void TestManifest::rtfAndPlainText_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");
    QTest::newRow("word processor file")
        << QByteArray("{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fnil\\fcharset0 Arial;}{\\f1 Courier;}}\r\n"
                      "{\\colortbl ;\\red255\\green0\\blue0;}\r\n{\\*\\generator Msftedit 5.41.15.1507;}"
                      "\\viewkind4\\uc1\\pard\\f0\\fs20 KestrelvanePE;3.2.0;KestrelvaneClient.eee\\par\r\n\\par\r\n"
                      "{\\b New:} faster\\tab checks\\par\r\n}")
        << QStringLiteral("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nNew: faster\tchecks\n");
    QTest::newRow("code page and unicode")
        << QByteArray("{\\rtf1 Caf\\'e9 \\'80 5\\par \\u8364\\'80 and \\uc2\\u8220 ??quote\\u8221\\'94\\'94\\par}")
        << QStringLiteral("Café € 5\n€ and “quote”\n");
    QTest::newRow("escapes and line break") << QByteArray("{\\rtf1 a\\{b\\}c\\\\d\\line e\\~f}")
                                            << QStringLiteral("a{b}c\\d\ne\u00A0f");
    QTest::newRow("plain text with CR LF") << QByteArray("A;1;a.eee\r\n\r\nNews\r\n")
                                           << QStringLiteral("A;1;a.eee\n\nNews\n");
    QTest::newRow("plain UTF-8") << QByteArray("Caf\xc3\xa9") << QStringLiteral("Café");
    QTest::newRow("plain Windows-1252") << QByteArray("Caf\xe9 \x80") << QStringLiteral("Café €");
    QTest::newRow("empty") << QByteArray() << QString();
    QTest::newRow("cut off RTF") << QByteArray("{\\rtf1 {\\fonttbl{\\f0 Arial;}}Hi\\'4") << QStringLiteral("Hi");
}

void TestManifest::rtfAndPlainText()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    QCOMPARE(RtfToText(data), text);
}

void TestManifest::manifestLinesAndNews_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<QString>("news");
    const TManifestLine client{"KestrelvanePE", "3.2.0", "KestrelvaneClient.eee"};
    QTest::newRow("manifest and news") << QStringLiteral("KestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nNews 1\nNews 2")
                                       << Lines{client} << QStringLiteral("News 1\nNews 2");
    QTest::newRow("blanks around fields")
        << QStringLiteral("  KestrelvanePE ;  3.2.0\t;  KestrelvaneClient.eee  \n\n") << Lines{client} << QString();
    QTest::newRow("another program's line")
        << QStringLiteral("OtherPE;9.9;Other.eee\nKestrelvanePE;3.2.0;KestrelvaneClient.eee\n\nx")
        << Lines{{"OtherPE", "9.9", "Other.eee"}, client} << QStringLiteral("x");
    QTest::newRow("matching line after the blank line")
        << QStringLiteral("OtherPE;1;o.eee\n   \nKestrelvanePE;3.2.0;KestrelvaneClient.eee")
        << Lines{{"OtherPE", "1", "o.eee"}} << QStringLiteral("KestrelvanePE;3.2.0;KestrelvaneClient.eee");
    QTest::newRow("no blank line") << QStringLiteral("KestrelvanePE;3.2.0;KestrelvaneClient.eee") << Lines{client}
                                   << QString();
    QTest::newRow("empty") << QString() << Lines{} << QString();
    QTest::newRow("fewer fields") << QStringLiteral("KestrelvanePE;3.2.0\n") << Lines{{"KestrelvanePE", "3.2.0", ""}}
                                  << QString();
}

void TestManifest::manifestLinesAndNews()
{
    QFETCH(QString, text);
    QFETCH(Lines, lines);
    QFETCH(QString, news);
    const TManifest manifest = ParseManifest(text);
    QCOMPARE(manifest.Lines, lines);
    QCOMPARE(manifest.News, news);
}

void TestManifest::versionsCompareAsNumbers_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("order");
    QTest::newRow("missing fields are 0") << "1.2.0" << "1.2.0.0" << 0;
    QTest::newRow("numbers, not text") << "1.10" << "1.9" << 1;
    QTest::newRow("older") << "3.0.9.9" << "3.1.0.0" << -1;
    QTest::newRow("letter case") << "3.1b" << "3.1B" << 0;
    QTest::newRow("forced version") << "3.1.0.0" << "xxx" << -1;
    QTest::newRow("blanks") << " 2.0 " << "2" << 0;
}

void TestManifest::versionsCompareAsNumbers()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, order);
    QCOMPARE(CompareVersions(a, b), order);
    QCOMPARE(CompareVersions(b, a), -order);
}

void TestManifest::fileNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("allowed");
    for (const char *ok : {"KestrelvaneClient.eee", "UpdateKestrelvane.eee", "Announce-12.rtf", "help_2-1.html"})
        QTest::newRow(ok) << QString::fromLatin1(ok) << true;
    for (const char *bad : {"../KestrelvaneClient.eee", "sub/Client.eee", "C:\\x.eee", ".profile", "", "a b.eee",
                            "Whitelist.lst", "KestrelvaneClient.Ini", "WFAccounts.INI", "Updater.ini", "Trust.WF",
                            "Account.pvw", "Account.vmg", "ErrorLog.txt", "Information.rtf", "x.eee\n"})
        QTest::newRow(qPrintable(QStringLiteral("refused: ") + QString::fromLatin1(bad))) << QString::fromLatin1(bad)
                                                                                          << false;
}

void TestManifest::fileNames()
{
    QFETCH(QString, name);
    QFETCH(bool, allowed);
    QCOMPARE(IsUpdatableFileName(name), allowed);
}

void TestManifest::fetchPlan()
{
    const TManifest manifest = ParseManifest(QStringLiteral("OtherPE;9.9;Other.eee\n"
                                                            "kestrelvanepe;3.2;KestrelvaneClient.eee\n"
                                                            "KestrelvanePE;3.1.0;Replyward.eee\n"
                                                            "KestrelvanePE;3.2;../../etc/x\n"
                                                            "KestrelvanePE;3.2.0;Announce-1.rtf\n\nnews"));
    // Only newer lines of this program; a bad name is refused, not fetched.
    TFetchPlan plan = PlanFetch(manifest, QStringLiteral("KestrelvanePE"), QStringLiteral("3.1.0.0"), false);
    QCOMPARE(plan.Files, (QStringList{"KestrelvaneClient.eee", "Announce-1.rtf"}));
    // Each file's signature is checked for the version of its own line.
    QCOMPARE(plan.Versions, (QStringList{"3.2", "3.2.0"}));
    QCOMPARE(plan.Refused, QStringList{"../../etc/x"});
    QCOMPARE(plan.ManifestVersion, QStringLiteral("3.2.0"));
    // Forced: everything the program's lines list.
    plan = PlanFetch(manifest, QStringLiteral("KestrelvanePE"), QStringLiteral("xxx"), true);
    QCOMPARE(plan.Files, (QStringList{"KestrelvaneClient.eee", "Replyward.eee", "Announce-1.rtf"}));
    // Up to date, or a replayed older manifest: nothing.
    plan = PlanFetch(manifest, QStringLiteral("KestrelvanePE"), QStringLiteral("3.2.0.0"), false);
    QVERIFY(plan.Files.isEmpty());
    plan = PlanFetch(manifest, QStringLiteral("KestrelvanePE"), QStringLiteral("4.0"), false);
    QVERIFY(plan.Files.isEmpty());
    QVERIFY(plan.Refused.isEmpty());
    // No program id: no line with one matches.
    QVERIFY(PlanFetch(manifest, QString(), QString(), false).ManifestVersion.isEmpty());
}

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
