// WFAccounts.ini as Configure keeps it: key order, defaults, free proxy
// ports and serial numbers.
#include "WFAccounts.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Succeeds only when the file opened and every byte was written, so a short write fails the
// QVERIFY around it.
bool writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
}

// A file that is absent or cannot be opened reads as an empty array, so comparisons fail instead
// of throwing.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

// Each slot works in its own QTemporaryDir, so the store finds either no WFAccounts.ini at all or
// only the fixture that slot wrote.
class TestAccountStore : public QObject
{
    Q_OBJECT
private slots:
    void writesKeysInOrder();
    void writesSecurityAfterTheOthers();
    void newAccountStartsClean();
    void readsWithDefaults();
    void readOfMissingSectionKeepsRecord();
    void serverFieldsKeepTheRest();
    void freePorts_data();
    void freePorts();
    void serialsAreNeverReused();
};

void TestAccountStore::writesKeysInOrder()
{
    QTemporaryDir dir;
    TWFAccounts store(dir.path());
    store.NewAccount(QStringLiteral("Outlook Express: Work"));
    store.AccountVars.Installed = true;
    store.AccountVars.SMTPHost = QStringLiteral("smtp.example.org");
    store.AccountVars.POPHost = QStringLiteral("pop.example.org");
    store.AccountVars.OldSMTPPort = 587;
    store.AccountVars.OldPOPPort = 995;
    store.AccountVars.EMailAddress = QStringLiteral("me@example.org");
    store.WriteAccount(store.AccountVars.AccountName);
    // Fields left unset still appear in the text: an empty OLD POP Host, local ports 2500 and 2501
    // (the first free pair in an empty store) and Serial 1.
    QCOMPARE(readFile(dir.filePath(QStringLiteral("WFAccounts.ini"))),
             QByteArray("[Outlook Express: Work]\r\n"
                        "Account Name=Outlook Express: Work\r\n"
                        "Account Type=Auto\r\n"
                        "Installed=1\r\n"
                        "OLD SMTP Port=587\r\n"
                        "OLD POP Host=\r\n"
                        "OLD POP Port=995\r\n"
                        "SMTP Port=2500\r\n"
                        "POP Port=2501\r\n"
                        "SMTP Host=smtp.example.org\r\n"
                        "POP Host=pop.example.org\r\n"
                        "eMail Address=me@example.org\r\n"
                        "Serial=1\r\n"));
    TWFAccounts again(dir.path());
    // The section is found by its name in lower case, and the record read back must equal the one
    // written in every field.
    QVERIFY(again.ReadAccount(QStringLiteral("outlook express: work")));
    QCOMPARE(again.AccountVars, store.AccountVars);
}

void TestAccountStore::writesSecurityAfterTheOthers()
{
    QTemporaryDir dir;
    TWFAccounts store(dir.path());
    store.NewAccount(QStringLiteral("Thunderbird: (D)account1-a"));
    store.AccountVars.Installed = true;
    store.AccountVars.POPSecurity = QStringLiteral("TLS");
    store.AccountVars.SMTPSecurity = QStringLiteral("STARTTLS");
    store.WriteAccount(store.AccountVars.AccountName);
    // Only the tail is checked: the two security keys come after Serial, POP before SMTP.
    QVERIFY(readFile(dir.filePath(QStringLiteral("WFAccounts.ini")))
                .endsWith("Serial=1\r\nPOP Security=TLS\r\nSMTP Security=STARTTLS\r\n"));
    TWFAccounts again(dir.path());
    QVERIFY(again.ReadAccount(store.AccountVars.AccountName));
    QCOMPARE(again.AccountVars, store.AccountVars);
}

