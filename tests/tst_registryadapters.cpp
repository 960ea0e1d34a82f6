// Outlook Express, Outlook 9x, Outlook 2000 and XP Outlook: their accounts
// in a Wine prefix's user.reg, listed, connected, checked and restored.
#include "AdapterWorld.h"
#include "MailProgramFile.h"
#include "RegistryValues.h"

#include <QTest>

using kvtest::AdapterWorld;

namespace {

// One account key in Wine's format.
QByteArray key(const QByteArray &path, const QByteArray &values)
{
    return "[" + path + "] 1700000000\n#time=1da0000000000000\n" + values + "\n";
}

const QByteArray Express = "Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\";
const QByteArray Office = "Software\\\\Microsoft\\\\Office\\\\";
const QByteArray Omi = "Software\\\\Microsoft\\\\Office\\\\Outlook\\\\OMI Account Manager\\\\Accounts\\\\";
const QByteArray Profiles = "Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\Windows Messaging Subsystem\\\\Profiles\\\\";

// An account as Outlook Express writes it: text servers, ports as DWORDs.
const QByteArray WorkValues = "\"Account Name\"=\"Work\"\n"
                              "\"POP3 Port\"=dword:0000006e\n"
                              "\"POP3 Server\"=\"pop.a.com\"\n"
                              "\"SMTP Email Address\"=\"me@a.com\"\n"
                              "\"SMTP Port\"=dword:0000024b\n"
                              "\"SMTP Server\"=\"smtp.a.com\"\n";

// Outlook 2000 keeps texts as binary UTF-16 with their terminating zero.
const QByteArray BinaryValues = "\"Account Name\"=hex:48,00,6f,00,6d,00,65,00,00,00\n"
                                "\"POP3 Server\"=hex:70,00,6f,00,70,00,2e,00,61,00,2e,00,63,00,6f,00,6d,00,00,00\n"
                                "\"SMTP Email Address\"=hex:6d,00,65,00,40,00,61,00,2e,00,63,00,6f,00,6d,00,00,00\n"
                                "\"SMTP Server\"=hex:73,00,6d,00,2e,00,61,00,2e,00,63,00,6f,00,6d,00,00,00\n";

} // namespace

class TestRegistryAdapters : public QObject
{
    Q_OBJECT
private slots:
    void findsAccounts_data();
    void findsAccounts();
    void roundTrip_data();
    void roundTrip();
    void installRecordsTheAccount();
    void secureConnection_data();
    void secureConnection();
    void missingPortsAndServer();
    void binaryValues();
    void refusals_data();
    void refusals();
    void verifyCases_data();
    void verifyCases();
    void stillUsesProxy_data();
    void stillUsesProxy();
    void uninstallLeavesUserChangesAlone();
    void accountsThatCannotBeFound();
    void officeVersionsAllOrNone();
    void damagedRegistryIsRefused();
};

void TestRegistryAdapters::findsAccounts_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("express, duplicates numbered, keys without an address skipped")
        << int(rowOutlookExpress)
        << key(Express + "00000001", WorkValues) + key(Express + "00000002", "\"Account Name\"=\"News\"\n\"NNTP Server\"=\"news\"\n")
               + key(Express + "00000003", "\"Account Name\"=\"work\"\n\"Email\"=\"w@b.com\"\n")
        << QStringList{"Outlook Express: Work", "Outlook Express: work(1)"};
    QTest::newRow("9x, every numbered version, the same name twice")
        << int(rowOutlook9x)
        << key(Office + "9.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work", "\"SMTP Server\"=\"\"\n")
               + key(Office + "10.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work", "\"SMTP Server\"=\"s\"\n")
               + key(Office + "10.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\News", "\"NNTP Server\"=\"n\"\n")
               + key(Office + "Outlook\\\\Internet Account Manager\\\\Accounts\\\\Other", "\"SMTP Server\"=\"s\"\n")
        << QStringList{"Outlook: Work", "Outlook: Work(1)"};
    QTest::newRow("2000, a binary account name")
        << int(rowOutlook200x) << key(Omi + "00000001", BinaryValues)
        << QStringList{"Outlook 2000 or Express Imported: Home"};
    QTest::newRow("xp, profile and name joined by character 31")
        << int(rowXPOutlook)
        << key(Profiles + "Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002", WorkValues)
               + key(Profiles + "Other\\\\0a0d020000000000c000000000000046", "\"x\"=\"y\"\n")
        << QStringList{QStringLiteral("Outlook") + QChar(31) + QStringLiteral("Work")};
}

