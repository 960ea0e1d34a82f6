// Thunderbird fetching mail through the client: Configure lists and connects
// the account of a profile that Thunderbird made; the client, started from
// the WFAccounts.ini Configure wrote, relays to Dovecot; Thunderbird
// (driven through its Marionette port on 127.0.0.1) fetches its Inbox and
// gets exactly the accepted mail, marked. With KV_THUNDERBIRD_SCREENSHOT set
// to a file and a DISPLAY, Thunderbird runs on that display and the screen
// is saved there after the fetch.

#include "Account.h"
#include "BBSocket.h"
#include "CentralServerDouble.h"
#include "ClientForm.h"
#include "ClientHarness.h"
#include "QtDialogs.h"
#include "Files.h"
#include "MailServers.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "Thunderbird.h"
#include "ThunderbirdAdapter.h"
#include "MainWindow.h"
#include "RunningPrograms.h"
#include "WFAccounts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QJsonArray>
#include <QMessageBox>
#include <QScreen>
#include <QJsonDocument>
#include <QListWidget>
#include <QPushButton>
#include <QProcess>
#include <QTest>

using namespace kv::thunderbird;

namespace {

const QString Password = QStringLiteral("tb secret");

QByteArray message(const QByteArray &from, const QByteArray &stamp, const QByteArray &subject)
{
    return "From: " + from + "\r\n" + (stamp.isEmpty() ? QByteArray() : stamp + "\r\n") + "Subject: " + subject
           + "\r\nMessage-ID: <" + QByteArray::number(qHash(subject)) + "@example>\r\n\r\nHello.\r\n";
}

QByteArray prefsText(const QString &profileFolder)
{
    QByteArray data;
    kv::readWholeFile(profileFolder + "/prefs.js", &data);
    return data;
}

} // namespace

class TestThunderbirdFetch : public QObject
{
    Q_OBJECT
private slots:
    void fetchesThroughTheClient();
};

