// Netscape 4 and Netscape 6/7: their prefs.js files in a Wine prefix, the
// accounts listed, connected, checked and restored line by line.
#include "AdapterWorld.h"
#include "MailProgramFile.h"
#include "NetscapeAdapters.h"
#include "WFAccounts.h"
#include "ProgramFolder.h"

#include <QLocale>
#include <QTest>

using kvtest::AdapterWorld;

namespace {

QByteArray regKey(const QByteArray &path, const QByteArray &values = {})
{
    return "[" + path + "] 1700000000\n#time=1da0000000000000\n" + values + "\n";
}

const QByteArray Netscape4Keys =
    regKey("Software\\\\Netscape\\\\Netscape Navigator\\\\biff\\\\Users\\\\alice")
    + regKey("Software\\\\Netscape\\\\Netscape Navigator\\\\biff\\\\Users\\\\bob")
    + regKey("Software\\\\Netscape\\\\Netscape Navigator\\\\Main",
             "\"Install Directory\"=\"C:\\\\Program Files\\\\Netscape\\\\Communicator\\\\Program\"\n");

const QByteArray Netscape4Prefs = "// Netscape User Preferences\r\n"
                                  "user_pref(\"mail.identity.useremail\", \"alice@a.com\");\r\n"
                                  "user_pref(\"network.hosts.pop_server\", \"pop.a.com\");\r\n"
                                  "user_pref(\"network.hosts.smtp_server\", \"smtp.a.com:587\");\r\n";

QByteArray mozillaKey(const QByteArray &program)
{
    return regKey("Software\\\\Mozilla\\\\" + program + "\\\\bin",
                  "\"PathToExe\"=\"C:\\\\Program Files\\\\Netscape\\\\Netscp.exe\"\n");
}

const QByteArray Netscape7Keys = mozillaKey("Mozilla Thunderbird") + mozillaKey("Netscape 6.2") + mozillaKey("Netscape 7.1")
                                 + mozillaKey("Netscape 7.2");

const QByteArray Netscape7Prefs = "# Mozilla User Preferences\r\n"
                                  "\r\n"
                                  "user_pref(\"mail.identity.useremail\", \"me@a.com\");\r\n"
                                  "user_pref(\"mail.server.server1.hostname\", \"pop.a.com\");\r\n"
                                  "user_pref(\"mail.server.server1.name\", \"me@a.com\");\r\n"
                                  "user_pref(\"mail.server.server1.port\", 110);\r\n"
                                  "user_pref(\"mail.server.server1.type\", \"pop3\");\r\n"
                                  "user_pref(\"mail.server.server2.hostname\", \"pop.b.com\");\r\n"
                                  "user_pref(\"mail.server.server2.name\", \"pop.b.com\");\r\n"
                                  "user_pref(\"mail.server.server2.realhostname\", \"real.b.com\");\r\n"
                                  "user_pref(\"mail.server.server2.type\", \"pop3\");\r\n"
                                  "user_pref(\"mail.server.server3.hostname\", \"imap.c.com\");\r\n"
                                  "user_pref(\"mail.server.server3.name\", \"imap.c.com\");\r\n"
                                  "user_pref(\"mail.server.server3.type\", \"imap\");\r\n"
                                  "user_pref(\"mail.server.server4.type\", \"pop3\");\r\n"
                                  "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.a.com\");\r\n"
                                  "user_pref(\"mail.smtpserver.smtp1.port\", 587);\r\n";

// The file with the port line of server 2 that its install added and its
// uninstall keeps, with the program's default.
QByteArray withSecondPortLine(QByteArray text)
{
    return text.replace("user_pref(\"mail.server.server2.name\"",
                        "user_pref(\"mail.server.server2.port\", 110);\r\nuser_pref(\"mail.server.server2.name\"");
}

const QString Main = QStringLiteral("Netscape 7.2:(Main) me@a.com");
const QString Second = QStringLiteral("Netscape 7.2: pop.b.com");

struct Netscape4 : AdapterWorld
{
    Netscape4()
    {
        writeRegistry(Netscape4Keys);
        writeFile(prefs(), Netscape4Prefs);
    }
    QString prefs() const { return driveC() + QStringLiteral("/Program Files/Netscape/Communicator/Users/alice/prefs.js"); }
};

struct Netscape7 : AdapterWorld
{
    Netscape7()
    {
        writeRegistry(Netscape7Keys);
        writeFile(prefs(), Netscape7Prefs);
    }
    QString prefs() const
    {
        return driveC() + QStringLiteral("/Documents and Settings/Default/Application Data/Mozilla/Profiles/default/x1.slt/prefs.js");
    }
    QByteArray text() const { return readFile(prefs()); }
    // What the apply keeps in WFAccounts.ini after an install.
    static void store(const rAccountVars &account)
    {
        TWFAccounts accounts(kv::programFolder());
        accounts.AccountVars = account;
        accounts.AccountVars.Installed = true;
        accounts.WriteAccount(account.AccountName);
    }
};

} // namespace

