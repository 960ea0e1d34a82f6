// Configure's own window over a Wine prefix holding Outlook Express, Eudora,
// Pegasus Mail and Netscape 7.2 accounts, with the real adapters: what it
// lists, what one apply connects, what a second scan sees, and that
// disconnecting gives back every file byte for byte.
#include "MainWindow.h"

#include "AdapterWorld.h"
#include "ConfigureList.h"
#include "QtDialogs.h"
#include "NamedEvents.h"
#include "SecurityQuestion.h"
#include "WineServer.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QPushButton>
#include <QTest>

#include <sys/stat.h>

using kvtest::AdapterWorld;
using kvtest::checked;
using kvtest::texts;
using kvtest::toggle;

namespace {

QByteArray regKey(const QByteArray &path, const QByteArray &values)
{
    return "[" + path + "] 1700000000\n#time=1da0000000000000\n" + values + "\n";
}

// Secure connections on both servers: POP3 on 995, SMTP with STARTTLS on 587.
const QByteArray Work = "\"Account Name\"=\"Work\"\n\"POP3 Port\"=dword:000003e3\n\"POP3 Secure Connection\"=dword:00000001\n"
                        "\"POP3 Server\"=\"pop.a.com\"\n\"SMTP Email Address\"=\"me@a.com\"\n\"SMTP Port\"=dword:0000024b\n"
                        "\"SMTP Secure Connection\"=dword:00000001\n\"SMTP Server\"=\"smtp.a.com\"\n";

const QByteArray Keys =
    regKey("Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000001", Work)
    + regKey("Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000002", Work)
    + regKey("Software\\\\Mozilla\\\\Netscape 7.2\\\\bin", "\"PathToExe\"=\"C:\\\\Netscape\\\\Netscp.exe\"\n")
    + regKey("Software\\\\Pegasus Mail\\\\BaseDir", "@=\"C:\\\\PMAIL\"\n")
    + regKey("Software\\\\Qualcomm\\\\Eudora\\\\CommandLine", "\"Current\"=\"C:\\\\Eudora\\\\Eudora.exe C:\\\\Mail\\\\eudora.ini\"\n");

const QByteArray EudoraIni = "[Settings]\r\nPOPAccount=me@pop.e.com\r\nPOPServer=pop.e.com\r\nPopPort=110\r\n"
                             "SMTPServer=smtp.e.com\r\nSMTPPort=25\r\nReturnAddress=me@e.com\r\n";
const QByteArray PmailIni = "[Pegasus Mail for Windows]\r\nInternet E-mail Address=me@p.com\r\n"
                            "SMTP Definition=smtp.pmd\r\nPOP3 Definition=pop3.pmd\r\n";
const QByteArray Prefs = "user_pref(\"mail.server.server1.hostname\", \"pop.n.com\");\r\n"
                         "user_pref(\"mail.server.server1.name\", \"me@n.com\");\r\n"
                         "user_pref(\"mail.server.server1.port\", 110);\r\n"
                         "user_pref(\"mail.server.server1.type\", \"pop3\");\r\n"
                         "user_pref(\"mail.server.server2.hostname\", \"pop.m.com\");\r\n"
                         "user_pref(\"mail.server.server2.isSecure\", true);\r\n"
                         "user_pref(\"mail.server.server2.name\", \"pop.m.com\");\r\n"
                         "user_pref(\"mail.server.server2.type\", \"pop3\");\r\n"
                         "user_pref(\"mail.smtpserver.smtp1.hostname\", \"smtp.n.com\");\r\n"
                         "user_pref(\"mail.smtpserver.smtp1.port\", 25);\r\n"
                         "user_pref(\"mail.smtpserver.smtp1.try_ssl\", 2);\r\n";

// Eudora's INI and Pegasus' two definition files, written where the
// registry says: their paths, Eudora's first.
QStringList writeEudoraAndPegasus(const AdapterWorld &world)
{
    const QString eudora = world.driveC() + QStringLiteral("/Mail/eudora.ini");
    const QString admin = world.driveC() + QStringLiteral("/PMAIL/MAIL/ADMIN/");
    AdapterWorld::writeFile(eudora, EudoraIni);
    AdapterWorld::writeFile(admin + QStringLiteral("PMAIL.INI"), PmailIni);
    AdapterWorld::writeFile(admin + QStringLiteral("smtp.pmd"), "Host     : mailhost\r\nPort     : 25\r\n");
    AdapterWorld::writeFile(admin + QStringLiteral("pop3.pmd"), "Host     : pophost\r\nPort     : 110\r\n");
    return {eudora, admin + QStringLiteral("smtp.pmd"), admin + QStringLiteral("pop3.pmd")};
}

kv::ScriptedDialogs *scriptDialogs()
{
    auto scripted = std::make_unique<kv::ScriptedDialogs>();
    kv::ScriptedDialogs *dialogs = scripted.get();
    kv::setDialogs(std::move(scripted));
    kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigReady));
    return dialogs;
}

