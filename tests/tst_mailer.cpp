// The challenge and recruitment mailer against aiosmtpd, with no window:
// each mode, each outgoing-server choice, STARTTLS before AUTH, the cap of
// 50, the ledger, the entries passed over, and servers that refuse or stall.
// Its editor and progress windows are tst_recruiter.
#include "Dialogs.h"
#include "FileNames.h"
#include "IniFile.h"
#include "MailServers.h"
#include "MailerWorld.h"
#include "Sentlist.h"
#include "SmtpTransport.h"
#include "TestFolder.h"
#include "WebAddresses.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <optional>

using namespace kvtest;
using namespace mailertest;

// Runs the mailer tests against an SmtpSink on a local port. QtTest calls init before each private
// slot and cleanup after it, so each test starts with a freshly started world from Fixture.
class TestMailer : public QObject, private mailertest::Fixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void modes_data();
    void modes();
    void authenticateChoices_data();
    void authenticateChoices();
    void missingLoginToldOnceADay();
    void startTlsBeforeLogin();
    void noLoginWithoutStartTls();
    void plainServerAskingNoLogin();
    void ledgerKeptPerMail();
    void accountSecurityKept();
    void fiftyPerBatch();
    void entriesPassedOver();
    void unmailableOnlyIsNoFailure();
    void allFailedMessage_data();
    void allFailedMessage();
    void stalledServerEndsBatch();
    void unreachableServer();
    void testButtonMail();
    void oneBatchAtATime();
};

void TestMailer::init()
{
    // Every test relies on this fresh world: an empty ledger and error log, and no dialogs
    // recorded yet.
    startWorld();
}

void TestMailer::cleanup()
{
    endWorld();
}

// Rows are stored as plain ints because SendBatch takes the mode as an int, and QFETCH hands the
// value straight to it.
void TestMailer::modes_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("recruitment") << int(mmRecruitment);
    QTest::newRow("challenge") << int(mmChallenge);
    QTest::newRow("record only") << int(mmRecordOnly);
}

void TestMailer::modes()
{
    QFETCH(int, mode);
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    Mailer recruiter(setup(sink.port()));
    // Each entry is an optional display name, the address in angle brackets, and then the subject
    // right after '>'. The second entry pairs a mixed-case address with a non-ASCII subject.
    const QByteArrayList list{"Bob Example <bob@there.example>Lunch on Friday?", "<Carol@Else.example>Grüße"};
    // finish drives the batch to its end, and the check below requires that it ended with a
    // result.
    const auto result = finish(recruiter.SendBatch(list, Own, mode, {}, 0));
    QVERIFY(result);
    const QByteArrayList ledger = ledgerAddresses(*m_folder);
    // The ledger keeps addresses in list order and in the case they were given. No mode skips
    // recording, including record-only.
    QCOMPARE(ledger, (QByteArrayList{"bob@there.example", "Carol@Else.example"}));
    // Each Invitations line is address, '=', today's day number, ':', the subject, then CRLF.
    QVERIFY(m_folder->read(QString(kv::files::Invitations)).contains(
        "bob@there.example=" + QByteArray::number(TodayDayNumber()) + ":Lunch on Friday?\r\n"));
    if (mode == mmRecordOnly) {
        QCOMPARE(result->Mailed, 0);
        QVERIFY(sink.messages().isEmpty());
        return;
    }
    QCOMPARE(result->Mailed, 2);
    // The expected order puts "Carol@…" before "bob@…", which is byte order, since 'C' sorts
    // before 'b'.
    QCOMPARE(recipients(sink), (QByteArrayList{"Carol@Else.example", "bob@there.example"}));
    const QList<QByteArray> messages = sink.messages();
    QCOMPARE(messages.size(), 2);
    const QByteArray &first = messages.at(0);
    QVERIFY(first.contains("\r\nSubject: [Kestrelvane] Lunch on Friday?\r\n"));
    QVERIFY(first.contains("From: <me@home.example>"));
    // Each envelope is newline-separated: the sender first, then the recipient.
    QVERIFY(sink.envelopes().at(0).startsWith("me@home.example\n"));
    if (mode == mmChallenge) {
        // The page goes out as HTML even with the plain format chosen.
        QVERIFY(first.contains("Content-Type: text/html; charset=UTF-8"));
        // Decodes just enough quoted-printable to search the page. Soft line breaks are removed
        // first, so that a "=3D" split across a break is joined before it is replaced.
        QByteArray body = first.mid(first.indexOf("\r\n\r\n") + 4);
        body.replace("=\r\n", "");
        const QString page = QString::fromUtf8(body.replace("=3D", "="));
        QVERIFY(page.contains(WebAddresses::challengeLink("me@home.example", "bob@there.example")));
        QVERIFY(page.contains("saved for 4 days pending verification"));
        // The non-ASCII subject is encoded.
        QVERIFY(messages.at(1).contains("Subject: =?UTF-8?B?"));
    } else {
        QVERIFY(first.contains("Content-Type: text/plain; charset=UTF-8"));
        // In the other modes the plain body must end with the recruitment text exactly, CRLF line
        // ends included.
        QVERIFY(first.endsWith("\r\n\r\nTry Kestrelvane: no more spam.\r\nSee you.\r\n"));
    }
    // A batch that succeeds puts nothing on screen.
    QVERIFY(m_dialogs->shown().isEmpty());
}