class TestNetscape : public QObject
{
    Q_OBJECT
private slots:
    void findsNetscape4Users();
    void netscape4RoundTrip_data();
    void netscape4RoundTrip();
    void netscape4Verify_data();
    void netscape4Verify();
    void netscape4Refusals_data();
    void netscape4Refusals();
    void findsNetscape7Accounts();
    void serverNumbers_data();
    void serverNumbers();
    void netscape7MainRoundTrip();
    void netscape7SecondServer();
    void netscape7SecondServerNeedsMain();
    void netscape7SecureConnection_data();
    void netscape7SecureConnection();
    void netscape7SecondServerSecurity();
    void netscape7MissingPortLines();
    void netscape7Verify_data();
    void netscape7Verify();
    void netscape7Refusals_data();
    void netscape7Refusals();
    void stillUsesProxy_data();
    void stillUsesProxy();
};

void TestNetscape::findsNetscape4Users()
{
    Netscape4 world;
    QCOMPARE(world.find(rowMessenger), (QStringList{"Netscape 4.x: alice", "Netscape 4.x: bob"}));
}

void TestNetscape::netscape4RoundTrip_data()
{
    QTest::addColumn<QByteArray>("pop");
    QTest::addColumn<int>("oldPop");
    QTest::newRow("default port") << QByteArray("pop.a.com") << 110;
    QTest::newRow("own port") << QByteArray("pop.a.com:995") << 995;
}

