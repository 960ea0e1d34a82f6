// The pieces of work that a POP session drives, each over a scripted POP
// server without the client: the session runs on a relay listener of the
// test's own with a small host, a raw socket plays the mail program, and the
// test calls the piece itself once the session is in TRANSACTION.
#include "Account.h"
#include "BBSocket.h"
#include "EndOfSession.h"
#include "FileNames.h"
#include "JXUtil.h"
#include "LocalCommands.h"
#include "MailProgram.h"
#include "MailboxScan.h"
#include "Mailer.h"
#include "PopData.h"
#include "Posted.h"
#include "RunTask.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "SessionTestTimes.h"
#include "SessionHost.h"
#include "TestFolder.h"

#include <QHash>
#include <QTest>

#include <memory>
#include <optional>

using kvtest::MailProgram;
using kvtest::ScriptedServer;
using Lines = QList<QByteArray>;
using Answers = QHash<QByteArray, QByteArray>;

Q_DECLARE_METATYPE(Answers)
Q_DECLARE_METATYPE(rMessage)

namespace {

// The host of a session without the client: its settings and its error log.
class TestHost : public QObject, public TSessionHost
{
public:
    rSessionSettings Settings;
    QStringList Errors;

    bool event(QEvent *event) override { return kv::handleFreeObject(this, event) || QObject::event(event); }
    QObject *HostObject() override { return this; }
    rSessionSettings SessionSettings() const override { return Settings; }
    TTrayStatus *TrayStatus() override { return nullptr; }
    void DisablePreviewItem() override {}
    void WriteErrorLog(const QString &text) override { Errors.append(text); }
    std::optional<QString> LoggedAccount() const override { return std::nullopt; }
    bool DiagnosticsShown() const override { return false; }
    void Log(const QString &) override {}
    void SetCurrentAccount(QObject *) override {}
    bool IsWhitelisted(const QByteArray &) override { return false; }
    void AddToWhitelist(const QByteArray &) override {}
    QCoro::Task<QByteArray> RequestValidation(QByteArray) override { co_return QByteArray(); }
    QList<int> GetSerials() const override { return {1}; }
    rRecruiterSetup RecruiterSetup(const TAccount &) override { return {}; }
    QString RecruitMessagePath() override { return {}; }
    void TurnOffResponseMessages() override {}
    bool OpenPreview(TAccount *, TPopData *, const TDynamicMessageArray &, int) override { return false; }
};

// A server that answers each line by the table (the line without its end),
// "-ERR unknown" when the table has none, and never when the answer is
// empty; the mail program's NOOP gets "+OK".
ScriptedServer::Answerer answering(const Answers &answers)
{
    return [answers](const QByteArray &line) {
        const QByteArray command = TrimTrailingCRLF(line);
        if (command == "NOOP")
            return QByteArray("+OK\r\n");
        return answers.value(command, "-ERR unknown\r\n");
    };
}

// One session on its own: the account "Work" (serial 1), the relay to the
// scripted server, and the mail program, whose NOOP has put the session in
// TRANSACTION without a scan (there was no login).
struct Rig
{
    kvtest::TestFolder folder;
    ScriptedServer server;
    TestHost host;
    TAccount account;
    std::unique_ptr<TBBSocket> listener;
    std::unique_ptr<MailProgram> mail;
    // Holds the session for the test's checks: one that gave up frees itself.
    std::optional<kv::BusyScope> hold;

