// Eudora's INI and Pegasus Mail's definition files in a Wine prefix: the
// accounts listed, connected, checked and restored, and files that are
// damaged, missing or out of bounds refused without a write.
#include "AdapterWorld.h"
#include "EudoraPegasus.h"
#include "MailProgramFile.h"

#include <QTest>

using kvtest::AdapterWorld;

namespace {

QByteArray eudoraKey(const QByteArray &current)
{
    return "[Software\\\\Qualcomm\\\\Eudora\\\\CommandLine] 1700000000\n#time=1da0000000000000\n\"Current\"=\"" + current
           + "\"\n\n";
}

const QByteArray EudoraCommand = R"(C:\\Eudora\\Eudora.exe C:\\Mail C:\\Mail\\eudora.ini)";

const QByteArray EudoraIni = "[Settings]\r\n"
                             "POPAccount=me@pop.a.com\r\n"
                             "POPServer=pop.a.com\r\n"
                             "PopPort=110\r\n"
                             "SMTPServer=smtp.a.com\r\n"
                             "SMTPPort=587\r\n"
                             "ReturnAddress=me@a.com\r\n"
                             "\r\n"
                             "[Personalities]\r\n"
                             "Persona1=Persona-Work\r\n"
                             "\r\n"
                             "[Persona-Work]\r\n"
                             "POPAccount=w@pop.w.com\r\n"
                             "POPServer=pop.w.com\r\n"
                             "PopPort=995\r\n"
                             "SMTPServer=smtp.w.com\r\n"
                             "SMTPPort=25\r\n"
                             "ReturnAddress=w@w.com\r\n";

const QByteArray PegasusKey = "[Software\\\\Pegasus Mail\\\\BaseDir] 1700000000\n#time=1da0000000000000\n@=\"C:\\\\PMail\"\n\n";

const QByteArray PmailIni = "[Pegasus Mail for Windows]\r\n"
                            "Internet E-mail Address=me@p.com\r\n"
                            "SMTP Definition=smtp.pmd,1\r\n"
                            "POP3 Definition=pop3.pmd,1\r\n";

const QByteArray SmtpDefinition = "Host     : mailhost\r\nPort     : 25\r\nTimeout  : 30\r\n";
const QByteArray PopDefinition = "Host     : pophost\r\nPort     : 110\r\nUser     : me\r\n";

struct Eudora : AdapterWorld
{
    Eudora()
    {
        writeRegistry(eudoraKey(EudoraCommand));
        writeFile(ini(), EudoraIni);
    }
    QString ini() const { return driveC() + QStringLiteral("/Mail/eudora.ini"); }
};

// Pegasus' folders as they lie on disk; the program names them in other
// letter cases.
struct Pegasus : AdapterWorld
{
    Pegasus()
    {
        writeRegistry(PegasusKey);
        writeFile(admin() + QStringLiteral("/PMAIL.INI"), PmailIni);
        writeFile(smtp(), SmtpDefinition);
        writeFile(pop(), PopDefinition);
    }
    QString admin() const { return driveC() + QStringLiteral("/PMAIL/MAIL/ADMIN"); }
    QString smtp() const { return admin() + QStringLiteral("/smtp.pmd"); }
    QString pop() const { return admin() + QStringLiteral("/POP3.PMD"); }
    QByteArray files() const { return readFile(smtp()) + "|" + readFile(pop()); }
};

} // namespace

class TestEudoraPegasus : public QObject
{
    Q_OBJECT
private slots:
    void eudoraIniPath_data();
    void eudoraIniPath();
    void findsEudoraPersonalities();
    void eudoraRoundTrip_data();
    void eudoraRoundTrip();
    void eudoraAccountWithoutAt();
    void eudoraVerify();
    void eudoraRefusals_data();
    void eudoraRefusals();
    void eudoraFileOutOfBounds();
    void findsPegasus();
    void pegasusRoundTrip();
    void pegasusVerify_data();
    void pegasusVerify();
    void pegasusUninstallLeavesUserChangesAlone();
    void pegasusRefusals_data();
    void pegasusRefusals();
    void stillUsesProxy_data();
    void stillUsesProxy();
};

