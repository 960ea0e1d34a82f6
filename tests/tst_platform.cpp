#include "QtDialogs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Files.h"
#include "ProgramFolder.h"
#include "TestFolder.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void errorLogLineFormat();
    void errorLogOnlyGrows();
    void programFolderFollowsHome();
    void atomicWriteReplacesWhole();
    void readDistinguishesMissingFromUnreadable();
    void readTakesOnlyRegularFiles_data();
    void readTakesOnlyRegularFiles();
    void fileStampSeesEverySave();
    void scriptedDialogsAnswerAndRecord();
    void dialogsWithoutDisplayAnswerAtOnce();
};

void TestPlatform::errorLogLineFormat()
{
    const QDateTime when(QDate(2026, 3, 7), QTime(9, 5, 4, 32));
    QCOMPARE(kv::errorLogLine(when, QStringLiteral("TClient: boom")), QByteArray("03/07 09:05:04:032 TClient: boom\r\n"));
    QCOMPARE(kv::errorLogLine(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59, 999)), QString()),
             QByteArray("12/31 23:59:59:999 \r\n"));
}

void TestPlatform::errorLogOnlyGrows()
{
    kvtest::TestFolder folder;
    kv::appendErrorLog(folder.path(), QStringLiteral("first"));
    kv::appendErrorLog(folder.path(), QStringLiteral("second"));
    const QByteArray log = folder.read(kv::files::ErrorLog);
    static const QRegularExpression line(QStringLiteral("^\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d (first|second)$"));
    const QList<QByteArray> lines = log.split('\n');
    QCOMPARE(lines.size(), 3);
    QVERIFY(lines.last().isEmpty());
    for (int i = 0; i < 2; ++i) {
        QVERIFY(lines.at(i).endsWith('\r'));
        QVERIFY(line.match(QString::fromLatin1(lines.at(i).chopped(1))).hasMatch());
    }
    QVERIFY(lines.at(0).contains("first"));
    // A folder that cannot be written is passed over silently.
    kv::appendErrorLog(folder.file("no/such/folder"), QStringLiteral("lost"));
}

void TestPlatform::programFolderFollowsHome()
{
    kvtest::TestFolder folder;
    QCOMPARE(kv::programFolder(), folder.path());
    QCOMPARE(kv::programFile(QStringLiteral("WFAccounts.ini")), folder.path() + QStringLiteral("/WFAccounts.ini"));
    // Programs are taken from beside the running one, also when the data
    // folder holds a file of that name.
    QVERIFY(folder.write(QStringLiteral("Configure"), "#!/bin/sh\n"));
    QFile::setPermissions(folder.file(QStringLiteral("Configure")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QCOMPARE(kv::programExecutable(QStringLiteral("Configure.exe")),
             QCoreApplication::applicationDirPath() + QStringLiteral("/Configure"));
    QCOMPARE(kv::programsFolder(), QCoreApplication::applicationDirPath());
    QVERIFY(kv::runtimeFolder().startsWith(folder.runtimePath()));
}

void TestPlatform::atomicWriteReplacesWhole()
{
    kvtest::TestFolder folder;
    const QString path = folder.file("list.lst");
    QVERIFY(kv::writeFileAtomically(path, "old\r\n"));
    QVERIFY(kv::writeFileAtomically(path, "new\r\nlines\r\n"));
    QCOMPARE(folder.read("list.lst"), QByteArray("new\r\nlines\r\n"));
    // No temporary file is left behind.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files), QStringList{"list.lst"});
    QString error;
    QVERIFY(!kv::writeFileAtomically(folder.file("missing/x.lst"), "x", &error));
    QVERIFY(!error.isEmpty());
}

void TestPlatform::readDistinguishesMissingFromUnreadable()
{
    kvtest::TestFolder folder;
    QByteArray data;
    QCOMPARE(kv::readWholeFile(folder.file("none"), &data), kv::ReadStatus::Missing);
    QVERIFY(folder.write("x", "abc"));
    QCOMPARE(kv::readWholeFile(folder.file("x"), &data), kv::ReadStatus::Ok);
    QCOMPARE(data, QByteArray("abc"));
    QDir().mkdir(folder.file("dir"));
    QString error;
    QCOMPARE(kv::readWholeFile(folder.file("dir"), &data, &error), kv::ReadStatus::Failed);
    QVERIFY(!error.isEmpty());
}

void TestPlatform::readTakesOnlyRegularFiles_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("readable");
    QTest::newRow("pipe") << "fifo" << false;
    QTest::newRow("link to /dev/zero") << "zero" << false;
    QTest::newRow("larger than the limit") << "large" << false;
    QTest::newRow("link to a regular file") << "link" << true;
    QTest::newRow("link to a pipe") << "fifolink" << false;
}

// A pipe waited for a writer for ever and /dev/zero never ended; neither may
// hang a reader or fill its memory.
void TestPlatform::readTakesOnlyRegularFiles()
{
    QFETCH(QString, kind);
    QFETCH(bool, readable);
    kvtest::TestFolder folder;
    const QString path = folder.file("user.reg");
    QVERIFY(folder.write("real.reg", "WINE REGISTRY Version 2\n"));
    QVERIFY(::mkfifo(QFile::encodeName(folder.file("pipe")).constData(), 0600) == 0);
    if (kind == QLatin1String("fifo")) {
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else if (kind == QLatin1String("zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else if (kind == QLatin1String("large")) {
        // Sparse: it takes no room on disk.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(kv::MaxReadFileSize + 1));
    } else if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(folder.file("real.reg"), path));
    } else {
        QVERIFY(QFile::link(folder.file("pipe"), path));
    }
    QByteArray data = "old";
    QString error;
    const kv::ReadStatus status = kv::readWholeFile(path, &data, &error);
    if (readable) {
        QCOMPARE(status, kv::ReadStatus::Ok);
        QCOMPARE(data, QByteArray("WINE REGISTRY Version 2\n"));
        return;
    }
    QCOMPARE(status, kv::ReadStatus::Failed);
    QVERIFY(data.isEmpty());
    QVERIFY2(error.contains(kind == QLatin1String("large") ? QStringLiteral("larger than") : QStringLiteral("not a regular file")),
             qPrintable(error));
    // A smaller limit of the caller's own counts too.
    QVERIFY(folder.write("big.ini", QByteArray(100, 'x')));
    QCOMPARE(kv::readWholeFile(folder.file("big.ini"), &data, &error, 99), kv::ReadStatus::Failed);
    QCOMPARE(kv::readWholeFile(folder.file("big.ini"), &data, &error, 100), kv::ReadStatus::Ok);
}

void TestPlatform::fileStampSeesEverySave()
{
    kvtest::TestFolder folder;
    const QString path = folder.file("Whitelist.lst");
    QVERIFY(!kv::fileStamp(path).exists);
    QVERIFY(kv::writeFileAtomically(path, "a@b.com\r\n"));
    const kv::FileStamp first = kv::fileStamp(path);
    QVERIFY(first.exists);
    QCOMPARE(first.size, 9);
    QCOMPARE(kv::fileStamp(path), first);
    // Same size, same second: a two-second file age would not tell these apart.
    QVERIFY(kv::writeFileAtomically(path, "c@d.com\r\n"));
    const kv::FileStamp second = kv::fileStamp(path);
    QVERIFY(second != first);
    // An in-place rewrite keeps the inode; the nanoseconds still differ.
    QVERIFY(folder.write("Whitelist.lst", "e@f.com\r\n"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1'700'000'000'123), QFileDevice::FileModificationTime));
    file.close();
    const kv::FileStamp third = kv::fileStamp(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::fromMSecsSinceEpoch(1'700'000'000'124), QFileDevice::FileModificationTime));
    file.close();
    const kv::FileStamp fourth = kv::fileStamp(path);
    QCOMPARE(fourth.inode, third.inode);
    QVERIFY(fourth != third);
}

