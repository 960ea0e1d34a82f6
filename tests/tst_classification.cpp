// What the scan makes of each message: TOP answers fed line by line to the
// classifier, the stamps answered by the central-server double through the
// client's own validation request, the whitelist and the ledger in files of
// the test's program folder.
#include "Account.h"
#include "CentralServerDouble.h"
#include "Classification.h"
#include "FileNames.h"
#include "ProgramFolder.h"
#include "SavedClassification.h"
#include "Sentlist.h"
#include "RequestTimings.h"
#include "StampCache.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QTest>

#include <memory>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

const QByteArray Own = "Me@Example.org";
// Ledger lines of this age are past the hold days of the settings (3) but
// not of the ledger (30), which would expire them at load.
constexpr int OldDays = 5;

QByteArray invitation(const QByteArray &address, int ageDays)
{
    return address + '=' + QByteArray::number(TodayDayNumber() - ageDays) + ":Hi\r\n";
}

// A TOP answer: status line, headers, the empty line, body, ".".
QByteArrayList topAnswer(const QByteArrayList &headers, const QByteArrayList &body = {})
{
    // Example: headers {"From: a", "Subject: Hi"} with no body give {"+OK", "From: a", "Subject:
    // Hi", "", "."}; body lines, when given, go between the empty line and the final ".".
    return QByteArrayList {"+OK"} + headers + QByteArrayList {""} + body + QByteArrayList {"."};
}

// One classification setup: a central-server double with fixed VALIDATE answers, a client with the
// row's settings and whitelist, one account, a 30-day ledger and a stamp cache, and a classifier
// rebuilt for each scan over them.
class Rig
{
public:
    // The defaults, handling 1 and responses 2, are the ones most outcome rows use.
    explicit Rig(int msgHandling = 1, int responseMsgs = 2, const QByteArray &invitations = {},
                 const QByteArrayList &whitelist = {})
    {
        server.writeClientIni(kv::programFile(QString(kv::files::ClientIni)));
        // Stamps whose text begins KVSC get the reply the "commercial stamp" rows turn into class
        // C.
        server.always(Kind::Verify, "VALIDATE KVSC*", "CS");
        // Stamps beginning KVSX get no answer at all, so with the timings set in init the client
        // tries three times and the message ends with StampUnchecked set.
        server.always(Kind::Verify, "VALIDATE KVSX*", Answer::silence());
        // Written before the ledger is built over folder.path() below, so its load sees these
        // lines.
        if (!invitations.isEmpty())
            folder.write(QStringLiteral("Invitations.lst"), invitations);
        client = std::make_unique<kvtest::WindowlessClient>();
        client->LoadSettings();
        client->SetMsgHandling(TMsgHandling(msgHandling));
        client->SetResponseMsgs(TResponseMessages(responseMsgs));
        // These are the three hold days that OldDays is measured against.
        client->Settings.Holdtime = 3;
        client->Whitelist->LoadWhitelist();
        for (const QByteArray &address : whitelist)
            client->AddToWhitelist(address);
        // AccountName also names the stamp cache, and EMailAddress is the Own address that the
        // own-address rows match against.
        account = new TAccount(client.get());
        account->AccountName = QStringLiteral("Test: Bob");
        account->EMailAddress = QString::fromLatin1(Own);
        // Opens the client's connections to the central server, which every VALIDATE request in a
        // scan goes through.
        client->ServerRequests->CreateServerSockets();
        // Hold of 30 days: ledger lines OldDays old survive the load and only the settings' three
        // hold days make them old.
        ledger = std::make_unique<TSentlist>(folder.path(), 30);
        ledger->LoadAndExpire(0);
        // Made once per rig and kept by newScan, so a stamp learned in one scan is known in the
        // next, as commercialStampSeenAgainIsGood relies on.
        stamps = std::make_unique<TStampCache>(account->AccountName);
        newScan();
    }

    // A classifier for a new scan, over the same stamp cache and ledger.
    void newScan()
    {
        // Clears the message list and the challenge list in place for the new scan; ledger, stamps
        // and whitelist carry over.
        list = TMessageList();
        challenges.clear();
        // The second and third hooks count answers ended and lists ended, which the tests compare
        // after a scan.
        env = std::make_unique<TClientClassifyEnvironment>(
            client.get(), account,
            TClientClassifyEnvironment::rHooks {{}, [this] { ++answersEnded; }, [this] { ++listsEnded; }, {}});
        classifier = std::make_unique<TClassifier>(list, *ledger, *stamps, challenges, *env);
    }