void TestEudoraPegasus::eudoraIniPath_data()
{
    QTest::addColumn<QByteArray>("current");
    QTest::addColumn<QString>("path");
    QTest::newRow("third word") << EudoraCommand << R"(C:\Mail\eudora.ini)";
    QTest::newRow(".INI alone is too short") << QByteArray(".INI a.ini") << "a.ini";
    QTest::newRow("letter case aside") << QByteArray(R"(C:\\E\\EUDORA.INI)") << R"(C:\E\EUDORA.INI)";
    QTest::newRow("none") << QByteArray(R"(C:\\Eudora\\Eudora.exe)") << "";
}

void TestEudoraPegasus::eudoraIniPath()
{
    QFETCH(QByteArray, current);
    QFETCH(QString, path);
    AdapterWorld world;
    world.writeRegistry(eudoraKey(current));
    TEudoraPegasusAdapters adapters(world);
    QString found = QStringLiteral("x");
    adapters.GetEudoraIniPath(found);
    QCOMPARE(found, path);
}

void TestEudoraPegasus::findsEudoraPersonalities()
{
    Eudora world;
    QCOMPARE(world.find(rowEudora), (QStringList{"Qualcomm: Eudora - Dominant", "Qualcomm: Eudora - Work"}));
    AdapterWorld::writeFile(world.ini(), "[Settings]\r\n");
    QCOMPARE(world.find(rowEudora), QStringList{"Qualcomm: Eudora - Dominant"});
    QFile::remove(world.ini());
    QCOMPARE(world.find(rowEudora), QStringList());
}

void TestEudoraPegasus::eudoraRoundTrip_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("popHost");
    QTest::addColumn<int>("oldPop");
    QTest::addColumn<int>("oldSmtp");
    QTest::addColumn<QByteArray>("popAccount");
    QTest::newRow("dominant") << "Qualcomm: Eudora - Dominant" << "pop.a.com" << 110 << 587 << QByteArray("POPAccount=me@LOCALHOST\r\n");
    QTest::newRow("personality") << "Qualcomm: Eudora - Work" << "pop.w.com" << 995 << 25 << QByteArray("POPAccount=w@LOCALHOST\r\n");
}

void TestEudoraPegasus::eudoraRoundTrip()
{
    QFETCH(QString, text);
    QFETCH(QString, popHost);
    QFETCH(int, oldPop);
    QFETCH(int, oldSmtp);
    QFETCH(QByteArray, popAccount);
    Eudora world;
    rAccountVars account = AdapterWorld::fresh(text);
    QVERIFY(world.run(rowEudora, amInstall, account));
    QCOMPARE(account.POPHost, popHost);
    QCOMPARE(account.OldPOPHost, popHost);
    QCOMPARE(account.OldPOPPort, oldPop);
    QCOMPARE(account.OldSMTPPort, oldSmtp);
    const QByteArray installed = AdapterWorld::readFile(world.ini());
    QVERIFY(installed.contains(popAccount));
    QVERIFY(installed.contains("POPServer=LOCALHOST\r\nPopPort=2501\r\nSMTPServer=LOCALHOST\r\nSMTPPort=2500\r\n"));
    QCOMPARE(installed.count("LOCALHOST"), 3); // the other personality is untouched
    QCOMPARE(AdapterWorld::readFile(world.ini() + QStringLiteral(".kvbackup")), EudoraIni);

    rAccountVars check = account;
    QVERIFY(world.run(rowEudora, amVerify, check));
    QCOMPARE(AdapterWorld::readFile(world.ini()), installed);

    QVERIFY(world.run(rowEudora, amUninstall, account));
    QCOMPARE(AdapterWorld::readFile(world.ini()), EudoraIni);
    QVERIFY(!world.run(rowEudora, amVerify, account));
}

// A POPAccount without '@' becomes just LOCALHOST, and the POP host is
// restored into it alone.
void TestEudoraPegasus::eudoraAccountWithoutAt()
{
    Eudora world;
    const QByteArray ini = "[Settings]\r\nPOPAccount=plain\r\nPOPServer=pop.a.com\r\nSMTPServer=smtp.a.com\r\n";
    AdapterWorld::writeFile(world.ini(), ini);
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Dominant"));
    QVERIFY(world.run(rowEudora, amInstall, account));
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.OldSMTPPort, 25);
    QVERIFY(AdapterWorld::readFile(world.ini()).contains("POPAccount=LOCALHOST\r\n"));
    QVERIFY(world.run(rowEudora, amUninstall, account));
    QCOMPARE(AdapterWorld::readFile(world.ini()),
             QByteArray("[Settings]\r\nPOPAccount=pop.a.com\r\nPOPServer=pop.a.com\r\nSMTPServer=smtp.a.com\r\nPopPort=110\r\n"
                        "SMTPPort=25\r\n"));
}