void TestPlatform::scriptedDialogsAnswerAndRecord()
{
    kv::ScriptedDialogs dialogs;
    dialogs.addAnswer(QStringLiteral("Stamp"), 1);
    kv::Question q{QStringLiteral("Stamp"), QString(), QStringLiteral("Send?"), {"Send Now", "Later"}, 0};
    QCOMPARE(dialogs.ask(q), 1);
    QCOMPARE(dialogs.ask(q), 0); // script used up: the default
    dialogs.showMessage(QStringLiteral("Only one Kestrelvane Client can run at a time."));
    QCOMPARE(dialogs.shownTexts(),
             (QStringList{"Send?", "Send?", "Only one Kestrelvane Client can run at a time."}));
}

// Nobody could answer a box here: each takes its default at once and leaves
// its text in ErrorLog.txt (and on standard error).
void TestPlatform::dialogsWithoutDisplayAnswerAtOnce()
{
    kvtest::TestFolder folder;
    QVERIFY(!kv::windowsCanBeShown());
    kv::DialogProvider &dialogs = kv::dialogs();
    QVERIFY(dynamic_cast<kv::HeadlessDialogs *>(&dialogs));
    const kv::Question bypass{QStringLiteral("Bypass"), QStringLiteral("Bypass Kestrelvane?"),
                              QStringLiteral("The server does not answer.\r\nSend anyway?"), {"Yes", "No"}, 1};
    QCOMPARE(dialogs.ask(bypass), 1);
    const kv::Question noDefault{QStringLiteral("X"), QStringLiteral("T"), QStringLiteral("Which?"), {"A"}, -1};
    QCOMPARE(dialogs.ask(noDefault), -1);
    dialogs.showMessage(QStringLiteral("Saved."), QStringLiteral("Replyward"));
    QCOMPARE(dialogs.askSaveFileName({QStringLiteral("Save"), QStringLiteral("Save log"), QStringLiteral("log.txt"),
                                      QString(), QStringLiteral("txt")}),
             QString());
    const QByteArrayList lines = folder.read(kv::files::ErrorLog).split('\n');
    QCOMPARE(lines.size(), 5);
    QVERIFY(lines.at(0).endsWith(
        "No display: Bypass Kestrelvane?: The server does not answer. Send anyway? (answered \"No\")\r"));
    QVERIFY(lines.at(1).endsWith("No display: T: Which? (closed without an answer)\r"));
    QVERIFY(lines.at(2).endsWith("No display: Replyward: Saved.\r"));
    QVERIFY(lines.at(3).endsWith("No display: Save log: log.txt (no file chosen)\r"));
}

QTEST_GUILESS_MAIN(TestPlatform)
#include "tst_platform.moc"