    // Scans one more message: its LIST line and UID, then its TOP answer.
    rMessage &scan(const QByteArrayList &answer)
    {
        // The new message's slot is the current line count, so the first scan gets LIST line "1
        // 100" and UID "uid-1", and the second gets "2 200" and "uid-2".
        const qsizetype slot = list.Lines.size();
        list.Lines.append(QByteArray::number(slot + 1) + ' ' + QByteArray::number(100 * (slot + 1)));
        list.UidList.append("uid-" + QByteArray::number(slot + 1));
        classifier->BeginMessage(slot);
        for (const QByteArray &line : answer) {
            // Each stamp is validated as the session does it, on the event
            // loop, and the line is fed again with the outcome.
            while (!classifier->TopLine(line)) {
                const QByteArray stamp = classifier->PendingStamp();
                classifier->SupplyValidation(stamp, QCoro::waitFor(AskValidation(env->RequestValidation(stamp))));
            }
        }
        return list.Slot(slot);
    }

    kvtest::TestFolder folder;
    CentralServerDouble server;
    std::unique_ptr<kvtest::WindowlessClient> client;
    TAccount *account = nullptr;
    std::unique_ptr<TSentlist> ledger;
    std::unique_ptr<TStampCache> stamps;
    TMessageList list;
    // Duplicates are ignored, which is why a second sender spelled in another case with the same
    // subject adds nothing.
    TSaveStringList challenges {true, TSaveStringList::Duplicates::Ignore};
    std::unique_ptr<TClientClassifyEnvironment> env;
    // Declared last, so it is destroyed first, before the environment, stamp cache, ledger and
    // lists it was built over.
    std::unique_ptr<TClassifier> classifier;
    int answersEnded = 0;
    int listsEnded = 0;
};

// Settings and lists only, for the passes after the scan.
class FakeEnvironment : public TClassifyEnvironment
{
public:
    // Both whitelist calls lower-case the address, so lookups ignore case.
    bool IsWhitelisted(const QByteArray &address) override { return whitelist.contains(address.toLower()); }
    void AddToWhitelist(const QByteArray &address) override { whitelist.append(address.toLower()); }
    // The passes after the scan must never validate; reaching this throws and fails the test.
    QCoro::Task<QByteArray> RequestValidation(QByteArray) override { throw kv::Exception(QStringLiteral("unused")); }
    TMsgHandling MsgHandlingItem() const override { return mhHoldBad; }
    TResponseMessages ResponseMsgsItem() const override { return rmChallenge; }
    int HoldDays() const override { return 3; }
    bool NoDeleteBounce() const override { return false; }
    QByteArray AccountAddress() const override { return Own; }
    int AccountSerial() const override { return 0; }
    void Log(const QString &) override {}
    void AnswerEnded() override {}
    void EndLocalCommands() override {}

    QByteArrayList whitelist;
};

// Builds a message record with only sender, subject, class, client number and delete mark set, the
// rest left default.
rMessage record(const QByteArray &sender, const QByteArray &subject, char cls, qint32 clientNumber,
                bool deleteMark = false)
{
    rMessage m;
    m.Sender = sender;
    m.Subject = subject;
    m.Class = cls;
    m.ClientNumber = clientNumber;
    m.DeleteMark = deleteMark;
    return m;
}

} // namespace

class TestClassification : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanupTestCase();
    void outcome_data();
    void outcome();
    void answerEndsAndErrors();
    void recordWithoutUid();
    void commercialStampSeenAgainIsGood();
    void uncheckedStampAskedAgainAndNeverReused();
    void challengeListHoldsOneEntryPerSenderAndSubject();
    void returnPostageWhitelistsAndReleasesHeldMail();
    void bouncedChallenge_data();
    void bouncedChallenge();
    void previewDecisions();
    void bouncedAddress_data();
    void bouncedAddress();
    void stampsReadAhead_data();
    void stampsReadAhead();
};

void TestClassification::init()
{
    // A silent validating server gives up after three short tries; each
    // try still gives the double's thread time enough to answer on a loaded
    // machine, or an answered stamp would be asked twice.
    SetRequestTimings(TRequestTimings {3000, 1500, 100});
}