// Configure's window with the real adapters, its questions answered by
// script, shown and activated (the first scan done).
struct Configure
{
    Configure()
    {
        for (TInstallers &row : window.Installers)
            row.ProcessNames.clear();
        window.Start(kv::ShowMode::Normal);
    }
    ~Configure() { window.AccountStore.reset(); }
    bool activated() { return QTest::qWaitFor([this] { return window.Activated; }); }

    kv::ScriptedDialogs *dialogs = scriptDialogs();
    TWrenfoldConfigure window{QStringList()};
};

// Script answers, except the programs' own forms: those are made and shown,
// for the test to fill in as a user would.
class FormsShown : public kv::ScriptedDialogs
{
public:
    QCoro::Task<int> askFormAsync(kv::Question question, std::function<QDialog *()> makeForm) override
    {
        QPointer<QDialog> form = makeForm();
        QCoro::Task<int> shown = kv::showModal(form.data());
        const int result = co_await std::move(shown);
        delete form.data();
        co_return result >= 1 && result <= question.buttons.size() ? result - 1 : -1;
    }
};

} // namespace

class TestConfigureAdapters : public QObject
{
    Q_OBJECT
private slots:
    void listConnectScanDisconnect();
    void failedApplyPutsBackEveryFile();
    void securityAskedWhereTheProgramCannotTell();
    void specialFilesAreRefusedNotRead_data();
    void specialFilesAreRefusedNotRead();
    void changeWineSavesOverIsMadeAgain_data();
    void changeWineSavesOverIsMadeAgain();
};