void TestThunderbirdFetch::fetchesThroughTheClient()
{
    if (kvtest::ThunderbirdHome::program().isEmpty())
        QSKIP("Thunderbird is not installed (Debian package thunderbird); scripts/test installs it");
    kvtest::DovecotServer dovecot;
    QString error;
    QVERIFY2(dovecot.start({{QStringLiteral("ann"), Password,
                             {message("Alice <alice@example.com>", "x-KESTRELVANE: KVSOK1:127.0.0.1", "valid stamp"),
                              message("stranger@example.org", {}, "unknown sender"),
                              message("Friend <friend@example.com>", {}, "whitelisted"),
                              // Held, after every accepted message.
                              message("late@example.net", {}, "unknown sender, last")}}},
                           &error),
             qPrintable(error));

    // Thunderbird's profile, made and written by Thunderbird, on Dovecot, in
    // the home of the test's user.
    kvtest::TestFolder programFolder;
    kvtest::ThunderbirdHome tb(programFolder.userHome());
    QString folder;
    QVERIFY2(tb.createProfile("work", &folder, &error), qPrintable(error));
    const kvtest::ThunderbirdAccount onDovecot{"work@example.org", "ann", "127.0.0.1", dovecot.port(), 0,
                                               "127.0.0.1", kvtest::unusedPort(), 0};
    QVERIFY(kv::writeFileAtomically(folder + "/prefs.js", kvtest::thunderbirdPrefs(onDovecot)));
    QVERIFY2(tb.start(folder, true, &error), qPrintable(error));
    QTRY_VERIFY_WITH_TIMEOUT(kv::fileStamp(folder + "/prefs.js").size > 2000, 60000);
    QVERIFY(tb.stop());

    // Configure lists the account and connects it. Its local ports come
    // from a free range, so that tests running side by side never meet.
    const quint16 firstPort = kvtest::freePortPair();
    QVERIFY(firstPort);
    qputenv("KESTRELVANE_TEST_FIRST_PROXY_PORT", QByteArray::number(firstPort));
    const QString text = QStringLiteral("Thunderbird: (D)account1-work@example.org");
    {
        TWrenfoldConfigure configure({});
        configure.Start(kv::ShowMode::Normal);
        QTRY_VERIFY(configure.Activated);
        // A mail program running beside the test (another's Thunderbird)
        // would hold the change on a list nobody here answers: say so.
        {
            TRunningPrograms running(configure.Installers, false);
            const bool none = running.ListRunningMailPrograms() == 0;
            QVERIFY2(none, qPrintable(QStringLiteral("a mail program runs beside the test: ")
                                      + (none ? QString() : running.lbRunning->item(0)->text())));
        }
        const QList<QListWidgetItem *> items = configure.CheckListBox1->findItems(text, Qt::MatchExactly);
        QCOMPARE(items.size(), 1);
        items.first()->setCheckState(Qt::Checked);
        const QByteArray prefsBefore = prefsText(folder);
        // For a look at the box on a real X screen: shown, saved, cancelled.
        const QString shots = qEnvironmentVariable("KV_SCREENSHOT_DIR");
        if (!shots.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
            kv::setDialogs(std::make_unique<kv::QtDialogs>());
            configure.bDoInstall->click();
            QMessageBox *box = nullptr;
            QTRY_VERIFY((box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())));
            QVERIFY(QTest::qWaitForWindowExposed(box));
            QTest::qWait(700);
            QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(shots + "/thunderbird-passwords.png"));
            for (QAbstractButton *button : box->buttons())
                if (button->text() == QLatin1String("Cancel"))
                    button->click();
            QTRY_VERIFY(!QApplication::activeModalWidget());
            QTest::qWait(500); // the click's coroutine ends a turn later
        }
        // Thunderbird will ask once for the passwords of both servers: told
        // before anything changes, and Cancel changes nothing.
        auto *dialogs = new kv::ScriptedDialogs;
        kv::setDialogs(std::unique_ptr<kv::DialogProvider>(dialogs));
        dialogs->addAnswer(QStringLiteral("BeforeConnecting"), 1);
        configure.bDoInstall->click();
        QTRY_COMPARE(dialogs->shown().size(), 1);
        const QString notice = dialogs->shown().first().text;
        QCOMPARE(dialogs->shown().first().id, QStringLiteral("BeforeConnecting"));
        QVERIFY2(notice.contains("ann on 127.0.0.1 (incoming mail)") && notice.contains("ann on 127.0.0.1 (outgoing mail)"),
                 qPrintable(notice));
        QTRY_VERIFY(configure.bDoInstall->isEnabled());
        QTest::qWait(200);
        QVERIFY(!programFolder.read("WFAccounts.ini").contains("Installed=1"));
        QCOMPARE(prefsText(folder), prefsBefore);
        // OK connects.
        configure.bDoInstall->click();
        QTRY_VERIFY_WITH_TIMEOUT(programFolder.read("WFAccounts.ini").contains("Installed=1"), 20000);
        QCOMPARE(dialogs->shown().size(), 2);
        QCOMPARE(dialogs->shown().last().text, notice);
    }
    TWFAccounts store(programFolder.path());
    QVERIFY(store.ReadAccount(text));
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(store.AccountVars.OldPOPPort, int(dovecot.port()));
    QCOMPARE(store.AccountVars.EMailAddress, QStringLiteral("work@example.org"));
    PrefsFile connected;
    QVERIFY(connected.load(folder + "/prefs.js"));
    QCOMPARE(connected.value("mail.server.server1.hostname"), QByteArray("LOCALHOST"));

    // The client from that file.
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    auto client = kvtest::startTestClient({});
    QVERIFY(client);
    QCOMPARE(client->Engine->AccountList.size(), 1);
    TAccount *account = client->Engine->AccountList.at(0).Account;
    QVERIFY2(account->PopListener, programFolder.read("ErrorLog.txt").constData());
    QCOMPARE(account->PopListener->Port(), quint16(store.AccountVars.LocalPOPPort));
    client->AddToWhitelist("friend@example.com");

    // Thunderbird fetches its mail to the end: through the client, which
    // shows it the accepted mail only.
    const QString screenshot = qEnvironmentVariable("KV_THUNDERBIRD_SCREENSHOT");
    const bool visible = !screenshot.isEmpty() && qEnvironmentVariableIsSet("DISPLAY");
    if (visible)
        tb.setVariable("DISPLAY", qEnvironmentVariable("DISPLAY"));
    quint16 marionette = 0;
    QVERIFY2(tb.startMarionette(folder, !visible, &marionette, &error), qPrintable(error));
    QStringList subjects;
    QVERIFY2(kvtest::fetchWithMarionette(marionette, Password, kvtest::FetchToTheEnd, &subjects, &error), qPrintable(error));
    subjects.sort();
    QCOMPARE(subjects, (QStringList{"[G] valid stamp", "[W] whitelisted"}));
    if (visible) {
        QTest::qWait(2000); // let the message list paint
        QProcess import;
        QVERIFY(kvtest::runProgram(import, "import", {"-window", "root", screenshot}));
    }
    QVERIFY(tb.stop());
}

QTEST_MAIN(TestThunderbirdFetch)
#include "tst_thunderbirdfetch.moc"