void TestRegistryAdapters::findsAccounts()
{
    QFETCH(int, row);
    QFETCH(QByteArray, keys);
    QFETCH(QStringList, expected);
    AdapterWorld world;
    world.writeRegistry(keys);
    QCOMPARE(world.find(row), expected);
    for (int r : std::as_const(world.rows))
        QCOMPARE(r, row);
}

void TestRegistryAdapters::roundTrip_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("text");

    QTest::newRow("express") << int(rowOutlookExpress) << key(Express + "00000001", WorkValues) << "Outlook Express: Work";
    QTest::newRow("9x, two versions")
        << int(rowOutlook9x)
        << key(Office + "8.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work", WorkValues)
               + key(Office + "9.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work", WorkValues)
        << "Outlook: Work";
    QTest::newRow("2000, binary texts") << int(rowOutlook200x)
                                        << key(Omi + "00000001", BinaryValues + "\"POP3 Port\"=dword:0000006e\n\"SMTP Port\"=dword:00000019\n")
                                        << "Outlook 2000 or Express Imported: Home";
    QTest::newRow("xp") << int(rowXPOutlook)
                        << key(Profiles + "Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002", WorkValues)
                        << QStringLiteral("Outlook") + QChar(31) + QStringLiteral(" Work");
    // Names with brackets are listed in their safe form and found by it.
    const QByteArray bracketed = QByteArray(WorkValues).replace("\"Work\"", "\"Work [2]\"");
    QTest::newRow("express, brackets in the name") << int(rowOutlookExpress) << key(Express + "00000001", bracketed)
                                                   << "Outlook Express: Work _2_";
    QTest::newRow("xp, brackets in the name")
        << int(rowXPOutlook) << key(Profiles + "Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002", bracketed)
        << QStringLiteral("Outlook") + QChar(31) + QStringLiteral(" Work _2_");
}

// Install points the account at the proxy, verify sees it, uninstall puts
// back the very bytes of the file.
void TestRegistryAdapters::roundTrip()
{
    QFETCH(int, row);
    QFETCH(QByteArray, keys);
    QFETCH(QString, text);
    AdapterWorld world;
    world.writeRegistry(keys);
    const QByteArray original = AdapterWorld::readFile(world.userReg());
    // Listed so (the blank after a profile's separator aside).
    QVERIFY2(world.find(row).replaceInStrings(QChar(31), QStringLiteral("\x1f ")).contains(text),
             qPrintable(world.items.join(QLatin1Char('|'))));

    rAccountVars account = AdapterWorld::fresh(text);
    QVERIFY(world.run(row, amInstall, account));
    const QByteArray installed = AdapterWorld::readFile(world.userReg());
    QVERIFY(installed != original);
    QVERIFY(!installed.contains("smtp.a.com"));
    QCOMPARE(account.POPHost, QStringLiteral("pop.a.com"));
    QCOMPARE(account.EMailAddress, QStringLiteral("me@a.com"));

    rAccountVars check = account;
    check.EMailAddress.clear();
    QVERIFY(world.run(row, amVerify, check));
    QCOMPARE(check.EMailAddress, QStringLiteral("me@a.com"));
    QCOMPARE(AdapterWorld::readFile(world.userReg()), installed);

    QVERIFY(world.run(row, amUninstall, account));
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);
    QCOMPARE(account.LocalSMTPPort, 0);
    QCOMPARE(account.LocalPOPPort, 0);
    QVERIFY(account.SMTPHost.isEmpty() && account.POPHost.isEmpty() && account.EMailAddress.isEmpty());
    QVERIFY(!world.run(row, amVerify, account));
}