void TestNetscape::netscape4RoundTrip()
{
    QFETCH(QByteArray, pop);
    QFETCH(int, oldPop);
    Netscape4 world;
    QByteArray original = Netscape4Prefs;
    original.replace("\"pop.a.com\"", "\"" + pop + "\"");
    AdapterWorld::writeFile(world.prefs(), original);
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Netscape 4.x: alice"));
    QVERIFY(world.run(rowMessenger, amInstall, account));
    QCOMPARE(account.POPHost, QStringLiteral("pop.a.com"));
    QCOMPARE(account.OldPOPPort, oldPop);
    QCOMPARE(account.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(account.OldSMTPPort, 587);
    QCOMPARE(account.EMailAddress, QStringLiteral("alice@a.com"));
    const QByteArray installed = AdapterWorld::readFile(world.prefs());
    QVERIFY(installed.contains("user_pref(\"network.hosts.pop_server\", \"LOCALHOST:2501\");\r\n"));
    QVERIFY(installed.contains("user_pref(\"network.hosts.smtp_server\", \"LOCALHOST:2500\");\r\n"));
    QVERIFY(world.run(rowMessenger, amVerify, account));
    QCOMPARE(AdapterWorld::readFile(world.prefs()), installed);
    QVERIFY(world.run(rowMessenger, amUninstall, account));
    QCOMPARE(AdapterWorld::readFile(world.prefs()), original);
}

void TestNetscape::netscape4Verify_data()
{
    QTest::addColumn<QByteArray>("prefs");
    QTest::addColumn<bool>("connected");
    QTest::newRow("ports changed by hand, host in lower case")
        << QByteArray("user_pref(\"network.hosts.pop_server\", \"localhost:110\");\n"
                      "user_pref(\"network.hosts.smtp_server\", \"LOCALHOST\");\n")
        << true;
    QTest::newRow("a server elsewhere") << QByteArray("user_pref(\"network.hosts.pop_server\", \"LOCALHOST:2501\");\n"
                                                      "user_pref(\"network.hosts.smtp_server\", \"smtp.a.com\");\n")
                                        << false;
    QTest::newRow("SMTP line missing") << QByteArray("user_pref(\"network.hosts.pop_server\", \"LOCALHOST:2501\");\n") << false;
    QTest::newRow("a blank in front is no preference")
        << QByteArray("user_pref(\"network.hosts.pop_server\", \"LOCALHOST:2501\");\n"
                      " user_pref(\"network.hosts.smtp_server\", \"LOCALHOST:2500\");\n")
        << false;
}

void TestNetscape::netscape4Verify()
{
    QFETCH(QByteArray, prefs);
    QFETCH(bool, connected);
    Netscape4 world;
    AdapterWorld::writeFile(world.prefs(), prefs);
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Netscape 4.x: alice"));
    QCOMPARE(world.run(rowMessenger, amVerify, account), connected);
    QCOMPARE(AdapterWorld::readFile(world.prefs()), prefs);
}

void TestNetscape::netscape4Refusals_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("prefs");
    QTest::addColumn<QString>("message");
    QTest::newRow("already LOCALHOST") << "alice" << QByteArray(Netscape4Prefs).replace("pop.a.com", "LocalHost:2501")
                                       << "already points at Kestrelvane";
    QTest::newRow("no SMTP line") << "alice"
                                  << QByteArray("user_pref(\"network.hosts.pop_server\", \"pop.a.com\");\r\n"
                                                " user_pref(\"network.hosts.smtp_server\", \"smtp.a.com\");\r\n")
                                  << "names no SMTP server";
    QTest::newRow("port not a number") << "alice" << QByteArray(Netscape4Prefs).replace("pop.a.com", "pop.a.com:x")
                                       << "is not a number";
    QTest::newRow("user climbing out") << ".." << Netscape4Prefs << "\"..\"";
}

void TestNetscape::netscape4Refusals()
{
    QFETCH(QString, user);
    QFETCH(QByteArray, prefs);
    QFETCH(QString, message);
    Netscape4 world;
    AdapterWorld::writeFile(world.prefs(), prefs);
    world.expectRefused(rowMessenger, amInstall, AdapterWorld::fresh(QStringLiteral("Netscape 4.x: ") + user), message);
    QCOMPARE(AdapterWorld::readFile(world.prefs()), prefs);
}

// Versions are numbers with '.' whatever the locale; 7.1 has one account,
// 7.2 its POP3 servers up to 30 that have a name.
void TestNetscape::findsNetscape7Accounts()
{
    Netscape7 world;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QStringList found = world.find(rowNetscape67);
    QLocale::setDefault(QLocale::c());
    QCOMPARE(found, (QStringList{"Netscape 7.1: account", Main, Second}));
    QFile::remove(world.prefs());
    QCOMPARE(world.find(rowNetscape67), QStringList{"Netscape 7.1: account"});
}

void TestNetscape::serverNumbers_data()
{
    QTest::addColumn<QString>("account");
    QTest::addColumn<QByteArray>("number");
    QTest::newRow("main") << Main << QByteArray("1");
    QTest::newRow("7.1") << "Netscape 7.1: account" << QByteArray("1");
    QTest::newRow("second") << Second << QByteArray("2");
    QTest::newRow("a part of a name is no match") << "Netscape 7.2: pop.b" << QByteArray();
    QTest::newRow("a host name is no name") << "Netscape 7.2: real.b.com" << QByteArray();
    // A name with brackets is listed, and found, in its safe form.
    QTest::newRow("brackets in the name") << "Netscape 7.2: mail _c_" << QByteArray("5");
}

