// The end of a POP session with Dovecot and aiosmtpd: at the mail program's
// QUIT the queued and expired senders' mail is deleted in ascending order,
// new senders get their challenge and their ledger lines, and the QUIT is
// answered also when the mailer cannot do its work.
#include "CentralServerDouble.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "PopSessionWorld.h"
#include "RecordingProxy.h"
#include "RequestTimings.h"
#include "Sentlist.h"
#include "SmtpTransport.h"
#include "WebAddresses.h"

#include <QTest>

#include <algorithm>

namespace {

const QString User = QStringLiteral("dan");
const QString Password = QStringLiteral("dan pw");

QByteArray mail(const QByteArray &from, const QByteArray &subject)
{
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nHello.\r\n";
}

// 1 and 3 are strangers, 2 is queued for deletion, 4's challenge has expired.
const QList<QByteArray> Mailbox{mail("stranger1@example.org", "Hello"), mail("queued@example.org", "Buy"),
                                mail("Stranger2@Example.org", "Lunch?"), mail("expired@example.org", "Old")};

QByteArray key(const QByteArray &address)
{
    return address + "\x1f" "1";
}

} // namespace

class TestEndOfSession : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void quitDeletesAndChallenges();
    void quitAnsweredWhenMailerFails_data();
    void quitAnsweredWhenMailerFails();
    void testButtonUsesTheAccountsLogin();
    void awkwardSendersOverTwoChecks();
    void uncheckedStampWaitsForTheNextCheck_data();
    void uncheckedStampWaitsForTheNextCheck();

private:
    // Runs one mail check; the lines the client sent to the server. With a
    // "Msg Handling" item (not -1) it is set; *stat gets the STAT answer.
    Lines check(quint16 smtpPort, int responseMessages, QByteArray *quitAnswer, int msgHandling = -1,
                QByteArray *stat = nullptr);
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<kvtest::DovecotServer> m_dovecot;
    kv::ScriptedDialogs *m_dialogs = nullptr;
};

void TestEndOfSession::init()
{
    SetSessionTimesForTests(testTimes());
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_dovecot = std::make_unique<kvtest::DovecotServer>();
    QString error;
    QVERIFY2(m_dovecot->start({{User, Password, Mailbox}}, &error), qPrintable(error));
    const int today = TodayDayNumber();
    // Serial 9 is an account that is gone: the session drops its lines.
    QVERIFY(m_folder->write(QString(kv::files::ToDelete),
                            key("queued@example.org") + "\r\n" + "orphan@example.org\x1f" "9\r\n"));
    QVERIFY(m_folder->write(QString(kv::files::Invitations),
                            key("expired@example.org") + '=' + QByteArray::number(today - 10) + ":Old\r\n"
                                + "orphan@example.org\x1f" "9=" + QByteArray::number(today) + ":Gone\r\n"));
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
}

void TestEndOfSession::cleanup()
{
    kv::setDialogs(nullptr);
    m_dovecot.reset();
    m_folder.reset();
}

Lines TestEndOfSession::check(quint16 smtpPort, int responseMessages, QByteArray *quitAnswer, int msgHandling,
                              QByteArray *stat)
{
    kvtest::RecordingProxy proxy(m_dovecot->port());
    if (!proxy.listen())
        return {};
    auto client = kvtest::startClient<kvtest::WindowlessClient>({{QStringLiteral("Work"), 0, 0,
                                                                  QStringLiteral("127.0.0.1"), proxy.port(),
                                                                  QStringLiteral("127.0.0.1"), smtpPort}});
    if (!client)
        return {};
    client->SetResponseMsgs(TResponseMessages(responseMessages));
    if (msgHandling != mhNone)
        client->SetMsgHandling(TMsgHandling(msgHandling));
    MailProgram program(workPort(*client));
    QByteArray statAnswer;
    if (!program.waitFor("+OK") || !program.ask("USER dan\r\n").startsWith("+OK")
        || !program.ask("PASS dan pw\r\n").startsWith("+OK")
        || !(statAnswer = program.ask("STAT\r\n")).startsWith("+OK")) {
        // What the mail program got, for the failure message.
        *quitAnswer = "(no QUIT sent) " + program.received;
        return {};
    }
    if (stat)
        *stat = statAnswer;
    *quitAnswer = program.ask("QUIT\r\n", "\r\n", 30000);
    program.waitClosed();
    return proxy.lines();
}