void TestAccountStore::newAccountStartsClean()
{
    // After an account with TLS was loaded, the next new one inherits
    // nothing of it: a plain server must not be spoken to with TLS.
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("WFAccounts.ini")),
                      "[Old]\r\nInstalled=1\r\nOLD SMTP Port=465\r\nOLD POP Port=995\r\nOLD POP Host=pop.old.com\r\n"
                      "SMTP Port=2500\r\nPOP Port=2501\r\nSerial=3\r\nPOP Security=TLS\r\nSMTP Security=STARTTLS\r\n"));
    TWFAccounts store(dir.path());
    QVERIFY(store.ReadAccount(QStringLiteral("Old")));
    // Old holds ports 2500/2501 and serial 3, so the new account gets 2502/2503 and serial 4 and
    // nothing else from Old.
    store.NewAccount(QStringLiteral("New"));
    // A default-constructed record is the baseline, so comparing whole records catches any field
    // carried over.
    rAccountVars clean;
    clean.AccountName = QStringLiteral("New");
    clean.LocalSMTPPort = 2502;
    clean.LocalPOPPort = 2503;
    clean.Serial = 4;
    QCOMPARE(store.AccountVars, clean);
}

void TestAccountStore::readsWithDefaults()
{
    QTemporaryDir dir;
    // Old ports in any letter case, as the client's Advanced page writes
    // them; a value that is no number reads as the default.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("WFAccounts.ini")),
                      "[A]\r\nold smtp PORT=587\r\nOld Pop Port=995\r\nInstalled=7\r\nSerial=x\r\n"
                      "[B]\r\nSMTP Port=2502\r\n"));
    TWFAccounts store(dir.path());
    QVERIFY(store.ReadAccount(QStringLiteral("A")));
    QCOMPARE(store.AccountVars.OldSMTPPort, 587);
    QCOMPARE(store.AccountVars.OldPOPPort, 995);
    QCOMPARE(store.AccountVars.Installed, true);
    QCOMPARE(store.AccountVars.Serial, 0);
    // B has only SMTP Port, so every other field must come out at its default, including type Auto
    // and old ports 25 and 110.
    QVERIFY(store.ReadAccount(QStringLiteral("B")));
    rAccountVars defaults;
    defaults.LocalSMTPPort = 2502;
    QCOMPARE(store.AccountVars, defaults);
    QCOMPARE(store.AccountVars.AccountType, QStringLiteral("Auto"));
    QCOMPARE(store.AccountVars.OldSMTPPort, 25);
    QCOMPARE(store.AccountVars.OldPOPPort, 110);
}

void TestAccountStore::readOfMissingSectionKeepsRecord()
{
    QTemporaryDir dir;
    TWFAccounts store(dir.path());
    store.AccountVars.AccountName = QStringLiteral("kept");
    // A failed read returns false, leaves the current record as it was and creates no file.
    QVERIFY(!store.ReadAccount(QStringLiteral("missing")));
    QCOMPARE(store.AccountVars.AccountName, QStringLiteral("kept"));
    QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("WFAccounts.ini"))));
}

void TestAccountStore::serverFieldsKeepTheRest()
{
    // The client's edit of a section an older version wrote: its keys keep
    // their spellings and places, missing ones come after in the store's,
    // and the keys the client does not edit stay as they were.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("WFAccounts.ini"));
    QVERIFY(writeFile(path, "[A]\r\nAccount Type=Manual\r\nInstalled=1\r\nSMTP Host=smtp.a\r\n"
                            "old pop port=995\r\nSerial=7\r\nPOP Security=TLS\r\n"));
    TWFAccounts store(dir.path());
    QVERIFY(store.ReadAccount(QStringLiteral("A")));
    store.AccountVars.SMTPHost = QStringLiteral("smtp2.a");
    store.AccountVars.OldPOPPort = 1995;
    store.AccountVars.SMTPSecurity = QStringLiteral("STARTTLS");
    // SMTP Port and POP Port, which the section never had, are appended as 0, while OLD SMTP Port
    // is appended with its default 25.
    store.WriteServerFields(QStringLiteral("A"));
    QCOMPARE(readFile(path), QByteArray("[A]\r\nAccount Type=Manual\r\nInstalled=1\r\nSMTP Host=smtp2.a\r\n"
                                        "old pop port=1995\r\nSerial=7\r\nPOP Security=TLS\r\nSMTP Port=0\r\n"
                                        "OLD SMTP Port=25\r\nPOP Port=0\r\nPOP Host=\r\neMail Address=\r\n"
                                        "SMTP Security=STARTTLS\r\n"));
}