void TestConfigureAdapters::listConnectScanDisconnect()
{
    AdapterWorld world;
    world.writeRegistry(Keys);
    const QString prefs =
        world.driveC() + QStringLiteral("/Documents and Settings/Default/Application Data/Mozilla/Profiles/p/prefs.js");
    AdapterWorld::writeFile(prefs, Prefs);
    const QStringList files = QStringList{world.userReg()} + writeEudoraAndPegasus(world) + QStringList{prefs};
    QByteArrayList originals;
    for (const QString &file : files)
        originals.append(AdapterWorld::readFile(file));

    Configure configure;
    TWrenfoldConfigure &window = configure.window;
    kv::ScriptedDialogs *dialogs = configure.dialogs;
    QVERIFY(configure.activated());

    const QString main = QStringLiteral("Netscape 7.2:(Main) me@n.com");
    const QString second = QStringLiteral("Netscape 7.2: pop.m.com");
    QCOMPARE(texts(window), (QStringList{"Outlook Express: Work", "Outlook Express: Work(1)", "Qualcomm: Eudora - Dominant",
                                         "Pegasus Mail", main, second}));
    QVERIFY(checked(window).isEmpty());

    // The apply walks from the last item up: the second Netscape server
    // comes before its main account and is refused, and the numbered
    // duplicate names no account of its own.
    const QStringList wanted{"Outlook Express: Work", "Qualcomm: Eudora - Dominant", "Pegasus Mail", main};
    toggle(window, wanted + QStringList{"Outlook Express: Work(1)", second});
    window.bDoInstall->click();
    QTRY_VERIFY(!dialogs->shownTexts().isEmpty());
    const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QStringLiteral("requires the '(Main)' account")), qPrintable(told));
    QVERIFY(told.contains(QStringLiteral("Outlook Express: Work(1) (Outlook Express) could not be connected")));
    QCOMPARE(checked(window), wanted);
    TWFAccounts store(world.outside());
    QCOMPARE(store.readSections(), (QStringList{main, "Pegasus Mail", "Qualcomm: Eudora - Dominant", "Outlook Express: Work"}));
    QVERIFY(store.ReadAccount(QStringLiteral("Pegasus Mail")));
    QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("mailhost"));
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("pophost"));
    // The programs' TLS choices are the client's now; the programs talk
    // plain text to it.
    QVERIFY(store.ReadAccount(QStringLiteral("Outlook Express: Work")));
    QCOMPARE(store.AccountVars.POPSecurity, QStringLiteral("TLS"));
    QCOMPARE(store.AccountVars.SMTPSecurity, QStringLiteral("STARTTLS"));
    QVERIFY(store.ReadAccount(main));
    QCOMPARE(store.AccountVars.POPSecurity, QString());
    QCOMPARE(store.AccountVars.SMTPSecurity, QStringLiteral("STARTTLS"));
    // Connected after the main account in the same apply, the plain
    // accounts inherit none of its security: theirs is what the question
    // proposed (and the script took) for their ports.
    for (const QString &plain : {QStringLiteral("Pegasus Mail"), QStringLiteral("Qualcomm: Eudora - Dominant")}) {
        QVERIFY(store.ReadAccount(plain));
        QCOMPARE(store.AccountVars.POPSecurity, QStringLiteral("None"));
        QCOMPARE(store.AccountVars.SMTPSecurity, QStringLiteral("None"));
    }
    for (int i = 0; i < files.size(); ++i)
        QVERIFY2(AdapterWorld::readFile(files[i]) != originals[i], qPrintable(files[i]));

    // Now the main account is in: the second server goes in too, and a
    // fresh scan finds everything still connected.
    dialogs->clear();
    toggle(window, {second});
    window.bDoInstall->click();
    QTRY_VERIFY(checked(window).contains(second));
    QVERIFY(dialogs->shownTexts().isEmpty());
    QVERIFY(store.ReadAccount(second));
    QCOMPARE(store.AccountVars.POPSecurity, QStringLiteral("TLS"));
    QCOMPARE(store.AccountVars.SMTPSecurity, QStringLiteral("STARTTLS"));
    window.ScanAccounts();
    QCOMPARE(checked(window), wanted + QStringList{second});
    QVERIFY(dialogs->shownTexts().isEmpty());

    // Disconnecting everything gives back the files as they were, apart from
    // the port line Netscape's second server lacked.
    toggle(window, wanted + QStringList{second});
    window.bDoInstall->click();
    QTRY_VERIFY(checked(window).isEmpty());
    QTRY_VERIFY(!window.bDoInstall->isEnabled());
    QVERIFY2(dialogs->shownTexts().isEmpty(), qPrintable(dialogs->shownTexts().join(QLatin1Char('\n'))));
    QCOMPARE(store.readSections(), QStringList());
    for (int i = 0; i < files.size() - 1; ++i)
        QCOMPARE(AdapterWorld::readFile(files[i]), originals[i]);
    QCOMPARE(AdapterWorld::readFile(prefs), QByteArray(Prefs).replace("pop.m.com\");\r\nuser_pref(\"mail.server.server2.isSecure",
                                                                      "pop.m.com\");\r\nuser_pref(\"mail.server.server2.port\", "
                                                                      "110);\r\nuser_pref(\"mail.server.server2.isSecure"));
}