void TestRegistryAdapters::installRecordsTheAccount()
{
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", WorkValues));
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express:  work "), 2504);
    QVERIFY(world.run(rowOutlookExpress, amInstall, account));
    QCOMPARE(account.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(account.POPHost, QStringLiteral("pop.a.com"));
    QCOMPARE(account.OldSMTPPort, 587);
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.OldPOPHost, QStringLiteral("stale")); // not this adapter's field
    const QByteArray text = AdapterWorld::readFile(world.userReg());
    QVERIFY(text.contains("\"SMTP Server\"=\"LOCALHOST\"\n"));
    QVERIFY(text.contains("\"POP3 Server\"=\"LOCALHOST\"\n"));
    QVERIFY(text.contains("\"SMTP Port\"=dword:000009c8\n"));
    QVERIFY(text.contains("\"POP3 Port\"=dword:000009c9\n"));
}

void TestRegistryAdapters::secureConnection_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pop");
    QTest::addColumn<QString>("smtp");

    const auto express = [](const QByteArray &popPort, const QByteArray &popSecure, const QByteArray &smtpPort,
                            const QByteArray &smtpSecure) {
        return key(Express + "00000001", "\"Account Name\"=\"Work\"\n\"POP3 Port\"=dword:" + popPort
                                             + "\n\"POP3 Secure Connection\"=dword:" + popSecure
                                             + "\n\"POP3 Server\"=\"pop.a.com\"\n\"SMTP Email Address\"=\"me@a.com\"\n"
                                               "\"SMTP Port\"=dword:"
                                             + smtpPort + "\n\"SMTP Secure Connection\"=dword:" + smtpSecure
                                             + "\n\"SMTP Server\"=\"smtp.a.com\"\n");
    };
    const QString work = QStringLiteral("Outlook Express: Work");
    QTest::newRow("secure on 995 and 465: TLS from the first byte")
        << int(rowOutlookExpress) << express("000003e3", "00000001", "000001d1", "00000001") << work << "TLS" << "TLS";
    QTest::newRow("secure SMTP on 587 and 25 sends STARTTLS, POP3 is TLS on any port")
        << int(rowOutlookExpress) << express("0000006e", "00000001", "0000024b", "00000001") << work << "TLS" << "STARTTLS";
    QTest::newRow("plain: nothing recorded, the port rule holds")
        << int(rowOutlookExpress) << express("000003e3", "00000000", "00000019", "00000000") << work << "" << "";
    QTest::newRow("no such values") << int(rowOutlookExpress) << key(Express + "00000001", WorkValues) << work << "" << "";
    QTest::newRow("profile values")
        << int(rowXPOutlook)
        << key(Profiles + "Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002",
               WorkValues + "\"POP3 Use SSL\"=dword:00000001\n\"SMTP Use SSL\"=dword:00000001\n")
        << QStringLiteral("Outlook") + QChar(31) + QStringLiteral("Work") << "TLS" << "STARTTLS";
    QTest::newRow("9x, both versions")
        << int(rowOutlook9x)
        << key(Office + "8.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work",
               WorkValues + "\"SMTP Secure Connection\"=dword:00000001\n")
               + key(Office + "9.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work",
                     WorkValues + "\"SMTP Secure Connection\"=dword:00000001\n")
        << "Outlook: Work" << "" << "STARTTLS";
}