void TestEndOfSession::quitDeletesAndChallenges()
{
    kvtest::SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    QByteArray quit;
    const Lines lines = check(sink.port(), 2, &quit);
    QVERIFY2(quit.startsWith("+OK"), quit.constData());
    // The marked messages, one DELE each in ascending order, before the QUIT.
    Lines deletions;
    for (const QByteArray &line : lines)
        if (line.startsWith("DELE") || line.startsWith("QUIT"))
            deletions.append(line);
    QCOMPARE(deletions, (Lines{"DELE 2\r\n", "DELE 4\r\n", "QUIT\r\n"}));
    const QList<QByteArray> left = kvtest::poplibSession(m_dovecot->port(), {"USER dan", "PASS dan pw", "STAT", "QUIT"});
    QVERIFY2(left.value(3).startsWith("+OK 2 "), left.value(3).constData());

    // The two strangers were challenged over the account's login.
    QCOMPARE(sink.messages().size(), 2);
    QCOMPARE(sink.logins(), QList<QByteArray>{"LOGIN dan dan pw plain"});
    QByteArray page = sink.messages().at(0);
    page.replace("=\r\n", "").replace("=3D", "=");
    QVERIFY(page.contains((WebAddresses::siteRoot() + "/Executables/ChalResp.dll/Go?&recipient=").toLatin1()));
    QVERIFY(page.contains("&sender=stranger1@example.org\""));
    const QByteArray ledger = m_folder->read(QString(kv::files::Invitations));
    const QByteArray today = QByteArray::number(TodayDayNumber());
    QVERIFY2(ledger.contains(key("stranger1@example.org") + '=' + today + ":Hello\r\n"), ledger.constData());
    QVERIFY(ledger.contains(key("stranger2@example.org") + '=' + today + ":Lunch?\r\n"));
    QVERIFY(!ledger.contains("expired@"));
    QVERIFY(!ledger.contains("orphan@"));
    // The queue was taken over by the deletions; the orphan was dropped.
    QCOMPARE(m_folder->read(QString(kv::files::ToDelete)), QByteArray());
}

void TestEndOfSession::quitAnsweredWhenMailerFails_data()
{
    QTest::addColumn<int>("responseMessages");
    QTest::addColumn<QString>("notice");
    QTest::newRow("no outgoing server") << 2 << QString();
    QTest::newRow("no recruitment message")
        << 1 << "Send Recruitment Message Option Disabled.\r\nA recruitement message file must be created.";
}

void TestEndOfSession::quitAnsweredWhenMailerFails()
{
    QFETCH(int, responseMessages);
    QFETCH(QString, notice);
    QByteArray quit;
    const Lines lines = check(kvtest::unusedPort(), responseMessages, &quit);
    QVERIFY2(quit.startsWith("+OK"), quit.constData());
    QVERIFY(lines.contains("DELE 2\r\n") && lines.contains("DELE 4\r\n"));
    QCOMPARE(lines.last(), "QUIT\r\n");
    // Nobody was mailed, so nobody is recorded.
    QVERIFY(!m_folder->read(QString(kv::files::Invitations)).contains("stranger"));
    QCOMPARE(m_dialogs->shownTexts(), notice.isEmpty() ? QStringList() : QStringList{notice});
}

void TestEndOfSession::testButtonUsesTheAccountsLogin()
{
    kvtest::SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    auto client = kvtest::startClient<kvtest::WindowlessClient>({{QStringLiteral("Work"), 0, 0,
                                                                  QStringLiteral("127.0.0.1"), m_dovecot->port(),
                                                                  QStringLiteral("127.0.0.1"), sink.port()}});
    QVERIFY(client);
    QVERIFY(m_folder->write(QStringLiteral("recruit-1.txt"), "Try it.\r\n"));
    client->CurrentAccount = nullptr;
    bool done = false;
    auto press = [&]() -> QCoro::Task<> {
        co_await client->SendTestMail();
        done = true;
    };
    auto first = press();
    QTRY_VERIFY(done);
    QCOMPARE(m_dialogs->shownTexts(), QStringList{"No Accounts Active"});
    // A mail check captures the account's login and makes it current.
    MailProgram program(workPort(*client));
    QVERIFY(program.waitFor("+OK") && program.ask("USER dan\r\n").startsWith("+OK")
            && program.ask("PASS dan pw\r\n").startsWith("+OK"));
    QTRY_VERIFY(client->CurrentAccount);
    client->CurrentAccount->EMailAddress = QStringLiteral("dan@example.org");
    m_dialogs->clear();
    done = false;
    auto second = press();
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QCOMPARE(m_dialogs->shownTexts(), QStringList{"Message Sent to: dan@example.org"});
    QCOMPARE(sink.logins(), QList<QByteArray>{"LOGIN dan dan pw plain"});
    QVERIFY(sink.messages().value(0).contains("Subject: [Kestrelvane] Test Recruitment"));
}