// init sets short timings before each test; this puts back the defaults once all tests have run.
void TestClassification::cleanupTestCase()
{
    SetRequestTimings(std::nullopt);
}

void TestClassification::outcome_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("responseMsgs");
    QTest::addColumn<QByteArray>("invitations");
    QTest::addColumn<QByteArrayList>("whitelist");
    QTest::addColumn<QByteArrayList>("answer");
    QTest::addColumn<QByteArray>("cls");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QByteArray>("entry"); // empty: none
    QTest::addColumn<int>("validations");

    const QByteArrayList from = {"From: Ann <ann@example.org>", "Subject: Hi"};
    const QByteArray stamp = "x-KESTRELVANE: KVS1:127.0.0.1";
    const QByteArray returnPost = "x-KVNReturnPost: KVR1:127.0.0.1";
    const QByteArrayList report = {"From: Mail Delivery System <Mailer-Daemon@mx.example.org>",
                                   "Subject: Mail delivery failed: returning message to sender"};
    const QByteArray gone = invitation("gone@example.net", 1);
    const QByteArray none;

    // Every row of the outcome table, in its order.
    QTest::newRow("valid stamp") << 1 << 2 << none << QByteArrayList {} << topAnswer(from + QByteArrayList {stamp})
                                 << QByteArray("G") << true << false << none << 1;
    // The stamp header comes before From here and the message is still class C, with one
    // validation.
    QTest::newRow("commercial stamp") << 1 << 2 << none << QByteArrayList {}
                                      << topAnswer(QByteArrayList {"x-KESTRELVANE: KVSC1:127.0.0.1"} + from)
                                      << QByteArray("C") << true << false << none << 1;
    // Return postage from a sender already known is class R, not accepted and marked for deletion;
    // from an unknown sender it is accepted and kept.
    QTest::newRow("return postage, sender whitelisted")
        << 1 << 2 << none << QByteArrayList {"ann@example.org"} << topAnswer(from + QByteArrayList {returnPost})
        << QByteArray("R") << false << true << none << 1;
    QTest::newRow("return postage, sender in the ledger")
        << 1 << 2 << invitation("ann@example.org", 1) << QByteArrayList {} << topAnswer(from + QByteArrayList {returnPost})
        << QByteArray("R") << false << true << none << 1;
    QTest::newRow("return postage otherwise") << 1 << 2 << none << QByteArrayList {}
                                              << topAnswer(from + QByteArrayList {returnPost}) << QByteArray("R")
                                              << true << false << none << 1;
    QTest::newRow("sender whitelisted") << 1 << 2 << none << QByteArrayList {"ANN@example.org"} << topAnswer(from)
                                        << QByteArray("W") << true << false << none << 0;
    // The failed recipient is written in another case than the ledger line and still matches.
    QTest::newRow("bounced challenge in x-Failed-Recipients")
        << 1 << 2 << gone << QByteArrayList {}
        << topAnswer(report + QByteArrayList {"x-Failed-Recipients: Gone@Example.net"}) << QByteArray("I") << false
        << true << none << 0;
    QTest::newRow("bounced challenge in the body")
        << 1 << 2 << gone << QByteArrayList {}
        << topAnswer(report, {"This message was created automatically.", "",
                              "  <gone@example.net>: host mx.example.net said: 550 no such user"})
        << QByteArray("I") << false << true << none << 0;
    QTest::newRow("delivery-failure report") << 1 << 2 << none << QByteArrayList {} << topAnswer(report)
                                             << QByteArray("I") << true << false << none << 0;
    QTest::newRow("own address") << 1 << 2 << none << QByteArrayList {}
                                 << topAnswer({"From: me@EXAMPLE.org", "Subject: Note to self"}) << QByteArray("S")
                                 << false << true << QByteArray("<me@EXAMPLE.org>Note to self") << 0;
    // Already challenged within the hold days: held as A, kept, and no new entry.
    QTest::newRow("sender in the ledger within the hold days")
        << 1 << 2 << invitation("ann@example.org", 1) << QByteArrayList {} << topAnswer(from) << QByteArray("A")
        << false << false << none << 0;
    // Marked for deletion before the challenge is queued: the message keeps
    // its start class and gets no entry.
    QTest::newRow("ledger line older than the hold days")
        << 1 << 2 << invitation("ann@example.org", OldDays) << QByteArrayList {} << topAnswer(from) << QByteArray("B")
        << false << true << none << 0;
    // The same old ledger line without a Subject header gives class A, deletion and an entry of
    // the bare address.
    QTest::newRow("ledger line older than the hold days, no subject")
        << 1 << 2 << invitation("ann@example.org", OldDays) << QByteArrayList {}
        << topAnswer({"From: ann@example.org"}) << QByteArray("A") << false << true << QByteArray("<ann@example.org>")
        << 0;
    // A From with no address is recorded under the NOADDRESS placeholder in the entry.
    QTest::newRow("From without an address")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: undisclosed-recipients:;", "Subject: Hi"})
        << QByteArray("A") << false << true << QByteArray("<NOADDRESS>Hi") << 0;
    QTest::newRow("any other sender") << 1 << 2 << none << QByteArrayList {} << topAnswer(from) << QByteArray("A")
                                      << false << false << QByteArray("<ann@example.org>Hi") << 0;

    // Settled since the table was written.
    QTest::newRow("sender with '=': held, never deleted or challenged")
        << 1 << 2 << none << QByteArrayList {}
        << topAnswer({"From: <list-bounces+me=example.org@lists.example.net>", "Subject: Digest"}) << QByteArray("S")
        << false << false << none << 0;
    // The address comes from the last angle brackets, not from the '<' inside the quoted name.
    QTest::newRow("'<' in a quoted display name")
        << 1 << 2 << none << QByteArrayList {}
        << topAnswer({"From: \"<b>Bold</b> & co\" <evil4@x.example>", "Subject: Hi"}) << QByteArray("A") << false
        << false << QByteArray("<evil4@x.example>Hi") << 0;
    // The parenthesised comment, with its own angle brackets, is ignored.
    QTest::newRow("comment after the address")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: ann@example.org (Ann <a@b>)", "Subject: Hi"})
        << QByteArray("A") << false << false << QByteArray("<ann@example.org>Hi") << 0;
    QTest::newRow("folded From is a normal sender")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: Ann Example", "\t<ann@example.org>", "Subject: Hi"})
        << QByteArray("A") << false << false << QByteArray("<ann@example.org>Hi") << 0;
    // The continuation line joins the subject, making "Mail Delivery Failed", which is read as a
    // report.
    QTest::newRow("folded subject read whole")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"Subject: Mail Delivery", " Failed", "From: a@example.org"})
        << QByteArray("I") << true << false << none << 0;
    QTest::newRow("folded stamp validated whole")
        << 1 << 2 << none << QByteArrayList {} << topAnswer(from + QByteArrayList {"x-KESTRELVANE: KVS1:", "  127.0.0.1"})
        << QByteArray("G") << true << false << none << 1;
    // Nor is its sender challenged.
    QTest::newRow("stamp without answer is never deleted")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"x-KESTRELVANE: KVSX1:127.0.0.1", "Subject: Hi"})
        << QByteArray("A") << false << false << QByteArray() << 3;
    // "Mail" alone and "failure" from MailBounce are only the start of report phrases, so both are
    // ordinary senders.
    QTest::newRow("subject only the start of a report phrase")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: a@example.org", "Subject: Mail"})
        << QByteArray("A") << false << false << QByteArray("<a@example.org>Mail") << 0;
    QTest::newRow("mailbounce with the start of failure notice")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: MailBounce@example.org", "Subject: failure"})
        << QByteArray("A") << false << false << QByteArray("<MailBounce@example.org>failure") << 0;
    // Handling 4: a message with no From gets the entry "<>Hi" and class B, and is not deleted.
    QTest::newRow("bypass: no From, not deleted")
        << 4 << 2 << none << QByteArrayList {} << topAnswer({"Subject: Hi"}) << QByteArray("B") << false << false
        << QByteArray("<>Hi") << 0;
    QTest::newRow("bypass: own address, not deleted")
        << 4 << 2 << none << QByteArrayList {} << topAnswer({"From: me@example.org", "Subject: Hi"}) << QByteArray("S")
        << false << false << QByteArray("<me@example.org>Hi") << 0;

    // Edge cases of the rules.
    QTest::newRow("stamp header in another letter case")
        << 1 << 2 << none << QByteArrayList {} << topAnswer(from + QByteArrayList {"X-Kestrelvane: KVS1:127.0.0.1"})
        << QByteArray("A") << false << false << QByteArray("<ann@example.org>Hi") << 0;
    QTest::newRow("stamp of a host not trusted")
        << 1 << 2 << none << QByteArrayList {} << topAnswer(from + QByteArrayList {"x-KESTRELVANE: KVS1:stamps.example"})
        << QByteArray("A") << false << false << QByteArray("<ann@example.org>Hi") << 0;
    // Accepted as G yet also marked for deletion, since there is no sender to match.
    QTest::newRow("valid stamp without an address") << 1 << 2 << none << QByteArrayList {}
                                                    << topAnswer({stamp, "Subject: Hi"}) << QByteArray("G") << true
                                                    << true << none << 1;
    // Responses 1 gives the lower-case class 'a'; handling 3 and responses -1 give B.
    QTest::newRow("recruitment") << 1 << 1 << none << QByteArrayList {} << topAnswer(from) << QByteArray("a") << false
                                 << false << QByteArray("<ann@example.org>Hi") << 0;
    QTest::newRow("display all") << 3 << 2 << none << QByteArrayList {} << topAnswer(from) << QByteArray("B") << false
                                 << false << QByteArray("<ann@example.org>Hi") << 0;
    QTest::newRow("no response chosen") << 1 << -1 << none << QByteArrayList {} << topAnswer(from) << QByteArray("B")
                                        << false << false << QByteArray("<ann@example.org>Hi") << 0;
    // A postmaster sender alone makes the message a report, whatever the subject.
    QTest::newRow("postmaster sends a report")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: POSTMASTER@example.org", "Subject: Hello"})
        << QByteArray("I") << true << false << none << 0;
    QTest::newRow("mailbounce with failure notice")
        << 1 << 2 << none << QByteArrayList {} << topAnswer({"From: mailbounce@example.org", "Subject: failure notice"})
        << QByteArray("I") << true << false << none << 0;
}