void TestEudoraPegasus::eudoraVerify()
{
    Eudora world;
    const auto verify = [&](const QByteArray &settings) {
        AdapterWorld::writeFile(world.ini(), "[Settings]\r\nReturnAddress=new@a.com\r\n" + settings);
        rAccountVars account = AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Dominant"));
        const bool ok = world.run(rowEudora, amVerify, account);
        return ok && account.EMailAddress == QLatin1String("new@a.com");
    };
    QVERIFY(verify("POPServer=LOCALHOST\r\nSMTPServer=localhost\r\nPopPort=2501\r\nSMTPPort=2500\r\n"));
    QVERIFY(!verify("POPServer=LOCALHOST\r\nSMTPServer=LOCALHOST\r\nPopPort=2501\r\n")); // SMTPPort reads 25
    QVERIFY(!verify("POPServer=pop.a.com\r\nSMTPServer=LOCALHOST\r\nPopPort=2501\r\nSMTPPort=2500\r\n"));
    // A personality that is gone is not connected; nothing is added for it.
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Gone"));
    const QByteArray before = AdapterWorld::readFile(world.ini());
    QVERIFY(!world.run(rowEudora, amVerify, account));
    QCOMPARE(AdapterWorld::readFile(world.ini()), before);
}

void TestEudoraPegasus::eudoraRefusals_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("mode");
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<QString>("message");
    QTest::newRow("personality that does not exist, install")
        << "Qualcomm: Eudora - Gone" << int(amInstall) << EudoraIni << "\"Gone\" is not in";
    QTest::newRow("personality that does not exist, uninstall")
        << "Qualcomm: Eudora - Gone" << int(amUninstall) << EudoraIni << "\"Gone\" is not in";
    QTest::newRow("already LOCALHOST") << "Qualcomm: Eudora - Dominant" << int(amInstall)
                                       << QByteArray("[Settings]\r\nPOPServer=localhost\r\nSMTPServer=smtp.a.com\r\n")
                                       << "already points at Kestrelvane";
    QTest::newRow("port not a number") << "Qualcomm: Eudora - Dominant" << int(amInstall)
                                       << QByteArray("[Settings]\r\nPOPServer=pop.a.com\r\nPopPort=1x0\r\n") << "PopPort in";
    QTest::newRow("not a text file") << "Qualcomm: Eudora - Dominant" << int(amInstall) << QByteArray("[Settings]\r\n\0\0", 14)
                                     << "not a text file";
}

void TestEudoraPegasus::eudoraRefusals()
{
    QFETCH(QString, text);
    QFETCH(int, mode);
    QFETCH(QByteArray, ini);
    QFETCH(QString, message);
    Eudora world;
    AdapterWorld::writeFile(world.ini(), ini);
    world.expectRefused(rowEudora, mode, AdapterWorld::fresh(text), message);
    QCOMPARE(AdapterWorld::readFile(world.ini()), ini);
    QVERIFY(!QFile::exists(world.ini() + QStringLiteral(".kvbackup")));
}

// The INI that the command line names must be a file of this user inside
// the prefix or home: no climbing out with "..", no link to elsewhere.
void TestEudoraPegasus::eudoraFileOutOfBounds()
{
    Eudora world;
    const QString elsewhere = world.outside() + QStringLiteral("/eudora.ini");
    AdapterWorld::writeFile(elsewhere, EudoraIni);
    world.writeRegistry(eudoraKey(R"(C:\\Eudora.exe C:\\..\\..\\..\\eudora.ini)"));
    world.expectRefused(rowEudora, amInstall, AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Dominant")), "\"..\"");
    QVERIFY(QFile::remove(world.ini()));
    QVERIFY(QFile::link(elsewhere, world.ini()));
    world.writeRegistry(eudoraKey(EudoraCommand));
    world.expectRefused(rowEudora, amInstall, AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Dominant")),
                  "outside the Wine prefix");
    QCOMPARE(AdapterWorld::readFile(elsewhere), EudoraIni);
    QCOMPARE(world.find(rowEudora), QStringList());
}