void TestNetscape::serverNumbers()
{
    QFETCH(QString, account);
    QFETCH(QByteArray, number);
    const QByteArray prefs = Netscape7Prefs + "user_pref(\"mail.server.server5.name\", \"mail [c]\");\r\n";
    QCOMPARE(TNetscapeAdapters::GetNetscape7ServerNumber(prefs.split('\n'), account), number);
}

void TestNetscape::netscape7MainRoundTrip()
{
    Netscape7 world;
    rAccountVars account = AdapterWorld::fresh(Main);
    QVERIFY(world.run(rowNetscape67, amInstall, account));
    QCOMPARE(account.POPHost, QStringLiteral("pop.a.com"));
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(account.OldSMTPPort, 587);
    QCOMPARE(account.EMailAddress, QStringLiteral("me@a.com"));
    const QByteArray installed = world.text();
    QVERIFY(installed.contains("user_pref(\"mail.server.server1.hostname\", \"LOCALHOST\");\r\n"));
    QVERIFY(installed.contains("user_pref(\"mail.server.server1.port\", 2501);\r\n"));
    QVERIFY(installed.contains("user_pref(\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");\r\n"));
    QVERIFY(installed.contains("user_pref(\"mail.smtpserver.smtp1.port\", 2500);\r\n"));
    QVERIFY(installed.contains("\"pop.b.com\"")); // the other servers stay
    QVERIFY(world.run(rowNetscape67, amVerify, account));
    QVERIFY(world.run(rowNetscape67, amUninstall, account));
    QCOMPARE(world.text(), Netscape7Prefs);
    QVERIFY(!world.run(rowNetscape67, amVerify, account));
}

// Server 2 shares the main account's outgoing server: its install takes
// the main account's SMTP host and port, keeps both its host names, and
// adds the port line the file lacks.
void TestNetscape::netscape7SecondServer()
{
    Netscape7 world;
    rAccountVars main = AdapterWorld::fresh(Main);
    QVERIFY(world.run(rowNetscape67, amInstall, main));
    Netscape7::store(main);
    const QByteArray afterMain = world.text();

    rAccountVars second = AdapterWorld::fresh(Second, 2502);
    QVERIFY(world.run(rowNetscape67, amInstall, second));
    QCOMPARE(second.POPHost, QStringLiteral("real.b.com"));
    QCOMPARE(second.OldPOPHost, QStringLiteral("pop.b.com"));
    QCOMPARE(second.OldPOPPort, 110);
    QCOMPARE(second.SMTPHost, QStringLiteral("smtp.a.com"));
    QCOMPARE(second.OldSMTPPort, 587);
    const QByteArray installed = world.text();
    QVERIFY(installed.contains("user_pref(\"mail.server.server2.hostname\", \"LOCALHOST\");\r\n"
                               "user_pref(\"mail.server.server2.port\", 2503);\r\n"
                               "user_pref(\"mail.server.server2.name\", \"pop.b.com\");\r\n"
                               "user_pref(\"mail.server.server2.realhostname\", \"LOCALHOST\");\r\n"));
    QVERIFY(world.run(rowNetscape67, amVerify, second));

    QVERIFY(world.run(rowNetscape67, amUninstall, second));
    QCOMPARE(world.text(), withSecondPortLine(afterMain));
}

void TestNetscape::netscape7SecondServerNeedsMain()
{
    Netscape7 world;
    for (int mode : {int(amInstall), int(amUninstall), int(amVerify)})
        world.expectRefused(rowNetscape67, mode, AdapterWorld::fresh(Second, 2502), "requires the '(Main)' account");
    QCOMPARE(world.text(), Netscape7Prefs);
}

void TestNetscape::netscape7SecureConnection_data()
{
    QTest::addColumn<QByteArray>("isSecure");
    QTest::addColumn<int>("popPort");
    QTest::addColumn<QByteArray>("trySsl");
    QTest::addColumn<int>("smtpPort");
    QTest::addColumn<QString>("pop");
    QTest::addColumn<QString>("smtp");
    QTest::addColumn<QByteArray>("restoredTrySsl");

    QTest::newRow("SSL on 995 and 465") << QByteArray("true") << 995 << QByteArray("3") << 465 << "TLS" << "TLS" << QByteArray("3");
    QTest::newRow("SSL on 110, TLS on 587") << QByteArray("true") << 110 << QByteArray("2") << 587 << "TLS" << "STARTTLS"
                                            << QByteArray("2");
    // The client never falls back to plain text: STARTTLS it is, given back
    // as "TLS".
    QTest::newRow("TLS if available") << QByteArray("false") << 110 << QByteArray("1") << 25 << "" << "STARTTLS" << QByteArray("2");
    QTest::newRow("plain: the port rule holds") << QByteArray("false") << 995 << QByteArray("0") << 25 << "" << "" << QByteArray("0");
}

// The main account's SSL choice and the outgoing server's socket type are
// recorded and turned off, as the local ports are plain text; verify wants
// them off, and uninstall gives them back.
void TestNetscape::netscape7SecureConnection()
{
    QFETCH(QByteArray, isSecure);
    QFETCH(int, popPort);
    QFETCH(QByteArray, trySsl);
    QFETCH(int, smtpPort);
    QFETCH(QString, pop);
    QFETCH(QString, smtp);
    QFETCH(QByteArray, restoredTrySsl);
    Netscape7 world;
    const auto prefs = [&](const QByteArray &secure, const QByteArray &type) {
        return "user_pref(\"mail.server.server1.hostname\", \"pop.a.com\");\r\n"
               "user_pref(\"mail.server.server1.isSecure\", "
               + secure + ");\r\nuser_pref(\"mail.server.server1.port\", " + QByteArray::number(popPort)
               + ");\r\nuser_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.a.com\");\r\n"
                 "user_pref(\"mail.smtpserver.smtp1.port\", "
               + QByteArray::number(smtpPort) + ");\r\nuser_pref(\"mail.smtpserver.smtp1.try_ssl\", " + type + ");\r\n";
    };
    AdapterWorld::writeFile(world.prefs(), prefs(isSecure, trySsl));
    rAccountVars account = AdapterWorld::fresh(Main);
    account.POPSecurity = account.SMTPSecurity = QStringLiteral("stale");
    QVERIFY(world.run(rowNetscape67, amInstall, account));
    QCOMPARE(account.POPSecurity, pop);
    QCOMPARE(account.SMTPSecurity, smtp);
    const QByteArray installed = world.text();
    QVERIFY(installed.contains("user_pref(\"mail.server.server1.isSecure\", false);\r\n"));
    QVERIFY(installed.contains("user_pref(\"mail.smtpserver.smtp1.try_ssl\", 0);\r\n"));
    QVERIFY(world.run(rowNetscape67, amVerify, account));
    // Turned back on in the program, the account no longer works through
    // the proxy.
    AdapterWorld::writeFile(world.prefs(), QByteArray(installed).replace(", false);", ", true);"));
    QVERIFY(!world.run(rowNetscape67, amVerify, account));
    AdapterWorld::writeFile(world.prefs(), QByteArray(installed).replace("try_ssl\", 0)", "try_ssl\", 2)"));
    QVERIFY(!world.run(rowNetscape67, amVerify, account));

    AdapterWorld::writeFile(world.prefs(), installed);
    QVERIFY(world.run(rowNetscape67, amUninstall, account));
    QCOMPARE(world.text(), prefs(isSecure, restoredTrySsl));
}

// Another server takes the outgoing server's security from the main
// account's record, and has its own SSL choice turned off and given back.
void TestNetscape::netscape7SecondServerSecurity()
{
    Netscape7 world;
    AdapterWorld::writeFile(world.prefs(), QByteArray(Netscape7Prefs)
                                               .replace("user_pref(\"mail.server.server2.type\"",
                                                        "user_pref(\"mail.server.server2.isSecure\", true);\r\n"
                                                        "user_pref(\"mail.server.server2.type\"")
                                               .append("user_pref(\"mail.smtpserver.smtp1.try_ssl\", 2);\r\n"));
    rAccountVars main = AdapterWorld::fresh(Main);
    QVERIFY(world.run(rowNetscape67, amInstall, main));
    QCOMPARE(main.POPSecurity, QString());
    QCOMPARE(main.SMTPSecurity, QStringLiteral("STARTTLS"));
    Netscape7::store(main);
    const QByteArray afterMain = world.text();
    QVERIFY(afterMain.contains("user_pref(\"mail.server.server2.isSecure\", true);\r\n"));

    rAccountVars second = AdapterWorld::fresh(Second, 2502);
    QVERIFY(world.run(rowNetscape67, amInstall, second));
    QCOMPARE(second.POPSecurity, QStringLiteral("TLS"));
    QCOMPARE(second.SMTPSecurity, QStringLiteral("STARTTLS"));
    const QByteArray installed = world.text();
    QVERIFY(installed.contains("user_pref(\"mail.server.server2.isSecure\", false);\r\n"));
    QVERIFY(installed.contains("user_pref(\"mail.smtpserver.smtp1.try_ssl\", 0);\r\n"));
    QVERIFY(world.run(rowNetscape67, amVerify, second));
    QVERIFY(world.run(rowNetscape67, amUninstall, second));
    // Only the server's own lines come back: the outgoing server stays with
    // the main account, connected.
    QCOMPARE(world.text(), withSecondPortLine(afterMain));
}

// A file without the port lines gets them right after the first host line
// that the install rewrote: the POP3 port as 110, the SMTP port as 25, both
// then pointed at the proxy; mail never goes to LOCALHOST:25.
void TestNetscape::netscape7MissingPortLines()
{
    Netscape7 world;
    const QByteArray prefs = "user_pref(\"mail.server.server1.hostname\", \"pop.a.com\");\n"
                             "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.a.com\");\n";
    AdapterWorld::writeFile(world.prefs(), prefs);
    rAccountVars account = AdapterWorld::fresh(Main);
    QVERIFY(world.run(rowNetscape67, amInstall, account));
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.OldSMTPPort, 25);
    QCOMPARE(world.text(), QByteArray("user_pref(\"mail.server.server1.hostname\", \"LOCALHOST\");\r\n"
                                      "user_pref(\"mail.server.server1.port\", 2501);\r\n"
                                      "user_pref(\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");\r\n"
                                      "user_pref(\"mail.smtpserver.smtp1.port\", 2500);\r\n"));
    QVERIFY(world.run(rowNetscape67, amVerify, account));
    QVERIFY(world.run(rowNetscape67, amUninstall, account));
    QCOMPARE(world.text(), QByteArray("user_pref(\"mail.server.server1.hostname\", \"pop.a.com\");\r\n"
                                      "user_pref(\"mail.server.server1.port\", 110);\r\n"
                                      "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.a.com\");\r\n"
                                      "user_pref(\"mail.smtpserver.smtp1.port\", 25);\r\n"));
}