// Credentials are written as "<user>password". Anything before the first '<' is ignored, the user
// runs to the next '>', and the password is the rest, spaces and later '>' included. The login
// column is what the sink records: "LOGIN user password" plus "plain" or "tls".
void TestMailer::authenticateChoices_data()
{
    QTest::addColumn<int>("choice");
    QTest::addColumn<QByteArray>("credentials");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<bool>("sent");
    // Choice 0 logs in to nothing, even though credentials were captured.
    QTest::newRow("none") << 0 << QByteArray("<bob>secret") << QByteArray() << true;
    QTest::newRow("automatic") << 1 << QByteArray("ignored<bob>sec ret>x") << QByteArray("LOGIN bob sec ret>x plain")
                               << true;
    // Automatic login with nothing captured sends nothing at all.
    QTest::newRow("automatic without login") << 1 << QByteArray() << QByteArray() << false;
    // Choice 2 takes the user and password from the ini file, not the captured ones.
    QTest::newRow("server given here") << 2 << QByteArray("<bob>secret") << QByteArray("LOGIN carol Gigabyte plain")
                                       << true;
}

void TestMailer::authenticateChoices()
{
    QFETCH(int, choice);
    QFETCH(QByteArray, credentials);
    QFETCH(QByteArray, login);
    QFETCH(bool, sent);
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    writeRecruitIni(choice, QStringLiteral("127.0.0.1"), QStringLiteral("carol"), QStringLiteral("Gigabyte"));
    rRecruiterSetup s = setup(sink.port());
    // With an unusable .invalid host in the setup, mail reaches the sink only if choice 2 uses the
    // host written to the ini file.
    if (choice == 2)
        s.SmtpHost = QStringLiteral("mail.elsewhere.invalid");
    Mailer recruiter(s);
    const auto result = finish(recruiter.SendBatch(entries(2), Own, mmChallenge, credentials, 0));
    QVERIFY(result);
    QCOMPARE(sink.messages().size(), sent ? 2 : 0);
    // There is at most one LOGIN per batch, even though two mails go out.
    QCOMPARE(sink.logins(), login.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{login});
    // When nothing is sent, nobody is recorded, so the same senders are tried at the next check.
    if (!sent) {
        QVERIFY(ledgerAddresses(*m_folder).isEmpty());
        QVERIFY(m_dialogs->shownTexts().first().startsWith(
            "Username & password not yet captured this session. \r\nDo a Preview or Download email first."));
        QVERIFY(m_dialogs->shownTexts().first().endsWith("\"Load or Modify Recruitment Message\" button."));
    }
}