void TestEudoraPegasus::findsPegasus()
{
    Pegasus world;
    QCOMPARE(world.find(rowPegasus), QStringList{"Pegasus Mail"});
    world.writeRegistry("[Software\\\\Pegasus Mail] 1700000000\n\n");
    QCOMPARE(world.find(rowPegasus), QStringList());
}

// Folders named in another letter case are found; install and uninstall
// give back the very bytes of both definition files.
void TestEudoraPegasus::pegasusRoundTrip()
{
    Pegasus world;
    const QByteArray original = world.files();
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Pegasus Mail"));
    QVERIFY(world.run(rowPegasus, amInstall, account));
    QCOMPARE(account.SMTPHost, QStringLiteral("mailhost"));
    QCOMPARE(account.POPHost, QStringLiteral("pophost"));
    QCOMPARE(account.OldSMTPPort, 25);
    QCOMPARE(account.OldPOPPort, 110);
    QCOMPARE(account.EMailAddress, QStringLiteral("me@p.com"));
    QCOMPARE(AdapterWorld::readFile(world.smtp()), QByteArray("Host     : LOCALHOST\r\nPort     :2500\r\nTimeout  : 30\r\n"));
    QCOMPARE(AdapterWorld::readFile(world.pop()), QByteArray("Host     : LOCALHOST\r\nPort     :2501\r\nUser     : me\r\n"));

    rAccountVars check = account;
    QVERIFY(world.run(rowPegasus, amVerify, check));
    QVERIFY(world.run(rowPegasus, amUninstall, account));
    QCOMPARE(world.files(), original);
    QVERIFY(account.SMTPHost.isEmpty() && account.POPHost.isEmpty());
    QVERIFY(!world.run(rowPegasus, amVerify, check));
}

void TestEudoraPegasus::pegasusVerify_data()
{
    QTest::addColumn<QByteArray>("smtp");
    QTest::addColumn<bool>("connected");
    QTest::newRow("as written") << QByteArray("Host     : LOCALHOST\r\nPort     :2500\r\n") << true;
    QTest::newRow("other spacing and letter case") << QByteArray("Host : localhost\r\nPort: 2500\r\n") << true;
    QTest::newRow("host changed") << QByteArray("Host     : mailhost\r\nPort     :2500\r\n") << false;
    QTest::newRow("port changed") << QByteArray("Host     : LOCALHOST\r\nPort     :25\r\n") << false;
    QTest::newRow("port line missing") << QByteArray("Host     : LOCALHOST\r\n") << false;
}

void TestEudoraPegasus::pegasusVerify()
{
    QFETCH(QByteArray, smtp);
    QFETCH(bool, connected);
    Pegasus world;
    AdapterWorld::writeFile(world.smtp(), smtp);
    AdapterWorld::writeFile(world.pop(), "Host     : LOCALHOST\r\nPort     :2501\r\n");
    const QByteArray before = world.files();
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Pegasus Mail"));
    QCOMPARE(world.run(rowPegasus, amVerify, account), connected);
    QCOMPARE(account.EMailAddress, QStringLiteral("me@p.com"));
    QCOMPARE(world.files(), before);
}

void TestEudoraPegasus::pegasusUninstallLeavesUserChangesAlone()
{
    Pegasus world;
    AdapterWorld::writeFile(world.smtp(), "Host     : other\r\nPort     :2500\r\n");
    AdapterWorld::writeFile(world.pop(), "Host     : LOCALHOST\r\nPort     : 995\r\n");
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Pegasus Mail"));
    account.SMTPHost = QStringLiteral("mailhost");
    account.POPHost = QStringLiteral("pophost");
    account.OldSMTPPort = 25;
    account.OldPOPPort = 110;
    QVERIFY(world.run(rowPegasus, amUninstall, account));
    QCOMPARE(world.files(), QByteArray("Host     : other\r\nPort     : 25\r\n|Host     : pophost\r\nPort     : 995\r\n"));
    QCOMPARE(account.SMTPHost, QStringLiteral("mailhost"));
    QVERIFY(account.POPHost.isEmpty());
}