// The program's secure connection is recorded as the account's security and
// turned off, as the local port is plain text; verify wants it off, and
// uninstall gives back the very bytes of the file.
void TestRegistryAdapters::secureConnection()
{
    QFETCH(int, row);
    QFETCH(QByteArray, keys);
    QFETCH(QString, text);
    QFETCH(QString, pop);
    QFETCH(QString, smtp);
    AdapterWorld world;
    world.writeRegistry(keys);
    const QByteArray original = AdapterWorld::readFile(world.userReg());

    rAccountVars account = AdapterWorld::fresh(text);
    account.POPSecurity = account.SMTPSecurity = QStringLiteral("stale");
    QVERIFY(world.run(row, amInstall, account));
    QCOMPARE(account.POPSecurity, pop);
    QCOMPARE(account.SMTPSecurity, smtp);
    const QByteArray installed = AdapterWorld::readFile(world.userReg());
    for (const char *name : {"Secure Connection\"=dword:00000001", "Use SSL\"=dword:00000001"})
        QVERIFY(!installed.contains(name));
    rAccountVars check = account;
    QVERIFY(world.run(row, amVerify, check));

    QVERIFY(world.run(row, amUninstall, account));
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);

    // The user turning the secure connection back on in the program undoes
    // the connection to the proxy.
    if (!pop.isEmpty() || !smtp.isEmpty()) {
        const QByteArray installedKeys = installed.mid(installed.indexOf("\n[") + 1);
        world.writeRegistry(installedKeys);
        QVERIFY(world.run(row, amVerify, check));
        world.writeRegistry(QByteArray(installedKeys).replace("Secure Connection\"=dword:00000000", "Secure Connection\"=dword:00000001")
                                .replace("Use SSL\"=dword:00000000", "Use SSL\"=dword:00000001"));
        QVERIFY(!world.run(row, amVerify, check));
    }
}

// Values that are missing read as nothing: the ports as 25 and 110, written
// back as values on uninstall; a missing server becomes an 18-byte binary.
void TestRegistryAdapters::missingPortsAndServer()
{
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", "\"Account Name\"=\"Bare\"\n\"Email\"=\"b@c.com\"\n\"POP3 Server\"=\"pop.c.com\"\n"));
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Bare"));
    QVERIFY(world.run(rowOutlookExpress, amInstall, account));
    QCOMPARE(account.OldSMTPPort, 25);
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.SMTPHost, QString());
    QCOMPARE(account.EMailAddress, QStringLiteral("b@c.com"));
    kv::Registry &reg = world.Reg();
    QVERIFY(reg.openKey(QString::fromLatin1("\\" + Express + "00000001").replace(QStringLiteral("\\\\"), QStringLiteral("\\"))));
    QCOMPARE(reg.getDataType(QStringLiteral("SMTP Server")), kv::RegDataType::Binary);
    QCOMPARE(reg.readBinaryData(QStringLiteral("SMTP Server")), TextToWideBytes(QStringLiteral("LOCALHOST"), 18));
    QVERIFY(world.run(rowOutlookExpress, amUninstall, account));
    QVERIFY(reg.openKey(QString::fromLatin1("\\" + Express + "00000001").replace(QStringLiteral("\\\\"), QStringLiteral("\\"))));
    QCOMPARE(reg.readInteger(QStringLiteral("SMTP Port")), 25);
    QCOMPARE(reg.readInteger(QStringLiteral("POP3 Port")), 110);
    QCOMPARE(reg.readString(QStringLiteral("POP3 Server")), QStringLiteral("pop.c.com"));
}