// A display name with '<' in it still gives the sender, who is challenged;
// senders whose address no mail can go to are recorded without a mail. Over
// two checks: one challenge, three ledger lines, nothing deleted, no box.
void TestEndOfSession::awkwardSendersOverTwoChecks()
{
    m_dovecot = std::make_unique<kvtest::DovecotServer>();
    QString error;
    QVERIFY2(m_dovecot->start({{User, Password,
                                {mail("\"<b>Bold</b> & co\" <evil4@x.example>", "Bold offer"),
                                 mail("joe@[192.0.2.1]", "Literal"), mail("Twice <two@at@example.org>", "Twice")}}},
                              &error),
             qPrintable(error));
    kvtest::SmtpSink sink;
    QVERIFY2(sink.start(&error), qPrintable(error));
    for (int round = 1; round <= 2; ++round) {
        QByteArray quit;
        const Lines lines = check(sink.port(), 2, &quit);
        QVERIFY2(quit.startsWith("+OK"), quit.constData());
        for (const QByteArray &line : lines)
            QVERIFY2(!line.startsWith("DELE"), line.constData());
        QCOMPARE(sink.envelopes().size(), 1);
        QVERIFY(sink.envelopes().first().contains("\nevil4@x.example"));
        const QByteArray ledger = m_folder->read(QString(kv::files::Invitations));
        const QByteArray today = QByteArray::number(TodayDayNumber());
        QVERIFY2(ledger.contains(key("evil4@x.example") + '=' + today + ":Bold offer\r\n"), ledger.constData());
        QVERIFY(ledger.contains(key("joe@[192.0.2.1]") + '=' + today + ":Literal\r\n"));
        QVERIFY(ledger.contains(key("two@at@example.org") + '=' + today + ":Twice\r\n"));
        QCOMPARE(m_dialogs->shownTexts(), QStringList());
    }
}

void TestEndOfSession::uncheckedStampWaitsForTheNextCheck_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("responseMessages");
    // What becomes of the unstamped stranger: challenged or recruited by
    // mail, recorded in the ledger only, or deleted.
    QTest::addColumn<QByteArray>("stranger");

    QTest::newRow("delete bad, challenges") << 0 << 2 << QByteArray("mailed");
    QTest::newRow("delete bad, no responses") << 0 << 0 << QByteArray("deleted");
    QTest::newRow("hold bad, challenges") << 1 << 2 << QByteArray("mailed");
    QTest::newRow("hold bad, recruitment") << 1 << 1 << QByteArray("mailed");
    QTest::newRow("hold bad, no responses") << 1 << 0 << QByteArray("recorded");
    QTest::newRow("show bad, challenges") << 2 << 2 << QByteArray("mailed");
    QTest::newRow("show all, challenges") << 3 << 2 << QByteArray("held");
    QTest::newRow("bypass, challenges") << 4 << 2 << QByteArray("held");
}