    explicit Rig(const Answers &answers, TMsgHandling handling = mhHoldBad, TResponseMessages responses = rmChallenge)
        : server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::serve(answering(answers))})
    {
        host.Settings.ProgramFolder = folder.path();
        host.Settings.MsgHandlingItem = handling;
        host.Settings.ResponseMsgsItem = responses;
        host.Settings.ViewMode = ViewModeOf(handling);
        account.AccountName = QStringLiteral("Work");
        account.Serial = 1;
    }

    bool open()
    {
        if (!server.listen())
            return false;
        rSetup setup;
        setup.ConnectAtOnce = true;
        setup.ServerLostReply = relay::PopLost;
        setup.MailServerHost = QStringLiteral("127.0.0.1");
        setup.MailServerPort = server.port();
        setup.UseDataObject = true;
        setup.DataParam = &account;
        setup.DataClass = [this](QObject *param) -> TPairData * { return new TPopData(param, &host); };
        listener = std::make_unique<TBBSocket>(setup);
        mail = std::make_unique<MailProgram>(listener->Port());
        if (!mail->waitFor("+OK ready\r\n") || mail->ask("NOOP\r\n") != "+OK\r\n" || !session()
            || session()->State() != psTransaction)
            return false;
        hold.emplace(session(), session());
        return true;
    }

    TPopData *session() const { return account.PopSession.data(); }
    // The lines the session sent to the server after the mail program's NOOP.
    Lines sent() const { return server.receivedLines().mid(1); }
};

rMessage message(bool deleteMark, qint32 clientNumber = 0, bool stampUnchecked = false)
{
    static int n = 0;
    rMessage m;
    m.Sender = "s" + QByteArray::number(++n) + "@example.org";
    m.UID = "u" + QByteArray::number(n);
    m.Class = 'B';
    m.DeleteMark = deleteMark;
    m.ClientNumber = clientNumber;
    m.StampUnchecked = stampUnchecked;
    return m;
}

// A mailbox of two messages from strangers, as the scan reads it.
const Answers TwoMessages{{"STAT", "+OK 2 300\r\n"},
                          {"UIDL", "+OK\r\n1 u1\r\n2 u2\r\n.\r\n"},
                          {"LIST", "+OK 2 messages\r\n1 100\r\n2 200\r\n.\r\n"},
                          {"TOP 1 30", "+OK\r\nFrom: ann@example.org\r\nSubject: one\r\n\r\n.\r\n"},
                          {"TOP 2 30", "+OK\r\nFrom: cy@example.net\r\nSubject: two\r\n\r\n.\r\n"}};

Answers with(Answers answers, const QByteArray &command, const QByteArray &answer)
{
    answers.insert(command, answer);
    return answers;
}

} // namespace

class TestPopWork : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void runner_data();
    void runner();
    void scan_data();
    void scan();
    void deleteMarked_data();
    void deleteMarked();
    void queuedSenderLeavesTheQueue_data();
    void queuedSenderLeavesTheQueue();
};

void TestPopWork::initTestCase()
{
    SetSessionTimesForTests(testTimes());
}

// Each list goes out one command at a time, its answers go to the line
// handlers and not to the mail program, and the session's state is as it
// was once the list has run; a list that fails aborts the session.
void TestPopWork::runner_data()
{
    QTest::addColumn<QList<int>>("commands");
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<Lines>("sent");
    QTest::addColumn<QString>("failure");

    QTest::newRow("DELE") << QList<int>{lcDelete} << Answers{{"DELE 2", "+OK deleted\r\n"}} << Lines{"DELE 2\r\n"}
                          << QString();
    QTest::newRow("DELE refused still completes")
        << QList<int>{lcDelete} << Answers{{"DELE 2", "-ERR no such message\r\n"}} << Lines{"DELE 2\r\n"} << QString();
    QTest::newRow("STAT, UIDL and LIST in turn")
        << QList<int>{lcGetStats, lcUIDL, lcGetList, lcEnd} << TwoMessages
        << Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n"} << QString();
    QTest::newRow("empty mailbox ends the list at STAT")
        << QList<int>{lcGetStats, lcUIDL, lcGetList, lcEnd} << Answers{{"STAT", "+OK 0 0\r\n"}} << Lines{"STAT\r\n"}
        << QString();
    QTest::newRow("STAT refused") << QList<int>{lcGetStats, lcUIDL, lcEnd} << Answers{{"STAT", "-ERR locked\r\n"}}
                                  << Lines{"STAT\r\n"} << QString("Work\r\nPOP ERROR in STAT: -ERR locked");
    QTest::newRow("server silent") << QList<int>{lcDelete} << Answers{{"DELE 2", ""}} << Lines{"DELE 2\r\n"}
                                   << QString("Time out on local cmds. Try again.");
}