void TestClassification::outcome()
{
    QFETCH(int, msgHandling);
    QFETCH(int, responseMsgs);
    QFETCH(QByteArray, invitations);
    QFETCH(QByteArrayList, whitelist);
    QFETCH(QByteArrayList, answer);
    QFETCH(QByteArray, cls);
    QFETCH(bool, accepted);
    QFETCH(bool, deleted);
    QFETCH(QByteArray, entry);
    QFETCH(int, validations);

    // Each row gets a fresh rig and scans one message, so it is always slot 0 with size 100 and
    // UID "uid-1".
    Rig rig(msgHandling, responseMsgs, invitations, whitelist);
    const rMessage &m = rig.scan(answer);
    QCOMPARE(QByteArray(1, m.Class), cls);
    // A non-zero client number means the message is accepted, handed to the mail program.
    QCOMPARE(m.ClientNumber != 0, accepted);
    QCOMPARE(m.DeleteMark, deleted);
    QCOMPARE(rig.challenges.lines(), entry.isEmpty() ? QByteArrayList {} : QByteArrayList {entry});
    QCOMPARE(rig.server.count(Kind::Verify), validations);
    // Unchecked exactly when the double saw three requests, that is, when all tries went
    // unanswered.
    QCOMPARE(m.StampUnchecked, validations == 3);
    QCOMPARE(m.Size, 100);
    QCOMPARE(m.UID, QByteArray("uid-1"));
    // One scanned message ends exactly one answer and never the list.
    QCOMPARE(rig.answersEnded, 1);
    QCOMPARE(rig.listsEnded, 0);
    QVERIFY(rig.server.framingErrors().isEmpty());
}