void TestRegistryAdapters::binaryValues()
{
    AdapterWorld world;
    world.writeRegistry(key("Software\\\\T", "\"Gap\"=hex:61,00,00,00,62,00\n\"Big\"=hex:" + QByteArray("61,00,").repeated(129)
                                                 + "00,00\n\"Dw\"=dword:0000000a\n\"Ex\"=str(2):\"x\"\n"));
    kv::Registry &reg = world.Reg();
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\T")));
    QCOMPARE(ReadRegText(reg, QStringLiteral("Gap")), QStringLiteral("ab"));
    QCOMPARE(ReadRegValue(reg, QStringLiteral("Dw")).toInt(), 10);
    QVERIFY(!ReadRegValue(reg, QStringLiteral("Ex")).isValid());
    QVERIFY(!ReadRegValue(reg, QStringLiteral("Missing")).isValid());
    QVERIFY_THROWS_EXCEPTION(kv::ERegistryException, ReadRegValue(reg, QStringLiteral("Big")));
    // A value of its own type keeps its size; a DWORD written as text
    // becomes a binary of the same size, and a text that does not fit is
    // refused rather than cut.
    WriteRegValue(reg, QStringLiteral("Gap"), QStringLiteral("x"), rwOwnType);
    QCOMPARE(reg.readBinaryData(QStringLiteral("Gap")), QByteArray("x\0\0\0\0\0", 6));
    QVERIFY_THROWS_EXCEPTION(EMailProgramRefused, WriteRegValue(reg, QStringLiteral("Dw"), QStringLiteral("abc"), rwOwnType));
    WriteRegValue(reg, QStringLiteral("Dw"), QStringLiteral("ab"), rwOwnType);
    QCOMPARE(reg.readBinaryData(QStringLiteral("Dw")), QByteArray("a\0b\0", 4));
}

void TestRegistryAdapters::refusals_data()
{
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<QString>("message");
    QTest::newRow("already LOCALHOST") << QByteArray("\"SMTP Server\"=\"LOCALHOST\"\n\"POP3 Server\"=\"pop.a.com\"\n")
                                       << "already points at Kestrelvane";
    QTest::newRow("localhost in lower case") << QByteArray("\"SMTP Server\"=\"smtp.a.com\"\n\"POP3 Server\"=\"localhost\"\n")
                                             << "already points at Kestrelvane";
    QTest::newRow("a proxy port") << QByteArray("\"SMTP Server\"=\"smtp.a.com\"\n\"POP3 Server\"=\"pop.a.com\"\n"
                                                "\"POP3 Port\"=dword:000009cf\n")
                                  << "already points at Kestrelvane";
    QTest::newRow("binary too short for LOCALHOST")
        << QByteArray("\"SMTP Server\"=\"smtp.a.com\"\n\"POP3 Server\"=hex:70,00,6f,00,70,00,00,00\n") << "too few for LOCALHOST";
    QTest::newRow("DWORD server") << QByteArray("\"SMTP Server\"=dword:00000001\n\"POP3 Server\"=\"pop.a.com\"\n")
                                  << "too few for LOCALHOST";
}

// An account that cannot be connected safely is refused with a message and
// nothing of it is written, not even the values that could have been.
void TestRegistryAdapters::refusals()
{
    QFETCH(QByteArray, values);
    QFETCH(QString, message);
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", "\"Account Name\"=\"Work\"\n\"Email\"=\"me@a.com\"\n" + values));
    const QByteArray original = AdapterWorld::readFile(world.userReg());
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Work"));
    const rAccountVars before = account;
    try {
        world.run(rowOutlookExpress, amInstall, account);
        QFAIL("the install was not refused");
    } catch (const EMailProgramRefused &error) {
        QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        QVERIFY(error.message().contains(QStringLiteral("Outlook Express: Work")));
    }
    QVERIFY(!world.Reg().isModified());
    QCOMPARE(account, before);
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);
}