// Every mail check with held mail runs a batch: without a login the user
// is told on screen at most once a day, and each batch writes its line to
// ErrorLog.txt. A login the client could not read is named.
void TestMailer::missingLoginToldOnceADay()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    writeRecruitIni(1);
    rRecruiterSetup s = setup(sink.port());
    // Setting this makes the notice name the login mechanism the client could not read, instead of
    // the generic text.
    s.UnreadableLogin = QStringLiteral("AUTH CRAM-MD5");
    // "<bob>" has a user but no password and counts as no login. All three batches mail nobody.
    for (const QByteArray &credentials : {QByteArray(), QByteArray("<bob>"), QByteArray()}) {
        Mailer recruiter(s);
        const auto result = finish(recruiter.SendBatch(entries(2), Own, mmChallenge, credentials, 0));
        QVERIFY(result);
        QCOMPARE(result->Mailed, 0);
    }
    // Three batches, yet only one dialog: the once-a-day rule holds across batches.
    QCOMPARE(m_dialogs->shownTexts().size(), 1);
    QVERIFY2(m_dialogs->shownTexts().first().startsWith("Your mail program logs in with AUTH CRAM-MD5, which gives "
                                                        "Kestrelvane no password"),
             qPrintable(m_dialogs->shownTexts().first()));
    QVERIFY(sink.messages().isEmpty());
    const QByteArray errorLog = m_folder->read(QString(kv::files::ErrorLog));
    QCOMPARE(errorLog.count("no login captured this session: the mail program logs in with AUTH CRAM-MD5, which the "
                            "client cannot read"),
             3);
    // The next day it is shown again.
    kv::IniFile ini(m_folder->file(QString(kv::files::RecruitIni)));
    // The day the notice was last shown is kept in the ini file's Server section as a day number.
    // Moving it back one day makes the next batch show it again.
    QCOMPARE(ini.readInteger(QStringLiteral("Server"), QStringLiteral("NoLoginShown"), 0), TodayDayNumber());
    ini.writeInteger(QStringLiteral("Server"), QStringLiteral("NoLoginShown"), TodayDayNumber() - 1);
    // This setup has no unreadable login set, so the generic notice is the one expected.
    Mailer recruiter(setup(sink.port()));
    QVERIFY(finish(recruiter.SendBatch(entries(2), Own, mmChallenge, {}, 0)));
    QCOMPARE(m_dialogs->shownTexts().size(), 2);
    QVERIFY(m_dialogs->shownTexts().last().startsWith("Username & password not yet captured this session."));
}

void TestMailer::startTlsBeforeLogin()
{
    SmtpSink sink;
    QString error;
    SmtpSink::Options options;
    options.tls = true;
    // The server offers AUTH only after STARTTLS, so a recorded LOGIN ending in "tls" proves the
    // upgrade came first.
    options.authRequiresTls = true;
    QVERIFY2(sink.start(options, &error), qPrintable(error));
    rSmtpTimes times = SmtpTimes();
    // With loopback not trusted, the local server is held to the TLS rules. CaFile lets the client
    // verify the sink's certificate.
    times.TrustLoopback = false;
    times.CaFile = sink.certificateFile();
    SetSmtpTimesForTests(times);
    writeRecruitIni(1);
    Mailer recruiter(setup(sink.port()));
    const auto result = finish(recruiter.SendBatch(entries(1), Own, mmRecruitment, "<bob>pw", 0));
    QVERIFY(result);
    QCOMPARE(result->Mailed, 1);
    QCOMPARE(sink.logins(), QList<QByteArray>{"LOGIN bob pw tls"});
}

void TestMailer::noLoginWithoutStartTls()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    rSmtpTimes times = SmtpTimes();
    // Default times allow a plain-text login to a loopback server, as authenticateChoices shows
    // with "plain". With that turned off, a server without STARTTLS gets neither the password nor
    // any mail.
    times.TrustLoopback = false;
    SetSmtpTimesForTests(times);
    writeRecruitIni(1);
    // Two batches, as two mail checks: the user is told once in this run of
    // the client, the error log has it each time.
    for (int round = 1; round <= 2; ++round) {
        Mailer recruiter(setup(sink.port()));
        const auto result = finish(recruiter.SendBatch(entries(3), Own, mmChallenge, "<bob>Pa55word", 0));
        QVERIFY(result);
        QVERIFY(!result->Connected);
    }
    QVERIFY(sink.logins().isEmpty());
    QVERIFY(sink.messages().isEmpty());
    QVERIFY(ledgerAddresses(*m_folder).isEmpty());
    const QByteArray errorLog = m_folder->read(QString(kv::files::ErrorLog));
    // One log line per batch, and the password never appears in the log.
    QCOMPARE(errorLog.count("Mailer: No connection to the outgoing server"), 2);
    QVERIFY(!errorLog.contains("Pa55word"));
    // Two batches, one box.
    QCOMPARE(m_dialogs->shown().size(), 1);
    QVERIFY(m_dialogs->shownTexts().first().startsWith("Unable to Send Recruitment or Challenge messages.\r\n"));
    QVERIFY(m_dialogs->shownTexts().first().contains("offers no encryption (STARTTLS)"));
}