void TestClassification::answerEndsAndErrors()
{
    Rig rig;
    // Lines and UIDs are set by hand here rather than through scan, so BeginMessage and TopLine
    // are driven directly.
    rig.list.Lines = {"1 100", "2 200"};
    rig.list.UidList = {"a", "b"};
    rig.classifier->BeginMessage(0);
    for (const QByteArray line : {"+OK", "From: a@example.org", "Subject: Hi", "", "body", "."})
        rig.classifier->TopLine(line);
    QCOMPARE(rig.answersEnded, 1);
    rig.classifier->BeginMessage(1);
    // An error status then "." ends the list instead of the answer, and no record is added for
    // slot 1.
    rig.classifier->TopLine("-ERR no such message");
    rig.classifier->TopLine(".");
    QCOMPARE(rig.listsEnded, 1);
    QCOMPARE(rig.answersEnded, 1);
    QCOMPARE(rig.list.MessageArray.size(), 1);
    QCOMPARE(rig.list.MessageCount, 1);
    // A header line that happens to read like a status line is a header.
    rig.classifier->BeginMessage(1);
    for (const QByteArray line : {"+OK", "-ERR: x", "+OK: y", "From: b@example.org", "", "."})
        rig.classifier->TopLine(line);
    QCOMPARE(rig.listsEnded, 1);
    QCOMPARE(rig.list.MessageCount, 2);
    QCOMPARE(rig.list.MessageArray.at(1).Sender, QByteArray("b@example.org"));
}