void TestEudoraPegasus::pegasusRefusals_data()
{
    QTest::addColumn<QByteArray>("pmail");
    QTest::addColumn<QByteArray>("pop");
    QTest::addColumn<QString>("message");
    QTest::newRow("POP3 file without a Port line: the SMTP file stays as it was")
        << PmailIni << QByteArray("Host     : pophost\r\n") << "has no Port line";
    QTest::newRow("port not a number") << PmailIni << QByteArray("Host     : pophost\r\nPort     : x\r\n") << "is not a number";
    QTest::newRow("already LOCALHOST") << PmailIni << QByteArray("Host     : LOCALHOST\r\nPort     : 110\r\n")
                                       << "already points at Kestrelvane";
    QTest::newRow("a proxy port") << PmailIni << QByteArray("Host     : pophost\r\nPort     : 2511\r\n")
                                  << "already points at Kestrelvane";
    QTest::newRow("definition file missing")
        << QByteArray("[Pegasus Mail for Windows]\r\nSMTP Definition=smtp.pmd\r\nPOP3 Definition=none.pmd\r\n") << PopDefinition
        << "none.pmd cannot be found";
    QTest::newRow("definition name climbing out")
        << QByteArray("[Pegasus Mail for Windows]\r\nSMTP Definition=smtp.pmd\r\nPOP3 Definition=..\\..\\x.pmd\r\n")
        << PopDefinition << "\"..\"";
}

// Either both definition files change or neither.
void TestEudoraPegasus::pegasusRefusals()
{
    QFETCH(QByteArray, pmail);
    QFETCH(QByteArray, pop);
    QFETCH(QString, message);
    Pegasus world;
    AdapterWorld::writeFile(world.admin() + QStringLiteral("/PMAIL.INI"), pmail);
    AdapterWorld::writeFile(world.pop(), pop);
    const QByteArray before = world.files();
    world.expectRefused(rowPegasus, amInstall, AdapterWorld::fresh(QStringLiteral("Pegasus Mail")), message);
    QCOMPARE(world.files(), before);
    QVERIFY(!QFile::exists(world.smtp() + QStringLiteral(".kvbackup")));

    // Without a definition name there is nothing to connect.
    AdapterWorld::writeFile(world.admin() + QStringLiteral("/PMAIL.INI"), "[Pegasus Mail for Windows]\r\nSMTP Definition=smtp.pmd\r\n");
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Pegasus Mail"));
    QVERIFY(!world.run(rowPegasus, amInstall, account));
    QCOMPARE(world.files(), before);
}

void TestEudoraPegasus::stillUsesProxy_data()
{
    kvtest::ServersCase::columns();
    kvtest::ServersCase::rows();
}

void TestEudoraPegasus::stillUsesProxy()
{
    const kvtest::ServersCase servers = kvtest::ServersCase::fetch();
    {
        Eudora world;
        const QByteArray ini = servers.fill(QStringLiteral("[Settings]\r\nPOPServer=%1\r\nPopPort=%2\r\nSMTPServer=%3\r\nSMTPPort=%4\r\n"));
        AdapterWorld::writeFile(world.ini(), ini);
        rAccountVars account = AdapterWorld::fresh(QStringLiteral("Qualcomm: Eudora - Dominant"));
        QCOMPARE(world.run(rowEudora, amUsesProxy, account), servers.usesProxy);
        QCOMPARE(AdapterWorld::readFile(world.ini()), ini);
    }
    Pegasus world;
    const auto definition = [](const QString &host, int port) {
        return QStringLiteral("Host     : %1\r\nPort     : %2\r\n").arg(host).arg(port).toLatin1();
    };
    AdapterWorld::writeFile(world.smtp(), definition(servers.smtpHost, servers.smtpPort));
    AdapterWorld::writeFile(world.pop(), definition(servers.popHost, servers.popPort));
    const QByteArray before = world.files();
    rAccountVars account = AdapterWorld::fresh(QStringLiteral("Pegasus Mail"));
    QCOMPARE(world.run(rowPegasus, amUsesProxy, account), servers.usesProxy);
    QCOMPARE(world.files(), before);
}

QTEST_GUILESS_MAIN(TestEudoraPegasus)
#include "tst_eudorapegasus.moc"