void TestPopWork::runner()
{
    QFETCH(QList<int>, commands);
    QFETCH(Answers, answers);
    QFETCH(Lines, sent);
    QFETCH(QString, failure);
    Rig rig(answers);
    QVERIFY(rig.open());
    QPointer<TPopData> session = rig.session();
    QList<TLocalCMD> list;
    for (const int command : commands)
        list.append(TLocalCMD(command));
    session->Runner().SetLocalCmds(list);
    session->Runner().SetDeleteNumber("2");
    QString error;
    try {
        kvtest::runTask(session->Runner().RunLocalCommands());
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    }
    QCOMPARE(error, failure);
    QCOMPARE(rig.sent(), sent);
    QVERIFY(session);
    QCOMPARE(session->Aborted(), !failure.isEmpty());
    QVERIFY(!session->Runner().Running());
    if (failure.isEmpty()) {
        QCOMPARE(PopStateName(session->State()), "TRANSACTION");
        // Nothing of the server's answers reached the mail program.
        QCOMPARE(rig.mail->ask("NOOP\r\n"), QByteArray("+OK\r\n"));
    }
}

// The scan reads the mailbox into the session's list with its own commands,
// and a mailbox it cannot read is never shown as the truth.
void TestPopWork::scan_data()
{
    QTest::addColumn<Answers>("answers");
    QTest::addColumn<Lines>("sent");
    QTest::addColumn<Lines>("uids");
    QTest::addColumn<bool>("aborted");

    const Lines all{"STAT\r\n", "UIDL\r\n", "LIST\r\n", "TOP 1 30\r\n", "TOP 2 30\r\n"};
    QTest::newRow("two messages") << TwoMessages << all << Lines{"u1", "u2"} << false;
    QTest::newRow("empty mailbox") << Answers{{"STAT", "+OK 0 0\r\n"}} << Lines{"STAT\r\n"} << Lines{} << false;
    QTest::newRow("UIDL short of STAT") << with(TwoMessages, "UIDL", "+OK\r\n1 u1\r\n.\r\n")
                                        << Lines{"STAT\r\n", "UIDL\r\n"} << Lines{"u1"} << true;
    QTest::newRow("LIST out of order") << with(TwoMessages, "LIST", "+OK\r\n2 200\r\n1 100\r\n.\r\n")
                                       << Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n"} << Lines{"u1", "u2"} << true;
    // The scan ends at that message: the next one is not read.
    QTest::newRow("TOP refused") << with(TwoMessages, "TOP 1 30", "-ERR gone\r\n")
                                 << Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n", "TOP 1 30\r\n"} << Lines{"u1", "u2"}
                                 << false;
}

void TestPopWork::scan()
{
    QFETCH(Answers, answers);
    QFETCH(Lines, sent);
    QFETCH(Lines, uids);
    QFETCH(bool, aborted);
    Rig rig(answers);
    QVERIFY(rig.open());
    QPointer<TPopData> session = rig.session();
    kvtest::runTask(session->Scan().Verify());
    QVERIFY(session);
    QCOMPARE(rig.sent(), sent);
    QCOMPARE(session->List().UidList, uids);
    QCOMPARE(session->Aborted(), aborted);
    if (!aborted)
        QCOMPARE(PopStateName(session->State()), "TRANSACTION");
}