void TestClassification::recordWithoutUid()
{
    Rig rig;
    // Two LIST lines but one UID: slot 1 takes its size 250 from "2 250" and gets an empty UID.
    rig.list.Lines = {"1 100", "2 250"};
    rig.list.UidList = {"a"};
    rig.classifier->BeginMessage(1);
    for (const QByteArray line : {"+OK", "From: a@example.org", "", "."})
        rig.classifier->TopLine(line);
    QCOMPARE(rig.list.MessageArray.size(), 2);
    QCOMPARE(rig.list.MessageArray.at(1).UID, QByteArray());
    QCOMPARE(rig.list.MessageArray.at(1).Size, 250);
    // No UID, never reused.
    QVERIFY(TSavedRecordIndex(rig.list.MessageArray).isEmpty());
}

void TestClassification::commercialStampSeenAgainIsGood()
{
    Rig rig;
    const QByteArrayList answer = topAnswer({"From: a@example.org", "x-KESTRELVANE: KVSC7:127.0.0.1"});
    // The first scan validates and sees a commercial stamp; the stamp cache then makes the same
    // stamp good in a new scan without a second request.
    QCOMPARE(rig.scan(answer).Class, 'C');
    rig.newScan();
    QCOMPARE(rig.scan(answer).Class, 'G');
    QCOMPARE(rig.server.count(Kind::Verify), 1);
}

void TestClassification::uncheckedStampAskedAgainAndNeverReused()
{
    Rig rig;
    const QByteArrayList answer = topAnswer({"From: a@example.org", "x-KESTRELVANE: KVSX2:127.0.0.1", "Subject: Hi"});
    // Copied, since a later scan may change the list behind a reference.
    const rMessage first = rig.scan(answer);
    QVERIFY(first.StampUnchecked);
    QCOMPARE(first.Class, 'A');
    // An unchecked stamp keeps the message from deletion even under delete-bad handling, and the
    // stamp is not cached.
    QVERIFY(!MayDeleteOnServer(first, mhDeleteBad));
    QVERIFY(!rig.stamps->Lookup("KVSX2:127.0.0.1"));

    // Neither the held mail in memory nor the saved file reuses it.
    QVERIFY(!TSavedRecordIndex({first}).Find("uid-1"));
    const QByteArray text = FormatSavedClassification({first});
    // The class field of the saved line is left empty; parsed back it reads as class 'X', not 'A'.
    QCOMPARE(text, QByteArray("\"a@example.org\",\"uid-1\",\"Hi\",0,100,,0,0\r\n"));
    QCOMPARE(ParseSavedClassification({text.trimmed()}).at(0).Class, 'X');

    // The next scan asks again; with the server back the stamp counts.
    rig.server.clearScripts();
    rig.newScan();
    const rMessage second = rig.scan(answer);
    QCOMPARE(second.Class, 'G');
    QVERIFY(!second.StampUnchecked);
    // The request text is "VALIDATE", the stamp's id and the account address; four of them are the
    // three unanswered tries plus the one answered now.
    QCOMPARE(rig.server.texts(Kind::Verify).count("VALIDATE KVSX2:" + Own), 4);
}

void TestClassification::challengeListHoldsOneEntryPerSenderAndSubject()
{
    Rig rig;
    rig.scan(topAnswer({"From: a@example.org", "Subject: One"}));
    // Same sender in another case and same subject: ignored, and the first spelling stays.
    rig.scan(topAnswer({"From: A@example.org", "Subject: One"}));
    rig.scan(topAnswer({"From: a@example.org", "Subject: Two"}));
    QCOMPARE(rig.challenges.lines(), (QByteArrayList {"<a@example.org>One", "<a@example.org>Two"}));
}