// A plain-text server that offers neither STARTTLS nor AUTH asks for no
// login: the challenges go out, and the captured password does not.
void TestMailer::plainServerAskingNoLogin()
{
    SmtpSink sink;
    QString error;
    SmtpSink::Options options;
    options.noAuth = true;
    QVERIFY2(sink.start(options, &error), qPrintable(error));
    rSmtpTimes times = SmtpTimes();
    // Even with loopback untrusted, a server offering no AUTH receives the mail, because no
    // password is sent.
    times.TrustLoopback = false;
    SetSmtpTimesForTests(times);
    writeRecruitIni(1);
    Mailer recruiter(setup(sink.port()));
    const auto result = finish(recruiter.SendBatch(entries(2), Own, mmChallenge, "<bob>Pa55word", 0));
    QVERIFY(result);
    QVERIFY(result->Connected);
    QCOMPARE(result->Mailed, 2);
    QCOMPARE(sink.messages().size(), 2);
    QVERIFY(sink.logins().isEmpty());
    QCOMPARE(ledgerAddresses(*m_folder).size(), 2);
    QVERIFY(m_dialogs->shown().isEmpty());
    // A successful batch adds no "Mailer:" line to the error log.
    QVERIFY(!m_folder->read(QString(kv::files::ErrorLog)).contains("Mailer:"));
}

// Each sender is in the ledger before the next mail goes out, so a batch cut
// off at any moment mails nobody twice at the next check.
void TestMailer::ledgerKeptPerMail()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    Mailer recruiter(setup(sink.port()));
    std::optional<rBatchResult> result;
    // The coroutine stores the batch result through out, so the polling below can see when the
    // batch has ended.
    auto run = [](Mailer &mailer, std::optional<rBatchResult> *out) -> QCoro::Task<> {
        *out = co_await mailer.SendBatch(entries(8), Own, mmChallenge, {}, 0);
    };
    // qWaitFor spins the event loop, which is what lets the batch run while the counts are
    // sampled.
    auto batch = run(recruiter, &result);
    // The server has the mail of every sender but the one in flight.
    qsizetype lowest = 8;
    const bool done = QTest::qWaitFor(
        [&] {
            const qsizetype received = sink.messages().size();
            const qsizetype recorded = ledgerAddresses(*m_folder).size();
            if (received > 0)
                lowest = std::min(lowest, recorded - (received - 1));
            return result.has_value();
        },
        30000);
    QVERIFY(done);
    QVERIFY(result);
    QCOMPARE(result->Mailed, 8);
    QCOMPARE(ledgerAddresses(*m_folder).size(), 8);
    QVERIFY2(lowest >= 0, qPrintable(QStringLiteral("%1 mailed senders missing from the ledger").arg(-lowest)));
}

// The account's own server with its "SMTP Security": TLS from the first
// byte reaches it; required STARTTLS that the server does not offer sends
// nothing, login or not.
void TestMailer::accountSecurityKept()
{
    SmtpSink implicit;
    SmtpSink plain;
    QString error;
    SmtpSink::Options options;
    options.tls = true;
    // The sink speaks TLS from the first byte, and the setup's ImplicitTls must match it.
    options.implicitTls = true;
    QVERIFY2(implicit.start(options, &error), qPrintable(error));
    QVERIFY2(plain.start(&error), qPrintable(error));
    rSmtpTimes times = SmtpTimes();
    times.CaFile = implicit.certificateFile();
    SetSmtpTimesForTests(times);

    rRecruiterSetup overTls = setup(implicit.port());
    overTls.ImplicitTls = true;
    Mailer first(overTls);
    const auto mailed = finish(first.SendBatch(entries(1), Own, mmRecruitment, {}, 0));
    QVERIFY(mailed);
    QCOMPARE(mailed->Mailed, 1);
    QCOMPARE(implicit.messages().size(), 1);

    rRecruiterSetup startTls = setup(plain.port());
    // The plain sink offers no STARTTLS. With TLS required, and no credentials given, the batch
    // never connects.
    startTls.RequireTls = true;
    Mailer second(startTls);
    const auto refused = finish(second.SendBatch(entries(1), Own, mmRecruitment, {}, 0));
    QVERIFY(refused);
    QVERIFY(!refused->Connected);
    QVERIFY(plain.messages().isEmpty());
}

