// The adapter against Debian's Thunderbird itself: a profile that
// Thunderbird made and rewrote, connected to the proxy; Thunderbird started
// again keeps LOCALHOST and the local ports through its own rewrite of
// prefs.js, holds the profile (and so blocks any edit) while it runs, and
// the uninstall gives the account back its TLS servers and ports. And
// connected, Thunderbird fetches and sends through the client; disconnected,
// from and to its own servers again; its Sent folder stays its Sent folder
// all along.

#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "Files.h"
#include "MailServers.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "Thunderbird.h"
#include "ThunderbirdAdapter.h"
#include "WindowlessClient.h"

#include <QFile>
#include <QTest>

using namespace kv::thunderbird;

namespace {

// A POP3 account on TLS (no port line: Thunderbird's 995) with a STARTTLS
// outgoing server on 587. Nothing here is reachable: Thunderbird is never
// asked to fetch or send.
const kvtest::ThunderbirdAccount Account{"ann@example.test", "ann", "pop.example.test", 0, 3, "smtp.example.test", 587, 2};

QByteArray readFile(const QString &path)
{
    QByteArray data;
    kv::readWholeFile(path, &data);
    return data;
}

PrefsFile loadPrefs(const QString &path)
{
    PrefsFile prefs;
    prefs.load(path);
    return prefs;
}

} // namespace

class TestThunderbirdReal : public QObject
{
    Q_OBJECT
private slots:
    void connectsAndRestoresAThunderbirdProfile();
    void throughTheClientConnectedAndDirectAfter();
};