void TestClassification::returnPostageWhitelistsAndReleasesHeldMail()
{
    Rig rig(1, 2, invitation("ann@example.org", 1));
    const QByteArrayList from = {"From: ann@example.org", "Subject: Hi"};
    // Ann is in the ledger within the hold days, so her first message is held as A.
    QCOMPARE(rig.scan(topAnswer(from)).Class, 'A');
    const rMessage answer = rig.scan(topAnswer(from + QByteArrayList {"x-KVNReturnPost: KVR1:127.0.0.1"}));
    QCOMPARE(answer.Class, 'R');
    QVERIFY(answer.DeleteMark);
    // Return postage whitelists the sender, checked here in another case, and takes her out of the
    // ledger.
    QVERIFY(rig.client->IsWhitelisted("Ann@Example.org"));
    QVERIFY(!rig.ledger->Contains("ann@example.org"));

    // Applying the whitelist afterwards turns the held message into W; after Recount it gets
    // client number 1, while the deleted R message keeps 0.
    rig.classifier->ApplyWhitelist();
    rig.list.Recount();
    QCOMPARE(rig.list.MessageArray.at(0).Class, 'W');
    QCOMPARE(rig.list.MessageArray.at(0).ClientNumber, 1);
    QCOMPARE(rig.list.MessageArray.at(1).Class, 'R');
    QCOMPARE(rig.list.MessageArray.at(1).ClientNumber, 0);
}

void TestClassification::bouncedChallenge_data()
{
    QTest::addColumn<bool>("noDeleteBounce");
    QTest::newRow("held mail of the address queued for deletion") << false;
    QTest::newRow("held mail of the address marked bad") << true;
}

void TestClassification::bouncedChallenge()
{
    QFETCH(bool, noDeleteBounce);
    Rig rig(1, 2, invitation("gone@example.net", 1));
    // With NoDeleteBounce the held mail of the bounced address is marked B; without it the mail
    // stays A and the address is queued for deletion.
    rig.client->Settings.NoDeleteBounce = noDeleteBounce;
    QCOMPARE(rig.scan(topAnswer({"From: gone@example.net", "Subject: Hi"})).Class, 'A');
    // The report names the address only in its body, in angle brackets.
    const rMessage report = rig.scan(topAnswer(
        {"From: postmaster@example.org", "Subject: Undeliverable"}, {"<gone@example.net>: unknown user", "tail@x"}));
    QCOMPARE(report.Class, 'I');
    QVERIFY(report.DeleteMark);
    QCOMPARE(report.ClientNumber, 0);
    // Neither message is visible: the held one waits and the report is marked for deletion.
    QCOMPARE(rig.list.VisibleCount, 0);
    QCOMPARE(rig.list.MessageArray.at(0).Class, noDeleteBounce ? 'B' : 'A');
    QCOMPARE(rig.ledger->InToDelete("gone@example.net"), !noDeleteBounce);
    // The bounced address stays in the ledger either way.
    QVERIFY(rig.ledger->Contains("gone@example.net"));
}

void TestClassification::previewDecisions()
{
    kvtest::TestFolder folder;
    QVERIFY(folder.write(QStringLiteral("Invitations.lst"), invitation("f@example.org", 1)));
    QVERIFY(folder.write(QStringLiteral("ToDelete.lst"), "f@example.org\r\n"));
    TSentlist ledger(folder.path(), 30);
    TMessageList list;
    // Records made by hand as the preview leaves them, run through the passes with
    // FakeEnvironment.
    list.MessageArray = {
        record("f@example.org", "forced", 'F', 0, true),
        record("w@example.org", "whitelisted in preview", 'W', 0),
        record("b@example.org", "taken off the challenge", 'B', 0),
        record("a@example.org", "challenge given", 'A', 0),
        record("NOADDRESS", "whitelisted without an address", 'W', 0),
    };
    list.Recount();
    TSaveStringList challenges {true, TSaveStringList::Duplicates::Ignore};
    // Entered with an upper-case B; the record's decision still takes it off, so the removal
    // ignores case.
    challenges.add("<B@example.org>taken off the challenge");
    FakeEnvironment env;
    TStampCache stamps(QStringLiteral("Preview"));
    TClassifier classifier(list, ledger, stamps, challenges, env);

    // The forced record is unmarked, accepted and dropped from the ledger and ToDelete.lst;
    // whitelisted records are accepted in order; only an addressed one joins the whitelist, and
    // the challenge given adds its entry.
    classifier.ApplyPreviewDecisions();
    list.Recount();
    QCOMPARE(list.MessageArray.at(0).DeleteMark, false);
    QCOMPARE(list.MessageArray.at(0).ClientNumber, 1);
    QVERIFY(!ledger.Contains("f@example.org"));
    QVERIFY(!ledger.InToDelete("f@example.org"));
    QCOMPARE(list.MessageArray.at(1).ClientNumber, 2);
    QCOMPARE(list.MessageArray.at(4).ClientNumber, 3);
    QCOMPARE(env.whitelist, QByteArrayList {"w@example.org"});
    QCOMPARE(challenges.lines(), QByteArrayList {"<a@example.org>challenge given"});
    QCOMPARE(folder.read(QStringLiteral("ToDelete.lst")), QByteArray());
}