void TestMailer::fiftyPerBatch()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    Mailer recruiter(setup(sink.port()));
    // Sixty entries get 120 s, as the batch sends 50 mails.
    const auto result = finish(recruiter.SendBatch(entries(60), Own, mmChallenge, {}, 0), 120000);
    QVERIFY(result);
    QCOMPARE(result->Mailed, 50);
    QCOMPARE(sink.messages().size(), 50);
    QCOMPARE(ledgerAddresses(*m_folder).size(), 50);
    // The next batch mails the other ten.
    Mailer next(setup(sink.port()));
    const auto rest = finish(next.SendBatch(entries(60), Own, mmChallenge, {}, 0), 60000);
    QCOMPARE(rest->Mailed, 10);
    QCOMPARE(ledgerAddresses(*m_folder).size(), 60);
}

void TestMailer::entriesPassedOver()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    // Seeds the ledger with today's entry for known@, so that sender is passed over and recorded
    // only once.
    QVERIFY(m_folder->write(QString(kv::files::Invitations),
                            "known@there.example=" + QByteArray::number(TodayDayNumber()) + ":Old\r\n"));
    // Expected outcomes, by the checks below: known@ is already recorded. The own address, matched
    // regardless of case, and the empty address are neither mailed nor recorded. So are the entry
    // from "Mail Delivery System" and the bounce with a failure-report subject. mailer-daemon,
    // Postmaster, the two-'@', bracketed, over-long, long.but.fine and plus=sign addresses are
    // recorded but not mailed. Only mail@ and bracket@ are mailed.
    const QByteArrayList list{
        "<known@there.example>Again",
        "<ME@Home.Example>To myself",
        "<>Empty",
        "Mail Delivery System <bounces@there.example>Returned",
        "<mailer-daemon@there.example>Hello",
        "<Postmaster@there.example>Hello",
        "<two@at@there.example>Hello",
        "<[1.2.3.4]@there.example>Hello",
        "<" + QByteArray(250, 'l') + "@there.example>Hello",
        "<bounce@there.example>Mail Delivery Failed: returning message",
        // Only the beginning of a phrase: mailed.
        "<mail@there.example>Mail",
        "<bracket@there.example>[",
        "<long.but.fine.address.of.more.than.fifty.characters@there.example>Hi",
        "<plus=sign@there.example>Hi",
    };
    Mailer recruiter(setup(sink.port()));
    const auto result = finish(recruiter.SendBatch(list, Own, mmChallenge, {}, 0));
    QVERIFY(result);
    const QByteArrayList mailed{"bracket@there.example", "mail@there.example"};
    // The two expected recipients are in byte order.
    QCOMPARE(recipients(sink), mailed);
    // Addresses no mail goes to are recorded all the same, so that their held
    // mail expires; a report's subject is neither mailed nor recorded. None
    // of them counts as a failure.
    const QByteArrayList notMailed{"mailer-daemon@there.example", "Postmaster@there.example", "two@at@there.example",
                                   "[1.2.3.4]@there.example", QByteArray(250, 'l') + "@there.example",
                                   "long.but.fine.address.of.more.than.fifty.characters@there.example",
                                   "plus=sign@there.example"};
    QCOMPARE(result->Mailed, 2);
    // Exactly the seven recorded-only addresses count as NotMailed. known@ and the skipped entries
    // count in no total.
    QCOMPARE(result->NotMailed, int(notMailed.size()));
    QCOMPARE(result->Failed, 0);
    QByteArrayList ledger = ledgerAddresses(*m_folder);
    // Both lists are sorted because only the set of recorded addresses is checked here, not their
    // order.
    std::sort(ledger.begin(), ledger.end());
    QByteArrayList expected = mailed + notMailed + QByteArrayList{"known@there.example"};
    std::sort(expected.begin(), expected.end());
    QCOMPARE(ledger, expected);
    QVERIFY(m_dialogs->shown().isEmpty());
}