void TestConfigureAdapters::failedApplyPutsBackEveryFile()
{
    AdapterWorld world;
    world.writeRegistry(Keys);
    const QStringList files = writeEudoraAndPegasus(world);
    QByteArrayList originals;
    for (const QString &file : files)
        originals.append(AdapterWorld::readFile(file));
    const auto noCopiesLeft = [&] {
        for (const QString &file : files)
            if (QFile::exists(file + QStringLiteral(".kvbackup")))
                return false;
        return true;
    };
    // WFAccounts.ini cannot be written: a folder stands in its place.
    const QString accounts = world.outside() + QStringLiteral("/WFAccounts.ini");
    QVERIFY(QDir().mkpath(accounts));

    Configure configure;
    TWrenfoldConfigure &window = configure.window;
    kv::ScriptedDialogs *dialogs = configure.dialogs;
    QVERIFY(configure.activated());
    const QStringList wanted{"Qualcomm: Eudora - Dominant", "Pegasus Mail"};
    toggle(window, wanted);
    window.bDoInstall->click();
    QTRY_VERIFY(!dialogs->shownTexts().isEmpty());
    const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QStringLiteral("Qualcomm: Eudora - Dominant (Eudora) could not be connected")), qPrintable(told));
    QVERIFY(told.contains(QStringLiteral("Pegasus Mail (Pegasus) could not be connected")));
    QVERIFY(checked(window).isEmpty());
    // The programs still talk to their own servers, as the user was told.
    for (int i = 0; i < files.size(); ++i)
        QCOMPARE(AdapterWorld::readFile(files[i]), originals[i]);
    QVERIFY(noCopiesLeft());

    // Once the record can be written the same apply goes through, and the
    // copies of the files go once the change is checked.
    QVERIFY(QDir(accounts).removeRecursively());
    dialogs->clear();
    toggle(window, wanted);
    window.bDoInstall->click();
    QTRY_COMPARE(checked(window), wanted);
    const QString toldNow = dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(!toldNow.contains(QStringLiteral("could not")), qPrintable(toldNow));
    QVERIFY(AdapterWorld::readFile(files[0]).contains("POPServer=LOCALHOST"));
    QVERIFY(noCopiesLeft());
    toggle(window, wanted);
    window.bDoInstall->click();
    QTRY_VERIFY(checked(window).isEmpty());
    for (int i = 0; i < files.size(); ++i)
        QCOMPARE(AdapterWorld::readFile(files[i]), originals[i]);
    QVERIFY(noCopiesLeft());
}

void TestConfigureAdapters::specialFilesAreRefusedNotRead_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    for (const char *file : {"user.reg", "prefs.js"})
        for (const char *kind : {"pipe", "/dev/zero"})
            QTest::addRow("%s %s", file, kind) << QString::fromLatin1(file) << QString::fromLatin1(kind);
}

// A registry or prefs file that is a pipe kept the scan waiting for ever, and
// one that links to /dev/zero was read until memory ran out. The scan goes
// on with the other programs, says which file it refused, and the file stays
// what it was.
void TestConfigureAdapters::specialFilesAreRefusedNotRead()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    AdapterWorld world;
    world.writeRegistry(Keys);
    const QString profile = world.home() + QStringLiteral("/.thunderbird");
    QVERIFY(AdapterWorld::writeFile(profile + QStringLiteral("/profiles.ini"), "[Profile0]\nIsRelative=1\nPath=p\n"));
    QVERIFY(AdapterWorld::writeFile(profile + QStringLiteral("/p/prefs.js"),
                                    "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                                    "user_pref(\"mail.accountmanager.defaultaccount\", \"account1\");\n"));
    const QString path = file == QLatin1String("user.reg") ? world.userReg() : profile + QStringLiteral("/p/prefs.js");
    QVERIFY(QFile::remove(path));
    if (kind == QLatin1String("pipe"))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    else
        QVERIFY(QFile::link(kind, path));

    Configure configure;
    TWrenfoldConfigure &window = configure.window;
    kv::ScriptedDialogs *dialogs = configure.dialogs;
    QVERIFY(configure.activated());
    QTRY_VERIFY(!dialogs->shownTexts().isEmpty());
    const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(told.contains(path) && told.contains(QStringLiteral("not a regular file")), qPrintable(told));
    if (file == QLatin1String("user.reg"))
        QVERIFY(!texts(window).contains(QStringLiteral("Outlook Express: Work")));
    else
        QVERIFY(texts(window).contains(QStringLiteral("Outlook Express: Work")));
    const QFileInfo after(path);
    QVERIFY(after.isSymLink() == (kind != QLatin1String("pipe")));
    QVERIFY(!QFile::exists(path + QStringLiteral(".kvbackup")));
}