void TestNetscape::netscape7Verify_data()
{
    QTest::addColumn<QByteArray>("prefs");
    QTest::addColumn<bool>("connected");
    const QByteArray host = "user_pref(\"mail.server.server1.hostname\", \"localhost\");\n";
    const QByteArray port = "user_pref(\"mail.server.server1.port\", 2501);\n";
    const QByteArray smtpHost = "user_pref(\"mail.smtpserver.smtp1.hostname\", \"LOCALHOST\");\n";
    const QByteArray smtpPort = "user_pref(\"mail.smtpserver.smtp1.port\", 2500);\n";
    QTest::newRow("connected, host in any letter case") << host + port + smtpHost + smtpPort << true;
    QTest::newRow("port line missing") << host + smtpHost + smtpPort << false;
    QTest::newRow("SMTP port line missing") << host + port + smtpHost << false;
    QTest::newRow("SMTP host line missing") << host + port + smtpPort << false;
    QTest::newRow("port changed") << host + QByteArray(port).replace("2501", "110") + smtpHost + smtpPort << false;
    QTest::newRow("no lines of the account") << QByteArray("user_pref(\"x\", 1);\n") << false;
}

void TestNetscape::netscape7Verify()
{
    QFETCH(QByteArray, prefs);
    QFETCH(bool, connected);
    Netscape7 world;
    AdapterWorld::writeFile(world.prefs(), prefs);
    rAccountVars account = AdapterWorld::fresh(Main);
    QCOMPARE(world.run(rowNetscape67, amVerify, account), connected);
    QCOMPARE(world.text(), prefs);
}