void TestThunderbirdReal::connectsAndRestoresAThunderbirdProfile()
{
    if (kvtest::ThunderbirdHome::program().isEmpty())
        QSKIP("Thunderbird is not installed (Debian package thunderbird); scripts/test installs it");
    kvtest::ThunderbirdHome tb;
    QString folder, error;
    QVERIFY2(tb.createProfile("kvtest", &folder, &error), qPrintable(error));

    // Thunderbird's first run takes the account and writes prefs.js its way.
    QVERIFY(kv::writeFileAtomically(folder + "/prefs.js", kvtest::thunderbirdPrefs(Account)));
    QVERIFY2(tb.start(folder, true, &error), qPrintable(error));
    // Its account manager has loaded the account once it gave it a folder.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(folder + "/prefs.js").contains("mail.server.server1.directory-rel"), 60000);
    QVERIFY(tb.stop());
    const QByteArray original = readFile(folder + "/prefs.js");

    // The adapter finds the profile through Thunderbird's own profiles.ini.
    Places places = Places::fromEnvironment();
    places.home = tb.home();
    places.xdgConfigHome = tb.home() + "/.config";
    const auto profile = findDefaultProfile(places, &error);
    QVERIFY2(profile, qPrintable(error));
    QCOMPARE(profile->folder, folder);
    QVERIFY(!profile->version.isEmpty());
    QString message;
    const auto accounts = findAccounts(loadPrefs(profile->prefsPath), {}, &message);
    QCOMPARE(accounts.size(), 1);
    QCOMPARE(accounts[0].text, QStringLiteral("Thunderbird: (D)account1-ann@example.test"));

    rAccountVars record;
    record.AccountName = accounts[0].text;
    record.LocalSMTPPort = 2500;
    record.LocalPOPPort = 2501;
    QVERIFY2(applyToProfile(*profile, record, amInstall, &message), qPrintable(message));
    QCOMPARE(record.POPHost, QStringLiteral("pop.example.test"));
    QCOMPARE(record.OldPOPPort, 995);
    QCOMPARE(record.POPSecurity, QStringLiteral("TLS"));
    QCOMPARE(record.SMTPHost, QStringLiteral("smtp.example.test"));
    QCOMPARE(record.OldSMTPPort, 587);
    QCOMPARE(record.SMTPSecurity, QStringLiteral("STARTTLS"));

    // Thunderbird again, as after an upgrade (it then notes its new version
    // in prefs.js, so it surely rewrites the file). It holds the profile
    // while it runs, so nothing may edit prefs.js meanwhile.
    PrefsFile upgraded = loadPrefs(profile->prefsPath);
    const QByteArray version = upgraded.value("mailnews.start_page_override.mstone");
    QVERIFY(!version.isEmpty());
    upgraded.setValue(upgraded.find("mailnews.start_page_override.mstone"), "128.0");
    QVERIFY(upgraded.save());
    const QByteArray connected = readFile(profile->prefsPath);
    QVERIFY2(tb.start(folder, true, &error), qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(profileHolder(folder), tb.processId(), 60000);
    QVERIFY(!applyToProfile(*profile, record, amUninstall, &message));
    QVERIFY(message.contains("running"));
    QTRY_VERIFY_WITH_TIMEOUT(loadPrefs(profile->prefsPath).value("mailnews.start_page_override.mstone") == version, 60000);
    QVERIFY(tb.stop());
    QCOMPARE(profileHolder(folder), 0);
    // Thunderbird's own file: the port line the install put in front of the
    // host line now stands where Thunderbird sorts it.
    const PrefsFile rewritten = loadPrefs(profile->prefsPath);
    QVERIFY(rewritten.text() != connected);
    QVERIFY(rewritten.find("mail.server.server1.hostname") < rewritten.find("mail.server.server1.port"));
    QCOMPARE(rewritten.value("mail.server.server1.hostname"), QByteArray("LOCALHOST"));
    QCOMPARE(rewritten.value("mail.server.server1.port"), QByteArray("2501"));
    QCOMPARE(rewritten.value("mail.server.server1.socketType"), QByteArray("0"));
    QCOMPARE(rewritten.value("mail.smtpserver.smtp1.hostname"), QByteArray("LOCALHOST"));
    QCOMPARE(rewritten.value("mail.smtpserver.smtp1.port"), QByteArray("2500"));
    QCOMPARE(rewritten.value("mail.smtpserver.smtp1.try_ssl"), QByteArray("0"));
    QVERIFY(applyToProfile(*profile, record, amVerify, &message));

    // The uninstall gives back the servers, the TLS choices and the ports
    // (995 now written out, where Thunderbird took it as its default).
    QVERIFY2(applyToProfile(*profile, record, amUninstall, &message), qPrintable(message));
    const PrefsFile restored = loadPrefs(profile->prefsPath);
    const PrefsFile before = [&] {
        PrefsFile p;
        p.setText(original);
        return p;
    }();
    for (const char *key : {"mail.server.server1.hostname", "mail.server.server1.socketType",
                            "mail.smtpserver.smtp1.hostname", "mail.smtpserver.smtp1.port",
                            "mail.smtpserver.smtp1.try_ssl", "mail.identity.id1.useremail"})
        QCOMPARE(restored.value(key), before.value(key));
    QVERIFY(!before.has("mail.server.server1.port"));
    QCOMPARE(restored.value("mail.server.server1.port"), QByteArray("995"));
    QVERIFY(!applyToProfile(*profile, record, amVerify));
}

void TestThunderbirdReal::throughTheClientConnectedAndDirectAfter()
{
    if (kvtest::ThunderbirdHome::program().isEmpty())
        QSKIP("Thunderbird is not installed (Debian package thunderbird); scripts/test installs it");
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    // The account's own servers: Dovecot, and the sink as its outgoing
    // server (no login).
    kvtest::SmtpSink sink;
    QString error;
    QVERIFY2(sink.start({.noAuth = true}, &error), qPrintable(error));
    kvtest::DovecotServer dovecot;
    const QString password = QStringLiteral("tb secret");
    const auto mail = [](const QByteArray &from, const QByteArray &subject) {
        return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + QByteArray::number(qHash(subject))
               + "@example>\r\n\r\nHello.\r\n";
    };
    QVERIFY2(dovecot.start({{QStringLiteral("sam"), password,
                             {mail("Friend <friend@example.com>", "from a friend"), mail("stranger@example.org", "held")}}},
                           &error),
             qPrintable(error));
    kvtest::TestFolder programFolder;
    kvtest::ThunderbirdHome tb;
    QString folder;
    QVERIFY2(tb.createProfile("kvsend", &folder, &error), qPrintable(error));
    const kvtest::ThunderbirdAccount account{"sam@example.test", "sam", "127.0.0.1", dovecot.port(), 0,
                                             "127.0.0.1", sink.port(), 0};
    // The identity files its copies in the account's own Sent folder, named
    // by the server's URI, as the account wizard leaves it; the mail stays
    // on the server.
    const QByteArray sent = "mailbox://sam@127.0.0.1/Sent";
    QVERIFY(kv::writeFileAtomically(folder + "/prefs.js",
                                    kvtest::thunderbirdPrefs(account)
                                        + "user_pref(\"mail.identity.id1.fcc_folder\", \"" + sent + "\");\n"
                                        + "user_pref(\"mail.server.server1.spamActionTargetAccount\", \"mailbox://sam@127.0.0.1\");\n"
                                        + "user_pref(\"mail.server.server1.leave_on_server\", true);\n"
                                        + "user_pref(\"mail.smtpserver.smtp1.authMethod\", 1);\n"));
    // Thunderbird saved sam's passwords for both servers.
    quint16 port = 0;
    QVERIFY2(tb.startMarionette(folder, true, &port, &error), qPrintable(error));
    QVERIFY2(kvtest::rememberWithMarionette(port, "sam", password, {"mailbox://127.0.0.1", "smtp://127.0.0.1"}, &error),
             qPrintable(error));
    // Written to its store a moment later (the origins stand in the clear).
    QTRY_VERIFY_WITH_TIMEOUT(readFile(folder + "/logins.json").contains("smtp://127.0.0.1"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(readFile(folder + "/prefs.js").contains("mail.server.server1.directory-rel"), 60000);
    QVERIFY(tb.stop());

    Places places = Places::fromEnvironment();
    places.home = tb.home();
    places.xdgConfigHome = tb.home() + "/.config";
    const auto profile = findDefaultProfile(places, &error);
    QVERIFY2(profile, qPrintable(error));
    rAccountVars record;
    record.AccountName = QStringLiteral("Thunderbird: (D)account1-sam@example.test");
    // Connected, the servers are LOCALHOST, for which nothing is saved:
    // Thunderbird will ask once for the POP3 password, and Configure says
    // so (the outgoing server here logs in with no password).
    const QString notice = passwordNotice(loadPrefs(profile->prefsPath), record.AccountName);
    QVERIFY2(notice.contains("sam on 127.0.0.1 (incoming mail)") && !notice.contains("outgoing"), qPrintable(notice));
    record.LocalSMTPPort = kvtest::unusedPort();
    record.LocalPOPPort = kvtest::unusedPort();
    QString message;
    QVERIFY2(applyToProfile(*profile, record, amInstall, &message), qPrintable(message));

    // The client for that account, with the central server's stand-in that
    // stamps its outgoing mail, and the friend on its whitelist.
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    using kvtest::Answer;
    using Kind = kvtest::CentralServerDouble::Kind;
    const QByteArray stamp = "x-KESTRELVANE: S1:127.0.0.1";
    central.always(Kind::Auth, "AUTHORIZE", Answer::authorization("C7", 0, "127.0.0.1"));
    central.always(Kind::Foreward, "STAMP *", stamp);
    auto client = kvtest::startClient<kvtest::WindowlessClient>(
        {{record.AccountName, quint16(record.LocalPOPPort), quint16(record.LocalSMTPPort), record.POPHost,
          quint16(record.OldPOPPort), record.SMTPHost, quint16(record.OldSMTPPort)}});
    QVERIFY(client);
    client->AddToWhitelist("friend@example.com");

    // One run of Thunderbird: fetches to the end, then sends once with the
    // profile as it is; tells whether the saved passwords are found.
    const auto run = [&](const QString &subject, const QStringList &inbox, const QStringList &sentFolder,
                         bool passwordsFound) {
        quint16 port = 0;
        QString why;
        if (!tb.startMarionette(folder, true, &port, &why))
            return why;
        QStringList fetched;
        kvtest::SendResult result;
        const bool ran = kvtest::fetchWithMarionette(port, password, kvtest::FetchToTheEnd, &fetched, &why)
                         && kvtest::sendWithMarionette(port, subject, &result, &why);
        tb.stop();
        if (!ran)
            return why;
        if (fetched != inbox)
            return QStringLiteral("%1: the Inbox holds %2").arg(subject, fetched.join(", "));
        if (result.sending != 0 || result.copy != 0 || result.sentFolder != sentFolder)
            return QStringLiteral("%1: sending %2, copy %3 to %4 (-1: never ended), Sent holds %5")
                .arg(subject)
                .arg(result.sending)
                .arg(result.copy)
                .arg(result.fcc, result.sentFolder.join(", "));
        if (result.incomingSaved != passwordsFound || result.outgoingSaved != passwordsFound)
            return QStringLiteral("%1: saved passwords found for incoming %2, outgoing %3")
                .arg(subject)
                .arg(result.incomingSaved)
                .arg(result.outgoingSaved);
        return QString();
    };
    // Connected: the client shows the friend's mail only, marked, and
    // stamps what Thunderbird sends before the outgoing server gets it.
    QString outcome = run(QStringLiteral("connected"), {QStringLiteral("[W] from a friend")}, {QStringLiteral("connected")}, false);
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
    QCOMPARE(sink.messages().size(), 1);
    QVERIFY2(sink.messages().at(0).startsWith(stamp + "\r\n"), sink.messages().at(0).constData());
    QVERIFY(sink.messages().at(0).contains("Subject: connected\r\n"));

    // Disconnected, Thunderbird reaches its own servers, and finds its saved
    // passwords again: new mail comes from Dovecot unmarked, the mail held
    // before arrives too, and what it sends is not stamped.
    QVERIFY2(applyToProfile(*profile, record, amUninstall, &message), qPrintable(message));
    QVERIFY2(dovecot.deliver(QStringLiteral("sam"), {mail("newcomer@example.net", "after the uninstall")}, &error),
             qPrintable(error));
    outcome = run(QStringLiteral("disconnected"),
                  {QStringLiteral("[W] from a friend"), QStringLiteral("held"), QStringLiteral("after the uninstall")},
                  {QStringLiteral("connected"), QStringLiteral("disconnected")}, true);
    QVERIFY2(outcome.isEmpty(), qPrintable(outcome));
    QCOMPARE(sink.messages().size(), 2);
    QVERIFY2(!sink.messages().at(1).contains("x-KESTRELVANE"), sink.messages().at(1).constData());
    QVERIFY(sink.messages().at(1).contains("Subject: disconnected\r\n"));
    const PrefsFile restored = loadPrefs(profile->prefsPath);
    QCOMPARE(restored.value("mail.identity.id1.fcc_folder"), sent);
    QCOMPARE(restored.value("mail.server.server1.spamActionTargetAccount"), QByteArray("mailbox://sam@127.0.0.1"));
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestThunderbirdReal test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_thunderbirdreal.moc"