void TestConfigureAdapters::changeWineSavesOverIsMadeAgain_data()
{
    QTest::addColumn<bool>("connect");
    QTest::addColumn<bool>("wineEnds");
    QTest::addColumn<bool>("recordLost");
    QTest::newRow("connect") << true << true << false;
    QTest::newRow("disconnect") << false << true << false;
    QTest::newRow("disconnect, Wine stays") << false << false << false;
    QTest::newRow("disconnect, record unreadable") << false << true << true;
}

// A Wine server that starts while the apply writes holds the registry as it
// was, and saves that over the change as it ends. The apply waits for it,
// sees the change gone and makes it again; while the server stays, the
// account's record stays too, and the user is told.
void TestConfigureAdapters::changeWineSavesOverIsMadeAgain()
{
    QFETCH(bool, connect);
    QFETCH(bool, wineEnds);
    QFETCH(bool, recordLost);
    AdapterWorld world;
    world.writeRegistry(regKey("Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000001", Work));
    // Debian's Wine: the server's folder has a random name, which the
    // prefix records.
    const QString name = QStringLiteral("wine-kvtest%1").arg(QCoreApplication::applicationPid());
    QVERIFY(AdapterWorld::writeFile(world.prefixPath() + QStringLiteral("/wineserver"), name.toLatin1()));
    const QString folder = kv::WinePrefix(world.prefixPath()).serverFolders().last();
    QVERIFY(folder.contains(name));
    auto cleanup = qScopeGuard([&] { QDir(QStringLiteral("/tmp/") + name).removeRecursively(); });
    const QString account = QStringLiteral("Outlook Express: Work");
    const auto smtpServer = [&] {
        kv::Registry reg{kv::WinePrefix(world.prefixPath())};
        reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001"));
        return reg.readString(QStringLiteral("SMTP Server"));
    };

    Configure configure;
    TWrenfoldConfigure &window = configure.window;
    kv::ScriptedDialogs *dialogs = configure.dialogs;
    QVERIFY(configure.activated());
    if (!connect) {
        toggle(window, {account});
        window.bDoInstall->click();
        QTRY_COMPARE(checked(window), QStringList{account});
        QTRY_VERIFY(!window.bDoInstall->isEnabled());
    }
    const QByteArray before = AdapterWorld::readFile(world.userReg());
    std::unique_ptr<kvtest::FakeWineServer> wine;
    window.WineWait = std::chrono::milliseconds(wineEnds ? 10000 : 600);
    const QString accounts = world.outside() + QStringLiteral("/WFAccounts.ini");
    window.AfterRegistryWrites = [&] {
        wine = std::make_unique<kvtest::FakeWineServer>(folder, wineEnds ? 300 : -1, world.userReg(), before);
        // A folder in the record file's place: it cannot be read any more.
        if (recordLost)
            QVERIFY(QFile::rename(accounts, accounts + QStringLiteral(".moved")) && QDir().mkpath(accounts));
    };
    toggle(window, {account});
    window.bDoInstall->click();
    QTRY_VERIFY_WITH_TIMEOUT(wine && !window.bDoInstall->isEnabled(), 15000);
    TWFAccounts store(world.outside());
    if (recordLost) {
        const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QStringLiteral("Outlook Express: Work (Outlook Express) was disconnected, but its record in "
                                              "WFAccounts.ini can no longer be read")),
                 qPrintable(told));
        QVERIFY(QDir(accounts).removeRecursively());
        QVERIFY(QFile::rename(accounts + QStringLiteral(".moved"), accounts));
        QVERIFY(store.ReadAccount(account));
        QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("smtp.a.com"));
        return;
    }
    if (!wineEnds) {
        const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
        QVERIFY2(told.contains(QStringLiteral("Wine is still running")), qPrintable(told));
        QVERIFY(store.ReadAccount(account));
        QVERIFY(store.AccountVars.Installed);
        QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("smtp.a.com"));
        QCOMPARE(window.ItemNotes.value(account), QStringLiteral("unconfirmed"));
        return;
    }
    QVERIFY2(dialogs->shownTexts().isEmpty(), qPrintable(dialogs->shownTexts().join(QLatin1Char('\n'))));
    QCOMPARE(checked(window).contains(account), connect);
    QCOMPARE(smtpServer(), connect ? QStringLiteral("LOCALHOST") : QStringLiteral("smtp.a.com"));
    QCOMPARE(store.ReadAccount(account), connect);
    if (connect) {
        QVERIFY(store.AccountVars.Installed);
        QCOMPARE(store.AccountVars.SMTPHost, QStringLiteral("smtp.a.com"));
    }
}