void TestNetscape::netscape7Refusals_data()
{
    QTest::addColumn<QByteArray>("prefs");
    QTest::addColumn<QString>("message");
    QTest::newRow("already LOCALHOST") << QByteArray(Netscape7Prefs).replace("\"pop.a.com\"", "\"LOCALHOST\"")
                                       << "already points at Kestrelvane";
    QTest::newRow("SMTP port already a proxy port") << QByteArray(Netscape7Prefs).replace(" 587)", " 2510)")
                                                    << "already points at Kestrelvane";
    QTest::newRow("port not a number") << QByteArray(Netscape7Prefs).replace(" 110)", " 1x0)") << "is not a number";
    QTest::newRow("no server lines") << QByteArray("user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.a.com\");\r\n")
                                     << "names no server";
    QTest::newRow("not a text file") << QByteArray("user_pref(\0", 11) << "not a text file";
}

void TestNetscape::netscape7Refusals()
{
    QFETCH(QByteArray, prefs);
    QFETCH(QString, message);
    Netscape7 world;
    AdapterWorld::writeFile(world.prefs(), prefs);
    world.expectRefused(rowNetscape67, amInstall, AdapterWorld::fresh(Main), message);
    QCOMPARE(world.text(), prefs);
    QVERIFY(!QFile::exists(world.prefs() + QStringLiteral(".kvbackup")));
}