void TestClassification::bouncedAddress_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("address");
    QTest::newRow("angle brackets and colon") << QByteArray("<bob@example.org>: 550 unknown") << QByteArray("bob@example.org");
    QTest::newRow("after text") << QByteArray("  To: Bob <bob@example.org>") << QByteArray("bob@example.org");
    QTest::newRow("bare") << QByteArray("failed: bob@example.org (user unknown)") << QByteArray("bob@example.org");
    // Seventy x's before "@example.org" yield only 59 x's and no domain, as the row's name says.
    QTest::newRow("cut at 60") << QByteArray(" " + QByteArray(70, 'x') + "@example.org") << QByteArray(59, 'x');
    // A line with no '@' yields an empty address.
    QTest::newRow("no '@'") << QByteArray("nothing here") << QByteArray();
}

void TestClassification::bouncedAddress()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, address);
    QCOMPARE(BouncedAddress(line), address);
}


void TestClassification::stampsReadAhead_data()
{
    QTest::addColumn<QByteArrayList>("answer");
    QTest::addColumn<QByteArrayList>("stamps");
    QTest::addColumn<bool>("failed");

    // Both stamp header names are read, and values are trimmed of outer spaces: "  KVS2:b " gives
    // "KVS2:b".
    QTest::newRow("both stamp headers")
        << QByteArrayList{"+OK", "x-KESTRELVANE: KVS1:a.example", "Subject: x", "x-KVNReturnPost:  KVS2:b ", "", "."}
        << QByteArrayList{"KVS1:a.example", "KVS2:b"} << false;
    // Unfolded as the classifier unfolds it; the last header ends at ".".
    QTest::newRow("folded, last") << QByteArrayList{"+OK", "From: a@b", "x-KESTRELVANE: KVS1:", "\ta.example", "."}
                                  << QByteArrayList{"KVS1:\ta.example"} << false;
    // Named exactly (a dot-stuffed ".x-KESTRELVANE" is another name); the
    // body is not read.
    QTest::newRow("not stamp headers")
        << QByteArrayList{"+OK", "X-Kestrelvane: KVS1:a", "..x-KESTRELVANE: KVS2:a", "", "x-KESTRELVANE: KVS3:a", "."}
        << QByteArrayList{} << false;
    // An error status ends the answer at once and marks it failed.
    QTest::newRow("error status") << QByteArrayList{"-ERR no such message"} << QByteArrayList{} << true;
}

// The scan reads stamps ahead of the classifier: the same headers the
// classifier would ask about, and the end of the answer.
void TestClassification::stampsReadAhead()
{
    QFETCH(QByteArrayList, answer);
    QFETCH(QByteArrayList, stamps);
    QFETCH(bool, failed);
    // Each line is checked to come before the end; the scanner must report the end exactly after
    // the last line and append each stamp it reads to found.
    TStampScanner scanner;
    QByteArrayList found;
    for (const QByteArray &line : answer) {
        QVERIFY(!scanner.Ended());
        scanner.Line(line, found);
    }
    QVERIFY(scanner.Ended());
    QCOMPARE(scanner.Failed(), failed);
    QCOMPARE(found, stamps);
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(TestClassification)
#include "tst_classification.moc"