// Each row gives the file's contents and the SMTP port expected; POP is always one above it. In
// the POP row, 2503 blocks the pair 2502/2503 and 2500/2501 is taken, so 2504 is expected.
void TestAccountStore::freePorts_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("smtp");
    QTest::newRow("no file") << QByteArray() << 2500;
    // The sections here end lines with a bare LF rather than CRLF, and they must still be read.
    QTest::newRow("a gap is filled first") << QByteArray("[a]\nSMTP Port=2500\nPOP Port=2501\n[b]\nSMTP Port=2504\nPOP Port=2505\n") << 2502;
    // Manual and automatic, connected or not: every section's ports count.
    QTest::newRow("a POP port takes its pair") << QByteArray("[a]\nSMTP Port=2600\nPOP Port=2503\n[b]\nSMTP Port=2500\nPOP Port=2501\n") << 2504;
    // An SMTP port of 2501 blocks the pair 2500/2501, so the search moves on to 2502.
    QTest::newRow("odd SMTP port") << QByteArray("[a]\nSMTP Port=2501\nPOP Port=2400\n") << 2502;
    QByteArray full;
    // Builds 51 sections, s2500 to s2600 in steps of 2, each taking one pair of ports.
    for (int port = 2500; port <= 2600; port += 2)
        full += "[s" + QByteArray::number(port) + "]\nSMTP Port=" + QByteArray::number(port) + "\nPOP Port="
                + QByteArray::number(port + 1) + "\n";
    // Past 2600 the search goes on, so no two accounts share a pair.
    QTest::newRow("2500 to 2600 taken") << full << 2602;
    QTest::newRow("2602 taken too") << full + "[x]\nSMTP Port=2602\nPOP Port=2603\n" << 2604;
}

void TestAccountStore::freePorts()
{
    QFETCH(QByteArray, file);
    QFETCH(int, smtp);
    QTemporaryDir dir;
    // An empty file column means no WFAccounts.ini is written at all, which is the no-file row.
    if (!file.isEmpty())
        QVERIFY(writeFile(dir.filePath(QStringLiteral("WFAccounts.ini")), file));
    TWFAccounts store(dir.path());
    int smtpPort = 0;
    int popPort = 0;
    // Both results come back through the reference arguments, which start at 0.
    store.FindFreePorts(smtpPort, popPort);
    QCOMPARE(smtpPort, smtp);
    QCOMPARE(popPort, smtp + 1);
}

void TestAccountStore::serialsAreNeverReused()
{
    QTemporaryDir dir;
    // Serial 9 belongs to an account of a program the scan no longer lists.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("WFAccounts.ini")),
                      "[listed]\r\nSerial=3\r\nSMTP Port=2500\r\n[gone]\r\nSerial=9\r\nSMTP Port=2502\r\n"));
    TWFAccounts store(dir.path());
    // The scan is made to report 3 as the highest serial, yet the file holds 9, so the new serial
    // must be 9 plus 1.
    store.MaxSerial = 3;
    store.NewAccount(QStringLiteral("new"));
    QCOMPARE(store.AccountVars.Serial, 10);
    // Ports 2500 and 2502 are taken by the two sections, so the first free pair starts at 2504.
    QCOMPARE(store.AccountVars.LocalSMTPPort, 2504);
    QCOMPARE(store.AccountVars.AccountType, QStringLiteral("Auto"));
    QVERIFY(!store.AccountVars.Installed);
    // An install that failed wrote nothing: its ports go to the next new
    // account, its serial does not.
    store.NewAccount(QStringLiteral("next"));
    QCOMPARE(store.AccountVars.Serial, 11);
    QCOMPARE(store.AccountVars.LocalSMTPPort, 2504);
}

QTEST_GUILESS_MAIN(TestAccountStore)
#include "tst_accountstore.moc"