// A list of nothing but addresses no mail goes to is no failure: no box, and
// the next batch finds them recorded.
void TestMailer::unmailableOnlyIsNoFailure()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    const QByteArrayList list{"<joe@[192.0.2.1]>Literal", "<two@at@there.example>Twice",
                              "<bounce=me=home.example@lists.example>List"};
    // The second round finds all three already recorded, so NotMailed falls to 0 and the ledger
    // stays at 3 with no duplicates.
    for (int round = 0; round < 2; ++round) {
        Mailer recruiter(setup(sink.port()));
        const auto result = finish(recruiter.SendBatch(list, Own, mmChallenge, {}, 0));
        QVERIFY(result);
        QCOMPARE(result->Failed, 0);
        QCOMPARE(result->NotMailed, round == 0 ? 3 : 0);
        QCOMPARE(ledgerAddresses(*m_folder).size(), 3);
    }
    QVERIFY(sink.messages().isEmpty());
    // Comparing to an empty list also shows any unexpected text in the failure message.
    QCOMPARE(m_dialogs->shownTexts(), QStringList());
}

void TestMailer::allFailedMessage_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("messages");
    // With every recipient refused, two failures show one box and a single failure shows none.
    QTest::newRow("two refused") << 2 << 1;
    QTest::newRow("one refused") << 1 << 0;
}

void TestMailer::allFailedMessage()
{
    QFETCH(int, count);
    QFETCH(int, messages);
    SmtpSink sink;
    QString error;
    SmtpSink::Options options;
    options.refuseRecipients = true;
    QVERIFY2(sink.start(options, &error), qPrintable(error));
    Mailer recruiter(setup(sink.port()));
    const auto result = finish(recruiter.SendBatch(entries(count), Own, mmRecruitment, {}, 0));
    QVERIFY(result);
    QCOMPARE(result->Failed, count);
    // Refused recipients are not recorded, so they are tried again at the next check.
    QVERIFY(ledgerAddresses(*m_folder).isEmpty());
    QCOMPARE(m_dialogs->shown().size(), messages);
    if (messages)
        QCOMPARE(m_dialogs->shownTexts().first(), "Unable to Send Recruitment or Challenge messages.\r\n"
                                                  "Check Outgoing Server Authentication Settings.");
}