void TestRegistryAdapters::verifyCases_data()
{
    QTest::addColumn<QByteArray>("values");
    QTest::addColumn<bool>("connected");
    const QByteArray hosts = "\"SMTP Server\"=\"LOCALHOST\"\n\"POP3 Server\"=\"LOCALHOST\"\n";
    QTest::newRow("connected") << hosts + "\"SMTP Port\"=dword:000009c4\n\"POP3 Port\"=dword:000009c5\n" << true;
    QTest::newRow("hosts in any letter case")
        << QByteArray("\"SMTP Server\"=\"localhost\"\n\"POP3 Server\"=\"LocalHost\"\n\"SMTP Port\"=dword:000009c4\n"
                      "\"POP3 Port\"=dword:000009c5\n")
        << true;
    QTest::newRow("ports as texts") << hosts + "\"SMTP Port\"=\"2500\"\n\"POP3 Port\"=\"2501\"\n" << true;
    QTest::newRow("port changed") << hosts + "\"SMTP Port\"=dword:000009c4\n\"POP3 Port\"=dword:0000006e\n" << false;
    QTest::newRow("port missing") << hosts + "\"SMTP Port\"=dword:000009c4\n" << false;
    QTest::newRow("port not a number") << hosts + "\"SMTP Port\"=\"x2500\"\n\"POP3 Port\"=dword:000009c5\n" << false;
    QTest::newRow("server changed")
        << QByteArray("\"SMTP Server\"=\"smtp.a.com\"\n\"POP3 Server\"=\"LOCALHOST\"\n\"SMTP Port\"=dword:000009c4\n"
                      "\"POP3 Port\"=dword:000009c5\n")
        << false;
}

void TestRegistryAdapters::verifyCases()
{
    QFETCH(QByteArray, values);
    QFETCH(bool, connected);
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", "\"Account Name\"=\"Work\"\n\"Email\"=\"new@a.com\"\n" + values));
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Work"));
    QCOMPARE(world.run(rowOutlookExpress, amVerify, account), connected);
    QCOMPARE(account.EMailAddress, QStringLiteral("new@a.com"));
}

void TestRegistryAdapters::stillUsesProxy_data()
{
    kvtest::ServersCase::columns();
    kvtest::ServersCase::rows();
}

void TestRegistryAdapters::stillUsesProxy()
{
    const kvtest::ServersCase servers = kvtest::ServersCase::fetch();
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001",
                            servers.fill(QStringLiteral("\"Account Name\"=\"Work\"\n\"POP3 Server\"=\"%1\"\n\"POP3 Port\"=dword:%2\n"
                                                        "\"SMTP Server\"=\"%3\"\n\"SMTP Port\"=dword:%4\n"),
                                         8, 16)));
    const QByteArray before = AdapterWorld::readFile(world.userReg());
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Work"));
    QCOMPARE(world.run(rowOutlookExpress, amUsesProxy, account), servers.usesProxy);
    QCOMPARE(AdapterWorld::readFile(world.userReg()), before);
}

// What the user pointed elsewhere after the install stays as the user set it.
void TestRegistryAdapters::uninstallLeavesUserChangesAlone()
{
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", "\"Account Name\"=\"Work\"\n\"Email\"=\"me@a.com\"\n"
                                                  "\"SMTP Server\"=\"other.a.com\"\n\"POP3 Server\"=\"LOCALHOST\"\n"
                                                  "\"SMTP Port\"=dword:0000024b\n\"POP3 Port\"=dword:000009c5\n"));
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Work"));
    account.SMTPHost = QStringLiteral("smtp.a.com");
    account.POPHost = QStringLiteral("pop.a.com");
    account.OldSMTPPort = 25;
    account.OldPOPPort = 110;
    QVERIFY(world.run(rowOutlookExpress, amUninstall, account));
    const QByteArray text = AdapterWorld::readFile(world.userReg());
    QVERIFY(text.contains("\"SMTP Server\"=\"other.a.com\""));
    QVERIFY(text.contains("\"SMTP Port\"=dword:0000024b"));
    QVERIFY(text.contains("\"POP3 Server\"=\"pop.a.com\""));
    QVERIFY(text.contains("\"POP3 Port\"=dword:0000006e"));
    QCOMPARE(account.LocalSMTPPort, 2500);
    QCOMPARE(account.LocalPOPPort, 0);
    QCOMPARE(account.SMTPHost, QStringLiteral("smtp.a.com"));
}