void TestNetscape::stillUsesProxy_data()
{
    kvtest::ServersCase::columns();
    kvtest::ServersCase::rows();
}

void TestNetscape::stillUsesProxy()
{
    const kvtest::ServersCase servers = kvtest::ServersCase::fetch();
    {
        Netscape4 world;
        const QByteArray prefs = servers.fill(QStringLiteral("user_pref(\"network.hosts.pop_server\", \"%1:%2\");\r\n"
                                                "user_pref(\"network.hosts.smtp_server\", \"%3:%4\");\r\n"));
        AdapterWorld::writeFile(world.prefs(), prefs);
        rAccountVars account = AdapterWorld::fresh(QStringLiteral("Netscape 4.x: alice"));
        QCOMPARE(world.run(rowMessenger, amUsesProxy, account), servers.usesProxy);
        QCOMPARE(AdapterWorld::readFile(world.prefs()), prefs);
    }
    Netscape7 world;
    const QByteArray prefs = servers.fill(QStringLiteral("user_pref(\"mail.server.server1.hostname\", \"%1\");\r\n"
                                            "user_pref(\"mail.server.server1.name\", \"me@a.com\");\r\n"
                                            "user_pref(\"mail.server.server1.port\", %2);\r\n"
                                            "user_pref(\"mail.server.server1.type\", \"pop3\");\r\n"
                                            "user_pref(\"mail.smtpserver.smtp1.hostname\", \"%3\");\r\n"
                                            "user_pref(\"mail.smtpserver.smtp1.port\", %4);\r\n"));
    AdapterWorld::writeFile(world.prefs(), prefs);
    rAccountVars account = AdapterWorld::fresh(Main);
    QCOMPARE(world.run(rowNetscape67, amUsesProxy, account), servers.usesProxy);
    QCOMPARE(world.text(), prefs);
}

QTEST_GUILESS_MAIN(TestNetscape)
#include "tst_netscape.moc"