// A stamp that got no answer is no refusal: its message is neither
// challenged, recruited, recorded in the ledger nor deleted (also when its
// sender is queued for deletion or the sender's old challenge has expired);
// it waits, and the next check with the central server back shows it.
void TestEndOfSession::uncheckedStampWaitsForTheNextCheck()
{
    QFETCH(int, msgHandling);
    QFETCH(int, responseMessages);
    QFETCH(QByteArray, stranger);
    const auto stamped = [](const QByteArray &from, const QByteArray &subject, int n) {
        return "From: " + from + "\r\nSubject: " + subject + "\r\nx-KESTRELVANE: KVSLATE" + QByteArray::number(n)
               + ":127.0.0.1\r\n\r\nHello.\r\n";
    };
    m_dovecot = std::make_unique<kvtest::DovecotServer>();
    QString error;
    QVERIFY2(m_dovecot->start({{User, Password,
                                {stamped("late@example.org", "Stamped", 1), mail("stranger@example.org", "Hi"),
                                 stamped("queued@example.org", "Queued", 2),
                                 stamped("expired@example.org", "Again", 3)}}},
                              &error),
             qPrintable(error));
    QVERIFY(m_folder->write(QStringLiteral("recruit-1.txt"), "Try it.\r\n"));
    kvtest::SmtpSink sink;
    QVERIFY2(sink.start(&error), qPrintable(error));
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE *", kvtest::Answer::silence());
    SetRequestTimings(TRequestTimings{1000, 300, 50});
    auto restore = qScopeGuard([] { SetRequestTimings(std::nullopt); });

    QByteArray quit;
    QByteArray stat;
    Lines lines = check(sink.port(), responseMessages, &quit, msgHandling, &stat);
    QVERIFY2(quit.startsWith("+OK"), quit.constData());
    QVERIFY(central.count(kvtest::CentralServerDouble::Kind::Verify) > 0);
    Lines deletions;
    for (const QByteArray &line : std::as_const(lines))
        if (line.startsWith("DELE"))
            deletions.append(line);
    QCOMPARE(deletions, stranger == "deleted" ? Lines{"DELE 2\r\n"} : Lines{});
    const QByteArray ledger = m_folder->read(QString(kv::files::Invitations));
    for (const char *sender : {"late@", "queued@"})
        QVERIFY2(!ledger.contains(sender), ledger.constData());
    QVERIFY2(!ledger.contains(":Again"), ledger.constData());
    QCOMPARE(ledger.contains("stranger@"), stranger == "mailed" || stranger == "recorded");
    const QList<QByteArray> envelopes = sink.envelopes();
    QCOMPARE(envelopes.size(), stranger == "mailed" ? 1 : 0);
    for (const QByteArray &envelope : envelopes)
        QVERIFY2(envelope.contains("\nstranger@example.org"), envelope.constData());
    // The queued sender's key waits for a deletion that may go.
    QVERIFY(m_folder->read(QString(kv::files::ToDelete)).contains(key("queued@example.org")));
    // Nothing of theirs is settled: the saved records are read again.
    const QByteArray pvw = m_folder->read(QStringLiteral("Work.pvw"));
    QVERIFY2(!pvw.contains(",-1,"), pvw.constData());

    // The central server answers again: the stamped mail is good mail.
    central.clearScripts();
    central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE *", "OK");
    SetRequestTimings(TRequestTimings{1000, 6000, 50});
    lines = check(sink.port(), responseMessages, &quit, msgHandling, &stat);
    QVERIFY2(quit.startsWith("+OK"), quit.constData());
    // Each stamped message is read again and checked; the queued senders'
    // mail goes now, as the queue asked (the expired challenge queued its
    // sender too).
    if (msgHandling <= 1) {
        // Without the deleted stranger the queued and the expired sender's
        // messages are 2 and 3.
        const QByteArray queued = QByteArray::number(stranger == "deleted" ? 2 : 3);
        const QByteArray expired = QByteArray::number(stranger == "deleted" ? 3 : 4);
        for (const QByteArray &top : {QByteArray("TOP 1 "), "TOP " + queued + ' ', "TOP " + expired + ' '})
            QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [&top](const QByteArray &l) { return l.startsWith(top); }),
                     top.constData());
        QVERIFY2(stat.startsWith("+OK 1 "), stat.constData());
        QVERIFY(lines.contains("DELE " + queued + "\r\n") && lines.contains("DELE " + expired + "\r\n"));
    }
    QCOMPARE(sink.envelopes().size(), envelopes.size());
    for (const char *sender : {"late@", "queued@"})
        QVERIFY(!m_folder->read(QString(kv::files::Invitations)).contains(sender));
}

QTEST_GUILESS_MAIN(TestEndOfSession)
#include "tst_endofsession.moc"