void TestMailer::stalledServerEndsBatch()
{
    SmtpSink sink;
    QString error;
    SmtpSink::Options options;
    // The sink stops replying during DATA.
    options.stallData = true;
    QVERIFY2(sink.start(options, &error), qPrintable(error));
    Mailer recruiter(setup(sink.port()));
    QElapsedTimer clock;
    clock.start();
    const auto result = finish(recruiter.SendBatch(entries(5), Own, mmChallenge, {}, 0));
    QVERIFY(result);
    // One reply wait of 3 s, not one for every entry.
    QVERIFY2(clock.elapsed() < 12000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(result->Mailed, 0);
    // The batch reports an error, records nobody, and logs the stall.
    QVERIFY(!result->Error.isEmpty());
    QVERIFY(ledgerAddresses(*m_folder).isEmpty());
    QVERIFY(m_folder->read(QString(kv::files::ErrorLog)).contains("Mailer: The outgoing server stopped answering."));
}

void TestMailer::unreachableServer()
{
    quint16 port = 0;
    {
        SmtpSink sink;
        QString error;
        QVERIFY2(sink.start(&error), qPrintable(error));
        port = sink.port();
    }
    Mailer recruiter(setup(port));
    const auto result = finish(recruiter.SendBatch(entries(2), Own, mmChallenge, {}, 0));
    QVERIFY(result);
    QVERIFY(!result->Connected);
    QVERIFY(ledgerAddresses(*m_folder).isEmpty());
    // A server that is down is logged, not put in front of the user.
    QVERIFY(m_dialogs->shown().isEmpty());
    QVERIFY(m_folder->read(QString(kv::files::ErrorLog)).contains("Mailer: No connection to the outgoing server"));
    // Record-only needs no server: it records all the same.
    Mailer recorder(setup(port));
    const auto recorded = finish(recorder.SendBatch(entries(2), Own, mmRecordOnly, {}, 0));
    // Record-only still counts both entries as Recorded and writes them to the ledger.
    QCOMPARE(recorded->Recorded, 2);
    QCOMPARE(ledgerAddresses(*m_folder).size(), 2);
}

void TestMailer::testButtonMail()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    writeRecruitIni(1);
    // The test mail goes to the account's own address. With choice 1, "<me>pw" gives the login
    // "me"/"pw", sent in plain text to the loopback sink.
    finishVoid(SendTestRecruitment(setup(sink.port()), Own, "<me>pw"));
    QCOMPARE(m_dialogs->shownTexts(), QStringList{"Message Sent to: me@home.example"});
    QCOMPARE(sink.messages().size(), 1);
    QVERIFY(sink.messages().first().contains("\r\nSubject: [Kestrelvane] Test Recruitment\r\n"));
    QCOMPARE(sink.logins(), QList<QByteArray>{"LOGIN me pw plain"});
    // Envelope sender and recipient are both the own address.
    QCOMPARE(sink.envelopes().first(), "me@home.example\nme@home.example\n");

    // Dialogs are cleared between cases so each comparison sees only its own case.
    m_dialogs->clear();
    sink.stop();
    finishVoid(SendTestRecruitment(setup(sink.port()), Own, "<me>pw"));
    QCOMPARE(m_dialogs->shownTexts(), QStringList{"Connect failed. Test message to me@home.example was not sent."});

    // Without a recruitment message the user is told what to do, not the
    // file's path.
    m_dialogs->clear();
    // The sink is still stopped, yet only the missing-message text is shown, with no connect
    // failure.
    QVERIFY(QFile::remove(m_folder->file(QStringLiteral("recruit-1.txt"))));
    finishVoid(SendTestRecruitment(setup(sink.port()), Own, "<me>pw"));
    QCOMPARE(m_dialogs->shownTexts(),
             QStringList{"There is no recruitment message yet. Write one first with \"Load or Modify Recruitment "
                         "Message\" on the Settings page, then press Test again. Test message to me@home.example "
                         "was not sent."});
}

void TestMailer::oneBatchAtATime()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    QStringList log;
    rRecruiterSetup s = setup(sink.port());
    // Collects the mailer's log lines for the checks on waiting and keeping.
    s.Log = [&log](const QString &line) { log.append(line); };
    // A second batch waits for the one under way, then runs.
    std::optional<rBatchResult> second;
    // Outlives the block: the waiting batch's captures live in it.
    auto waiting = [&]() -> QCoro::Task<> {
        second = co_await SendChallenges(s, entries(2), Own, mmChallenge, {}, 0);
    };
    {
        // The test holds the batch claim itself, so the batch started next must wait for it.
        TMailerClaim running(tMailerUse::Batch);
        QVERIFY(running.Held());
        auto task = waiting();
        // A batch that did not wait would end here (the mailer is held) or
        // later without mailing: Mailed below tells.
        QVERIFY(!second);
        QVERIFY(log.join('\n').contains("waits for its turn"));
    }
    // Leaving the block released the claim. QTRY_VERIFY spins the event loop until the waiting
    // batch finishes.
    QTRY_VERIFY(second.has_value());
    QCOMPARE(second->Mailed, 2);
    // While the editor holds the mailer, the list is kept for the next batch.
    TMailerClaim editing(tMailerUse::Edit);
    // The addresses use another domain, so Mailed being 0 comes from the editor's claim, not from
    // the ledger. The sink still holds only the first two mails.
    const auto kept = finish(SendChallenges(s, entries(3, "later.example"), Own, mmChallenge, {}, 0));
    QCOMPARE(kept->Mailed, 0);
    QCOMPARE(sink.messages().size(), 2);
    QVERIFY(log.join('\n').contains("kept for the next batch"));
}

QTEST_GUILESS_MAIN(TestMailer)
#include "tst_mailer.moc"