void TestConfigureAdapters::securityAskedWhereTheProgramCannotTell()
{
    AdapterWorld world;
    world.writeRegistry(Keys);
    const QStringList files = writeEudoraAndPegasus(world);
    // Eudora sends on 587, Pegasus fetches on 995.
    AdapterWorld::writeFile(files[0], QByteArray(EudoraIni).replace("SMTPPort=25", "SMTPPort=587"));
    AdapterWorld::writeFile(files[2], "Host     : pophost\r\nPort     : 995\r\n");
    const QByteArray pegasusBefore = AdapterWorld::readFile(files[1]) + AdapterWorld::readFile(files[2]);
    Configure configure;
    TWrenfoldConfigure &window = configure.window;
    auto forms = std::make_unique<FormsShown>();
    FormsShown *dialogs = forms.get();
    kv::setDialogs(std::move(forms));
    QVERIFY(configure.activated());

    // The user takes STARTTLS for both of Eudora's servers and cancels the
    // question for Pegasus; what the port gives is proposed.
    QStringList proposed;
    QSet<QWidget *> answered;
    QTimer answer;
    answer.setInterval(20);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *form = qobject_cast<TSecurityQuestion *>(widget);
            if (!form || !form->isVisible() || answered.contains(form))
                continue;
            answered.insert(form);
            proposed.append(form->cbPOPSecurity->currentText() + QLatin1Char('/') + form->cbSMTPSecurity->currentText());
            if (form->Label1->text().contains(QStringLiteral("Eudora"))) {
                form->cbPOPSecurity->setCurrentIndex(1);
                form->cbSMTPSecurity->setCurrentIndex(1);
                QTimer::singleShot(0, form->bConnect, &QPushButton::click);
            } else {
                QTimer::singleShot(0, form->bCancel, &QPushButton::click);
            }
        }
    });
    answer.start();
    toggle(window, {"Qualcomm: Eudora - Dominant", "Pegasus Mail"});
    window.bDoInstall->click();
    QTRY_VERIFY(!dialogs->shownTexts().isEmpty());
    // From the last item up: Pegasus first.
    QCOMPARE(proposed, (QStringList{"TLS (SSL)/None (plain text)", "None (plain text)/None (plain text)"}));
    const QString told = dialogs->shownTexts().join(QLatin1Char('\n'));
    QVERIFY2(told.contains(QStringLiteral("Pegasus Mail (Pegasus) could not be connected.\r\nYou cancelled")), qPrintable(told));
    QCOMPARE(checked(window), QStringList{"Qualcomm: Eudora - Dominant"});
    TWFAccounts store(world.outside());
    QVERIFY(store.ReadAccount(QStringLiteral("Qualcomm: Eudora - Dominant")));
    QCOMPARE(store.AccountVars.POPSecurity, QStringLiteral("STARTTLS"));
    QCOMPARE(store.AccountVars.SMTPSecurity, QStringLiteral("STARTTLS"));
    QCOMPARE(store.AccountVars.OldSMTPPort, 587);
    QVERIFY(!store.ReadAccount(QStringLiteral("Pegasus Mail")));
    QCOMPARE(AdapterWorld::readFile(files[1]) + AdapterWorld::readFile(files[2]), pegasusBefore);
}

QTEST_MAIN(TestConfigureAdapters)
#include "tst_configureadapters.moc"