// A numbered duplicate, a renamed account or a vanished profile is not found:
// false, and the registry is untouched.
void TestRegistryAdapters::accountsThatCannotBeFound()
{
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", WorkValues) + key(Express + "00000002", WorkValues)
                        + key(Profiles + "Outlook\\\\9375CFF0413111D3B88A00104B2A6676\\\\00000002", WorkValues));
    const QByteArray original = AdapterWorld::readFile(world.userReg());
    for (const auto &[row, text] : QList<std::pair<int, QString>>{
             {rowOutlookExpress, QStringLiteral("Outlook Express: Work(1)")},
             {rowOutlookExpress, QStringLiteral("Outlook Express: Private")},
             {rowOutlookExpress, QStringLiteral("no colon")},
             {rowOutlook200x, QStringLiteral("Outlook 2000 or Express Imported: Work")},
             {rowOutlook9x, QStringLiteral("Outlook: Work")},
             {rowXPOutlook, QStringLiteral("Gone") + QChar(31) + QStringLiteral("Work")},
             {rowXPOutlook, QStringLiteral("Outlook") + QChar(31) + QStringLiteral("Private")}}) {
        for (int mode : {int(amInstall), int(amUninstall), int(amVerify)}) {
            rAccountVars account = AdapterWorld::fresh(text);
            QVERIFY2(!world.run(row, mode, account), qPrintable(text));
        }
    }
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);
}

// An account under two Office versions is connected under both or neither;
// verify wants both.
void TestRegistryAdapters::officeVersionsAllOrNone()
{
    AdapterWorld world;
    const QByteArray v8 = Office + "8.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work";
    const QByteArray v9 = Office + "9.0\\\\Outlook\\\\Internet Account Manager\\\\Accounts\\\\Work";
    world.writeRegistry(key(v8, WorkValues) + key(v9, "\"SMTP Server\"=\"smtp.a.com\"\n\"POP3 Server\"=hex:61,00\n"));
    const QByteArray original = AdapterWorld::readFile(world.userReg());
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook: Work"));
    QVERIFY_THROWS_EXCEPTION(EMailProgramRefused, world.run(rowOutlook9x, amInstall, account));
    QVERIFY(!world.Reg().isModified());
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);

    world.writeRegistry(key(v8, WorkValues) + key(v9, WorkValues));
    QVERIFY(world.run(rowOutlook9x, amInstall, account));
    QVERIFY(world.run(rowOutlook9x, amVerify, account));
    kv::Registry &reg = world.Reg();
    QVERIFY(reg.openKey(QString::fromLatin1("\\" + v8).replace(QStringLiteral("\\\\"), QStringLiteral("\\"))));
    reg.writeString(QStringLiteral("SMTP Server"), QStringLiteral("smtp.a.com"));
    QVERIFY(!world.run(rowOutlook9x, amVerify, account));
}

// A user.reg that does not parse is refused with a message that names it,
// and never written.
void TestRegistryAdapters::damagedRegistryIsRefused()
{
    AdapterWorld world;
    world.writeRegistry(key(Express + "00000001", WorkValues) + "garbage line\n");
    const QByteArray original = AdapterWorld::readFile(world.userReg());
    QCOMPARE(world.find(rowOutlookExpress), QStringList());
    for (int row : {int(rowOutlookExpress), int(rowOutlook9x), int(rowOutlook200x), int(rowXPOutlook)}) {
        rAccountVars account = AdapterWorld::fresh(QStringLiteral("Outlook Express: Work"));
        try {
            world.run(row, amInstall, account);
            QFAIL("the damaged registry was not refused");
        } catch (const EMailProgramRefused &error) {
            QVERIFY2(error.message().contains(QStringLiteral("user.reg")), qPrintable(error.message()));
        }
    }
    QCOMPARE(AdapterWorld::readFile(world.userReg()), original);
}

QTEST_GUILESS_MAIN(TestRegistryAdapters)
#include "tst_registryadapters.moc"
