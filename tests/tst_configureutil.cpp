// Configure's helpers: prefix look-up, the file search and deletion by mask.
#include "ConfigureUtil.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

bool touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

} // namespace

class TestConfigureUtil : public QObject
{
    Q_OBJECT
private slots:
    void indexOfPrefix_data();
    void indexOfPrefix();
    void findFileInTree();
    void deleteFiles();
    void userName();
};

void TestConfigureUtil::indexOfPrefix_data()
{
    QTest::addColumn<QByteArrayList>("list");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("index");
    QTest::newRow("empty list") << QByteArrayList() << QByteArray("x") << -1;
    QTest::newRow("letter case aside") << QByteArrayList{"Mail.Server.x = 1", "mail.server.x"} << QByteArray("mail.server.x") << 0;
    QTest::newRow("list string begins the text") << QByteArrayList{"mail."} << QByteArray("mail.account.account1.server") << 0;
    QTest::newRow("empty text matches the first") << QByteArrayList{"a", "b"} << QByteArray() << 0;
    QTest::newRow("empty string matches only empty text") << QByteArrayList{"", "user_pref(\"mail"} << QByteArray("user_pref(\"mail") << 1;
    QTest::newRow("no match") << QByteArrayList{"user_pref(\"news"} << QByteArray("user_pref(\"mail") << -1;
}

void TestConfigureUtil::indexOfPrefix()
{
    QFETCH(QByteArrayList, list);
    QFETCH(QByteArray, text);
    QFETCH(int, index);
    QCOMPARE(IndexOfPrefix(list, text), index);
    int found = -2;
    QCOMPARE(FindPrefix(list, text, found), index != -1);
    QCOMPARE(found, index);
    QStringList strings;
    for (const QByteArray &s : list)
        strings.append(QString::fromLatin1(s));
    QCOMPARE(IndexOfPrefix(strings, QString::fromLatin1(text)), index);
}

void TestConfigureUtil::findFileInTree()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QCOMPARE(FindFileInTree(root + QStringLiteral("/missing"), QStringLiteral("prefs.js")), QString());
    QVERIFY(touch(root + QStringLiteral("/a/b/c/prefs.js")));
    QVERIFY(touch(root + QStringLiteral("/.hidden/prefs.js")));
    QCOMPARE(FindFileInTree(root, QStringLiteral("Prefs.js")), root + QStringLiteral("/a/b/c/prefs.js"));
    // One in the start folder comes first.
    QVERIFY(touch(root + QStringLiteral("/PREFS.JS")));
    QCOMPARE(FindFileInTree(root, QStringLiteral("prefs.js")), root + QStringLiteral("/PREFS.JS"));
    // Folders starting with '.' and links to folders are not entered.
    QTemporaryDir other;
    QVERIFY(touch(other.path() + QStringLiteral("/x/secret.ini")));
    QVERIFY(QFile::link(other.path(), root + QStringLiteral("/link")));
    QCOMPARE(FindFileInTree(root, QStringLiteral("secret.ini")), QString());
    QVERIFY(touch(root + QStringLiteral("/.h/only.ini")));
    QCOMPARE(FindFileInTree(root, QStringLiteral("only.ini")), QString());
    // A folder named like the file is no match.
    QVERIFY(QDir().mkpath(root + QStringLiteral("/d/target.ini")));
    QCOMPARE(FindFileInTree(root, QStringLiteral("target.ini")), QString());
}

void TestConfigureUtil::deleteFiles()
{
    QTemporaryDir dir;
    const QString root = dir.path();
    QVERIFY(touch(root + QStringLiteral("/a.ini")));
    QVERIFY(touch(root + QStringLiteral("/b.INI")));
    QVERIFY(touch(root + QStringLiteral("/keep.txt")));
    QVERIFY(touch(root + QStringLiteral("/kestrelvane01Update.exe")));
    QVERIFY(DeleteFiles(root + QStringLiteral("/*.ini")));
    QVERIFY(!QFile::exists(root + QStringLiteral("/a.ini")));
    QVERIFY(QFile::exists(root + QStringLiteral("/keep.txt")));
    QVERIFY(DeleteFiles(root + QStringLiteral("/kestrelvane??Update.exe")));
    QVERIFY(!QFile::exists(root + QStringLiteral("/kestrelvane01Update.exe")));
    QVERIFY(!DeleteFiles(root + QStringLiteral("/*.vmg")));
}

void TestConfigureUtil::userName()
{
    const QString name = GetWindowsUserName();
    QVERIFY(!name.isEmpty());
    QVERIFY(name.size() < 64);
}

QTEST_GUILESS_MAIN(TestConfigureUtil)
#include "tst_configureutil.moc"