// At QUIT the marked messages go, one DELE each in server order, as the
// settings allow.
void TestPopWork::deleteMarked_data()
{
    QTest::addColumn<TDynamicMessageArray>("messages");
    QTest::addColumn<int>("handling");
    QTest::addColumn<int>("responses");
    QTest::addColumn<Lines>("sent");

    const TDynamicMessageArray mixed{message(true), message(false, 1), message(true), message(false)};
    QTest::newRow("marked ones") << mixed << int(mhHoldBad) << int(rmChallenge) << Lines{"DELE 1\r\n", "DELE 3\r\n"};
    QTest::newRow("bypass deletes nothing") << mixed << int(mhBypass) << int(rmChallenge) << Lines{};
    QTest::newRow("unchecked stamp stays") << TDynamicMessageArray{message(true, 0, true), message(true)}
                                           << int(mhHoldBad) << int(rmChallenge) << Lines{"DELE 2\r\n"};
    // Good mail shown, bad mail deleted, no challenges: what the mail
    // program did not see goes too.
    QTest::newRow("unseen mail under delete bad") << mixed << int(mhDeleteBad) << int(rmNoResponse)
                                                  << Lines{"DELE 1\r\n", "DELE 3\r\n", "DELE 4\r\n"};
    QTest::newRow("unseen mail kept for challenges")
        << mixed << int(mhDeleteBad) << int(rmChallenge) << Lines{"DELE 1\r\n", "DELE 3\r\n"};
}

void TestPopWork::deleteMarked()
{
    QFETCH(TDynamicMessageArray, messages);
    QFETCH(int, handling);
    QFETCH(int, responses);
    QFETCH(Lines, sent);
    Answers answers;
    for (int n = 1; n <= messages.size(); ++n)
        answers.insert("DELE " + QByteArray::number(n), "+OK deleted\r\n");
    Rig rig(answers, TMsgHandling(handling), TResponseMessages(responses));
    QVERIFY(rig.open());
    QPointer<TPopData> session = rig.session();
    session->List().MessageArray = messages;
    kvtest::runTask(session->End().DeleteMarked());
    QVERIFY(session && !session->Aborted());
    QCOMPARE(rig.sent(), sent);
}

// The QUIT takes over the account's queued keys; they leave ToDelete.lst only
// once the deletions they stand for went out, and stay while one may not go.
void TestPopWork::queuedSenderLeavesTheQueue_data()
{
    QTest::addColumn<int>("handling");
    QTest::addColumn<Lines>("sent");
    QTest::addColumn<QByteArray>("queueAfter");

    const QByteArray key = TSentlist::MakeKey("queued@example.org", 1);
    QTest::newRow("deleted") << int(mhHoldBad) << Lines{"DELE 2\r\n"} << QByteArray();
    QTest::newRow("bypass keeps the queue") << int(mhBypass) << Lines{} << key + "\r\n";
}

void TestPopWork::queuedSenderLeavesTheQueue()
{
    QFETCH(int, handling);
    QFETCH(Lines, sent);
    QFETCH(QByteArray, queueAfter);
    Rig rig(Answers{{"DELE 2", "+OK deleted\r\n"}}, TMsgHandling(handling));
    const QString queue(kv::files::ToDelete);
    QVERIFY(rig.folder.write(queue, TSentlist::MakeKey("queued@example.org", 1) + "\r\n"));
    QVERIFY(rig.open());
    QPointer<TPopData> session = rig.session();
    rMessage queued = message(false, 0);
    queued.Sender = "queued@example.org";
    session->List().MessageArray = {message(false, 1), queued};
    QVERIFY(session->Ledger().LoadAndExpire(1));
    session->End().MarkAllToDelete(true);
    QVERIFY(session->List().MessageArray.at(1).DeleteMark);
    kvtest::runTask(session->End().DeleteMarked());
    QCOMPARE(rig.sent(), sent);
    QCOMPARE(rig.folder.read(queue), queueAfter);
}

QTEST_GUILESS_MAIN(TestPopWork)
#include "tst_popwork.moc"
