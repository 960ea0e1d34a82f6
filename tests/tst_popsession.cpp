// The POP session in the client's own process, with a raw socket as the mail
// program and a scripted POP server or Dovecot behind it: the exact bytes
// each way, the state machine, the session's own commands between the mail
// program's, the preview, the faults and the session's end.
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "MailServers.h"
#include "PopSessionWorld.h"
#include "SavedClassification.h"
#include "RequestTimings.h"
#include "TrustCheck.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTest>

#include <memory>

namespace {

const QByteArray Retr1 = "+OK 120 octets\r\nSubject: one\r\n\r\n..dot stuffed\r\nbody\r\n.\r\n";
// As the mail program reads it: its whitelisted sender's mark in the subject.
const QByteArray Retr1Marked = "+OK 120 octets\r\nSubject: [W] one\r\n\r\n..dot stuffed\r\nbody\r\n.\r\n";

// With challenges and whitelist (rmChallenge) the scan reads 30
// body lines of each message.
Lines scanLines()
{
    const kvtest::WindowlessClient *client = kvtest::WindowlessClient::Current();
    return scanLinesFor(client ? client->ResponseMsgsItem() : rmNone);
}

Lines topLines(std::initializer_list<int> numbers)
{
    Lines lines;
    for (const int n : numbers)
        lines.append("TOP " + QByteArray::number(n) + " 30\r\n");
    return lines;
}

const QByteArray Stranger = "From: stranger@example.com\r\nSubject: Hi";
const QByteArray NoAddress = "From: Undisclosed\r\nSubject: Hi";
// A stamp whose validation the central-server double never answers.
const QByteArray SilentStamp = "x-KESTRELVANE: KVSSILENT:127.0.0.1";

// Validations that get no answer give up after three short tries here.
struct ShortRequests
{
    ShortRequests() { SetRequestTimings(TRequestTimings{1000, 150, 50}); }
    ~ShortRequests() { SetRequestTimings(std::nullopt); }
};

} // namespace

class TestPopSession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void planCommand_data();
    void planCommand();
    void answerTracker_data();
    void answerTracker();
    void transcriptWithOwnCommands();
    void linesWaitForTheScanInOrder();
    void loginKeptOnlyWhenAccepted();
    void saslLoginsCaptured_data();
    void saslLoginsCaptured();
    void unreadableLoginNamedForTheMailer();
    void previewEndsWithItsSession();
    void faults_data();
    void faults();
    void watchdogEndsSessions();
    void dovecotThroughTheSession();
    void viewThroughTheSession();
    void commandsInAnyCase_data();
    void commandsInAnyCase();
    void linesALenientServerReads_data();
    void linesALenientServerReads();
    void rescanWaitsForAMailboxCommand();
    void answersCutMidLineArriveWhole();
    void deletionsAskFirst_data();
    void deletionsAskFirst();
    void decisionsOnUncheckedStampsKept();
    void silentCentralServerCostsOneTimeOut();
    void stampsAskedAheadKeepTheirMessages_data();
    void stampsAskedAheadKeepTheirMessages();
    void trustQueryWithoutAnswerLeavesMailUnchecked();
    void accountOrClientGoesWhileWaiting();
    void endedWhileALineWaits_data();
    void endedWhileALineWaits();

private:
    kvtest::DovecotServer m_dovecot;
};

void TestPopSession::initTestCase()
{
    SetSessionTimesForTests(testTimes());
    QString error;
    const QByteArray plain = "From: Ann <ann@example.org>\r\nSubject: Plain\r\n\r\nHello\r\n";
    const QByteArray other = "From: Cy <cy@example.net>\r\nSubject: Other\r\n\r\n.dot\r\n";
    QVERIFY2(m_dovecot.start({{QStringLiteral("dan"), QStringLiteral("dan pw"), {plain, other, plain}}}, &error),
             qPrintable(error));
}


void TestPopSession::planCommand_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("phase");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("wait");
    QTest::addColumn<QString>("log");
    // The counts of commands and answers start again; a DELE takes the tray
    // out of "mail waiting".
    QTest::addColumn<bool>("resets");
    QTest::addColumn<bool>("clearsVisible");

    using S = rCommandStep;
    // -1: the state stays as it is.
    QTest::newRow("USER") << 0 << 0 << QByteArray("USER bob\r\n") << int(S::skAuthorize) << 1 << false << "AUTHORIZE STATE" << true << false;
    // A SASL login: the mailbox command after it starts the scan too.
    QTest::newRow("AUTH") << 0 << 0 << QByteArray("AUTH PLAIN\r\n") << int(S::skAuthorize) << 1 << false << "AUTHORIZE STATE" << true << false;
    QTest::newRow("PASS") << 1 << 0 << QByteArray("PASS a b\r\n") << int(S::skAuthorize) << 1 << false << "AUTHORIZE STATE" << true << false;
    QTest::newRow("APOP in TRANSACTION") << 2 << 0 << QByteArray("APOP bob 0123\r\n") << int(S::skAuthorize) << 1 << false << "AUTHORIZE STATE" << true << false;
    QTest::newRow("other line in AUTHORIZATION") << 1 << 0 << QByteArray("CAPA\r\n") << int(S::skInAuth) << -1 << false << "" << false << false;
    // Command words are read without regard to case, and a run of blanks
    // and tabs is one separator.
    QTest::newRow("lower case word") << 1 << 0 << QByteArray("user bob\r\n") << int(S::skAuthorize) << 1 << false << "AUTHORIZE STATE" << true << false;
    QTest::newRow("lower case in TRANSACTION") << 2 << 0 << QByteArray("stat\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("mixed case RETR") << 2 << 0 << QByteArray("Retr 3\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("tab after DELE") << 2 << 0 << QByteArray("dele\t4\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << true;
    QTest::newRow("lower case quit") << 2 << 0 << QByteArray("quit\r\n") << int(S::skUpdate) << 3 << true << "UPDATE STATE" << false << false;
    // As a lenient server reads them: white space before the word, vertical
    // tabs and form feeds between.
    QTest::newRow("blank before USER") << 0 << 0 << QByteArray(" USER bob\r\n") << int(S::skAuthorize) << 1 << false
                                       << "AUTHORIZE STATE" << true << false;
    QTest::newRow("vertical tab after RETR") << 1 << 0 << QByteArray("RETR\v1\r\n") << int(S::skTransaction) << 2
                                             << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("form feed before QUIT") << 2 << 0 << QByteArray("\fQUIT\r\n") << int(S::skUpdate) << 3 << true
                                           << "UPDATE STATE" << false << false;
    QTest::newRow("word longer than a command") << 2 << 0 << QByteArray("RETRX 3\r\n") << int(S::skUnknown) << 0 << false << "UNKNOWN STATE" << true << false;
    QTest::newRow("unknown after list ended") << 6 << 0 << QByteArray("CAPA\r\n") << int(S::skUnknown) << 0 << false << "UNKNOWN STATE" << true << false;
    QTest::newRow("STAT after login") << 1 << 0 << QByteArray("STAT\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("LIST") << 2 << 0 << QByteArray("LIST\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("UIDL 2") << 2 << 0 << QByteArray("UIDL 2\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("RETR") << 2 << 0 << QByteArray("RETR 1\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("DELE") << 2 << 0 << QByteArray("DELE 1\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << true;
    QTest::newRow("NOOP") << 0 << 0 << QByteArray("NOOP\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("RSET") << 2 << 0 << QByteArray("RSET\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("RSET after list ended") << 6 << 0 << QByteArray("RSET\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("TOP with its blank") << 2 << 0 << QByteArray("TOP 3 10\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("TOP without arguments") << 2 << 0 << QByteArray("TOP\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("lower case top with a tab run") << 2 << 0 << QByteArray("top\t \t3 10\r\n") << int(S::skTransaction) << 2 << true << "TRANSACTION STATE" << false << false;
    QTest::newRow("QUIT in TRANSACTION") << 2 << 0 << QByteArray("QUIT\r\n") << int(S::skUpdate) << 3 << true << "UPDATE STATE" << false << false;
    QTest::newRow("QUIT in none") << 0 << 0 << QByteArray("QUIT\r\n") << int(S::skForceQuit) << -1 << false << "FORCE QUIT" << false << false;
    QTest::newRow("QUIT in AUTHORIZATION") << 1 << 0 << QByteArray("QUIT\r\n") << int(S::skForceQuit) << -1 << false << "FORCE QUIT" << false << false;
    QTest::newRow("QUIT in UPDATE") << 3 << 0 << QByteArray("QUIT\r\n") << int(S::skForceQuit) << -1 << false << "FORCE QUIT" << false << false;
    QTest::newRow("QUIT after list ended") << 6 << 0 << QByteArray("QUIT\r\n") << int(S::skForceQuit) << -1 << false << "FORCE QUIT" << false << false;
    QTest::newRow("QUIT while a preview is pending") << 2 << 1 << QByteArray("QUIT\r\n") << int(S::skPreviewQuit) << 2 << false << "" << false << false;
    QTest::newRow("QUIT at preview phase 2") << 2 << 2 << QByteArray("QUIT\r\n") << int(S::skUpdate) << 3 << true << "UPDATE STATE" << false << false;
    QTest::newRow("preview QUIT only in TRANSACTION") << 1 << 1 << QByteArray("QUIT\r\n") << int(S::skForceQuit) << -1 << false << "FORCE QUIT" << false << false;
    QTest::newRow("any line while a local command runs") << 4 << 0 << QByteArray("USER bob\r\n") << int(S::skNone) << -1 << false << "" << false << false;
    QTest::newRow("QUIT while a local command runs") << 4 << 0 << QByteArray("QUIT\r\n") << int(S::skNone) << -1 << false << "" << false << false;
}

void TestPopSession::planCommand()
{
    QFETCH(int, state);
    QFETCH(int, phase);
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(int, to);
    QFETCH(bool, wait);
    QFETCH(QString, log);
    QFETCH(bool, resets);
    QFETCH(bool, clearsVisible);
    const rCommandStep step = PlanCommand(TPopState(state), TPreviewPhase(phase), SplitCommandLine(line));
    QCOMPARE(int(step.kind), kind);
    QCOMPARE(PopStateName(step.state), PopStateName(TPopState(to < 0 ? state : to)));
    QCOMPARE(step.waitFirst, wait);
    QCOMPARE(QString::fromLatin1(step.log), log);
    QCOMPARE(step.resetCounters, resets);
    QCOMPARE(step.clearsVisible, clearsVisible);
}

void TestPopSession::answerTracker_data()
{
    QTest::addColumn<Lines>("commands");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<int>("completed");
    QTest::addColumn<int>("pending");

    QTest::newRow("greeting and USER") << Lines{"USER bob"} << QByteArray("+OK hi\r\n+OK\r\n") << 2 << 0;
    QTest::newRow("LIST listing still coming") << Lines{"LIST"} << QByteArray("+OK hi\r\n+OK\r\n1 10\r\n") << 1 << 1;
    QTest::newRow("LIST listing ends at the dot") << Lines{"LIST"} << QByteArray("+OK hi\r\n+OK\r\n1 10\r\n.\r\n") << 2 << 0;
    QTest::newRow("LIST of one message") << Lines{"LIST 1"} << QByteArray("+OK hi\r\n+OK 1 10\r\n") << 2 << 0;
    QTest::newRow("error to RETR") << Lines{"RETR 9"} << QByteArray("+OK hi\r\n-ERR no such message\r\n") << 2 << 0;
    QTest::newRow("dot-stuffed line") << Lines{"RETR 1"} << QByteArray("+OK hi\r\n+OK\r\n..x\r\n.x\r\n") << 1 << 1;
    QTest::newRow("lower case TOP") << Lines{"top 1 0"} << QByteArray("+OK hi\r\n+OK\r\nA: b\r\n") << 1 << 1;
    QTest::newRow("pipelined") << Lines{"STAT", "UIDL", "NOOP"}
                               << QByteArray("+OK hi\r\n+OK 1 2\r\n+OK\r\n1 a\r\n.\r\n+OK\r\n") << 4 << 0;
    QTest::newRow("AUTH exchange") << Lines{"AUTH PLAIN", "AGJvYgBzZWNyZXQ="} << QByteArray("+OK hi\r\n+ \r\n+OK\r\n") << 3 << 0;
    QTest::newRow("text that answers nothing") << Lines{} << QByteArray("+OK hi\r\nnoise\r\n") << 1 << 0;
}

void TestPopSession::answerTracker()
{
    QFETCH(Lines, commands);
    QFETCH(QByteArray, server);
    QFETCH(int, completed);
    QFETCH(int, pending);
    TAnswerTracker tracker;
    for (const QByteArray &command : commands)
        tracker.Expect(SplitCommandLine(command + "\r\n"));
    int done = 0;
    QList<QByteArray> lines = server.split('\n');
    lines.removeLast();
    for (QByteArray line : lines) {
        line.chop(1);
        done += tracker.Feed(line).completes ? 1 : 0;
    }
    QCOMPARE(done, completed);
    QCOMPARE(int(tracker.Pending()), pending);
}

void TestPopSession::transcriptWithOwnCommands()
{
    // The server's STAT counts a message that came after the scan: the mail
    // program is given the view's totals all the same.
    World w(loginScript() + scanScript() + reply("+OK 3 999\r\n") + reply(Retr1)
                          + reply("+OK deleted\r\n") + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);

    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;
    QVERIFY(session);
    QCOMPARE(PopStateName(session->State()), "AUTHORIZATION");
    // Kept for the mailer once the server accepted it; blanks in the password stay.
    QCOMPARE(w.account->CapturedLogin(), QByteArray("<bob>secret word"));

    // The first mailbox command waits for the session's own scan.
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QCOMPARE(PopStateName(session->State()), "TRANSACTION");
    QCOMPARE(session->List().MessageCount, 2);
    QCOMPARE(session->List().UidList, (Lines{"u1", "u2"}));
    QCOMPARE(session->List().MessageArray.at(1).Size, 200);
    QCOMPARE(session->List().MessageArray.at(1).Subject, QByteArray("two"));

    QCOMPARE(mail.ask("RETR 1\r\n", "\r\n.\r\n"), Retr1Marked);
    // Marked for deletion: deleted with the session's own DELE before QUIT.
    session->List().MessageArray[1].DeleteMark = true;
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    QVERIFY(mail.waitClosed());

    QCOMPARE(mail.received, Greeting + "+OK\r\n+OK logged in\r\n+OK 2 320\r\n" + Retr1Marked + "+OK bye\r\n");
    const Lines toServer = LoginLines + scanLines() + Lines{"STAT\r\n", "RETR 1\r\n", "DELE 2\r\n", "QUIT\r\n"};
    QCOMPARE(w.server.receivedLines(), toServer);
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    QVERIFY(!w.account->PopSession);
    QVERIFY(w.account->CapturedLogin().isEmpty());

    QVERIFY(!w.client->LogText().contains(QStringLiteral("secret word")));
}

void TestPopSession::linesWaitForTheScanInOrder()
{
    World w(loginScript() + scanScript() + reply("+OK 2 320\r\n") + reply(ListAnswer)
                          + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    // Both lines at once: LIST arrives while the scan runs and is held
    // until STAT has had its answer; no answer is taken by the scan.
    QCOMPARE(mail.ask("STAT\r\nLIST\r\n", "\r\n.\r\n"), "+OK 2 320\r\n" + ListAnswer);
    const Lines toServer = LoginLines + scanLines() + Lines{"STAT\r\n", "LIST\r\n"};
    QCOMPARE(w.server.receivedLines(), toServer);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

using Exchange = QList<QPair<QByteArray, QByteArray>>;
Q_DECLARE_METATYPE(Exchange)

// An AUTH PLAIN response: no authorisation identity, the user, the password.
static QByteArray saslPlain(const QByteArray &user, const QByteArray &password)
{
    return (QByteArray(1, '\0') + user + QByteArray(1, '\0') + password).toBase64();
}

void TestPopSession::saslLoginsCaptured_data()
{
    QTest::addColumn<Exchange>("exchange");
    QTest::addColumn<QByteArray>("captured");
    const QByteArray plain = saslPlain("ann", "tb secret");
    const QByteArray ann = QByteArray("ann").toBase64();
    const QByteArray password = QByteArray("tb secret").toBase64();
    QTest::newRow("AUTH PLAIN, initial response")
        << Exchange{{"AUTH PLAIN " + plain + "\r\n", "+OK Logged in.\r\n"}} << QByteArray("<ann>tb secret");
    QTest::newRow("AUTH PLAIN, response on the next line")
        << Exchange{{"AUTH PLAIN\r\n", "+ \r\n"}, {plain + "\r\n", "+OK Logged in.\r\n"}}
        << QByteArray("<ann>tb secret");
    QTest::newRow("AUTH LOGIN")
        << Exchange{{"AUTH LOGIN\r\n", "+ VXNlcm5hbWU6\r\n"},
                    {ann + "\r\n", "+ UGFzc3dvcmQ6\r\n"},
                    {password + "\r\n", "+OK Logged in.\r\n"}}
        << QByteArray("<ann>tb secret");
    QTest::newRow("AUTH LOGIN, user in the first line")
        << Exchange{{"AUTH LOGIN " + ann + "\r\n", "+ UGFzc3dvcmQ6\r\n"}, {password + "\r\n", "+OK Logged in.\r\n"}}
        << QByteArray("<ann>tb secret");
    QTest::newRow("AUTH PLAIN refused") << Exchange{{"AUTH PLAIN " + plain + "\r\n", "-ERR [AUTH] failed\r\n"}}
                                        << QByteArray();
    QTest::newRow("AUTH PLAIN cancelled, then USER and PASS")
        << Exchange{{"AUTH PLAIN\r\n", "+ \r\n"},
                    {"*\r\n", "-ERR Authentication aborted\r\n"},
                    {"USER bob\r\n", "+OK\r\n"},
                    {"PASS pw\r\n", "+OK Logged in.\r\n"}}
        << QByteArray("<bob>pw");
    QTest::newRow("AUTH PLAIN after a refused one")
        << Exchange{{"AUTH PLAIN " + saslPlain("ann", "wrong") + "\r\n", "-ERR [AUTH] failed\r\n"},
                    {"AUTH PLAIN\r\n", "+ \r\n"},
                    {plain + "\r\n", "+OK Logged in.\r\n"}}
        << QByteArray("<ann>tb secret");
    QTest::newRow("AUTH CRAM-MD5 gives nothing")
        << Exchange{{"AUTH CRAM-MD5\r\n", "+ PDEyMzQ1QGhvc3Q+\r\n"},
                    {"YW5uIDZiMjQzYWJmNzVlYjU2NTI1ZGU2NzE4YTc3ZjQ1YTg1\r\n", "+OK Logged in.\r\n"}}
        << QByteArray();
}

// A SASL login is read for the mailer as USER and PASS are, and its
// password reaches no log, encoded or not.
void TestPopSession::saslLoginsCaptured()
{
    QFETCH(Exchange, exchange);
    QFETCH(QByteArray, captured);
    Script script{ScriptedServer::send(Greeting)};
    for (const auto &[line, answer] : exchange)
        script += reply(answer);
    World w(script + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    MailProgram mail(w.popPort);
    QVERIFY(mail.waitFor(Greeting));
    for (const auto &[line, answer] : exchange)
        QCOMPARE(mail.ask(line), answer);
    QCOMPARE(w.account->CapturedLogin(), captured);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    Lines toServer;
    for (const auto &[line, answer] : exchange)
        toServer.append(line);
    toServer.append("QUIT\r\n");
    QCOMPARE(w.server.receivedLines(), toServer);
    const QString memo = w.client->LogText();
    QVERIFY(memo.contains(QStringLiteral("AUTHORIZE STATE")));
    for (const QByteArray &secret : {QByteArray("tb secret"), QByteArray("tb secret").toBase64(), saslPlain("ann", "tb secret")})
        QVERIFY2(!memo.contains(QString::fromLatin1(secret)), qPrintable(memo));
}

// A login that gives no password away: the mail program gets its mail as
// before, and the challenge mailer says why it has no login.
void TestPopSession::unreadableLoginNamedForTheMailer()
{
    World w(Script{ScriptedServer::send(Greeting)} + reply("+ PDEyMzQ1QGhvc3Q+\r\n") + reply("+OK Logged in.\r\n")
            + scanOf({Stranger}) + reply("+OK 1 100\r\n") + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    auto *dialogs = new kv::ScriptedDialogs;
    kv::setDialogs(std::unique_ptr<kv::DialogProvider>(dialogs));
    auto restore = qScopeGuard([] { kv::setDialogs(nullptr); });
    QCOMPARE(w.client->ResponseMsgsItem(), rmChallenge);
    MailProgram mail(w.popPort);
    QVERIFY(mail.waitFor(Greeting));
    QCOMPARE(mail.ask("AUTH CRAM-MD5\r\n"), QByteArray("+ PDEyMzQ1QGhvc3Q+\r\n"));
    QCOMPARE(mail.ask("Ym9iIDZiMjQzYWJmNzVlYjU2NTI1ZGU2NzE4YTc3ZjQ1YTg1\r\n"), QByteArray("+OK Logged in.\r\n"));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
    QCOMPARE(mail.ask("QUIT\r\n", "\r\n", 10000), QByteArray("+OK bye\r\n"));
    QCOMPARE(dialogs->shownTexts().size(), 1);
    QVERIFY2(dialogs->shownTexts().first().startsWith("Your mail program logs in with AUTH CRAM-MD5"),
             qPrintable(dialogs->shownTexts().first()));
    // ErrorLog.txt: the session's line once the server took the login, and
    // the batch's line.
    const QByteArray errorLog = w.folder.read(QStringLiteral("ErrorLog.txt"));
    QCOMPARE(errorLog.count("the mail program logged in with AUTH CRAM-MD5, which gives the client no password"), 1);
    QVERIFY(errorLog.contains("no login captured this session: the mail program logs in with AUTH CRAM-MD5"));
}

void TestPopSession::loginKeptOnlyWhenAccepted()
{
    World w(Script{ScriptedServer::send(Greeting)} + reply("+OK\r\n") + reply("-ERR [AUTH] failed\r\n")
                          + reply("+OK\r\n") + reply("+OK welcome\r\n") + reply("+OK bye\r\n")
                          + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    ScriptedServer apopServer(Script{ScriptedServer::send("+OK <1.2@host>\r\n")} + reply("+OK welcome\r\n")
                              + Script{ScriptedServer::stall()});
    QVERIFY(apopServer.listen());
    {
        MailProgram mail(w.popPort);
        QVERIFY(mail.waitFor(Greeting));
        mail.ask("USER bob\r\n");
        QCOMPARE(mail.ask("PASS wrong\r\n"), QByteArray("-ERR [AUTH] failed\r\n"));
        QVERIFY(w.account->CapturedLogin().isEmpty());
        QCOMPARE(w.account->PopSession->Credentials(), QByteArray("<bob>"));
        // A new USER starts afresh: nothing of the failed try is kept.
        mail.ask("USER carol\r\n");
        QCOMPARE(w.account->PopSession->Credentials(), QByteArray("<carol>"));
        QCOMPARE(mail.ask("PASS right one\r\n"), QByteArray("+OK welcome\r\n"));
        QCOMPARE(w.account->CapturedLogin(), QByteArray("<carol>right one"));
        // QUIT before any mailbox command: forwarded, no end-of-session work.
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
        QVERIFY(mail.waitClosed());
        QVERIFY(w.client->LogText().contains(QStringLiteral("FORCE QUIT")));
        QCOMPARE(w.server.receivedLines().last(), QByteArray("QUIT\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(!w.account->PopSession, 3000);
        QVERIFY(w.account->CapturedLogin().isEmpty());
    }
    // APOP records nothing.
    w.account->PopListener->Setup.MailServerPort = apopServer.port();
    MailProgram mail(w.popPort);
    QVERIFY(mail.waitFor("+OK <1.2@host>\r\n"));
    QCOMPARE(mail.ask("APOP bob c4c9334bac560ecc979e58001b3e22fb\r\n"), QByteArray("+OK welcome\r\n"));
    QVERIFY(w.account->PopSession);
    QVERIFY(w.account->PopSession->Credentials().isEmpty());
    QVERIFY(w.account->CapturedLogin().isEmpty());
    // Said once in ErrorLog.txt, as it gives the mailer no login.
    QVERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains("the mail program logged in with APOP"));
}

void TestPopSession::previewEndsWithItsSession()
{
    World w(loginScript() + scanScript() + reply("+OK 2 320\r\n") + Script{ScriptedServer::stall()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    w.client->TrayIcon->ShowPreviewReady();
    auto pending = std::make_unique<MailProgram>(w.popPort);
    QVERIFY(login(*pending));
    QCOMPARE(pending->ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QPointer<TPopData> first = w.account->PopSession;
    QCOMPARE(w.account->PreviewPhase(), 1);

    // Another session of the account meanwhile is served as usual (with
    // no held records to reuse, it reads both messages as the script has it).
    w.client->TrayIcon->ShowNormal();
    w.account->HeldMessages.clear();
    QFile::remove(w.folder.file(QStringLiteral("Work.pvw")));
    MailProgram other(w.popPort);
    QVERIFY(login(other));
    QCOMPARE(other.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));

    // The mail program goes away with the preview pending: the phase goes
    // with its session.
    pending.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
    QCOMPARE(w.account->PreviewPhase(), 0);
}

void TestPopSession::faults_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<bool>("closeAfter");
    QTest::addColumn<int>("localSeconds");
    QTest::addColumn<QByteArray>("toClient");
    QTest::addColumn<Lines>("toServer");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<QString>("errorLog");

    const Script stall{ScriptedServer::expect(), ScriptedServer::stall()};
    QTest::newRow("no answer at all")
        << loginScript() + stall << QByteArray("STAT\r\n") << false << 1
        << QByteArray("-ERR Time out on local cmds. Try again.\r\n") << Lines{"STAT\r\n", "QUIT\r\n"}
        << "Time out on local cmds. Try again." << "POP session \"Work\": Time out on local cmds. Try again.";
    QTest::newRow("server closes in the middle of a listing")
        << loginScript() + reply("+OK 2 320\r\n")
               + Script{ScriptedServer::expect(), ScriptedServer::send("+OK\r\n1 u1\r\n2 u"), ScriptedServer::close()}
        << QByteArray("STAT\r\n") << false << 60 << QByteArray("-ERR Mail server connection lost\r\n")
        << Lines{"STAT\r\n", "UIDL\r\n"} << "Work- Error in Local CMDS:\r\nMail server connection lost."
        << "POP session \"Work\": Mail server connection lost.";
    // The mail program's QUIT stays unanswered; the local command ends at
    // once, well before its time-out.
    QTest::newRow("mail program closes while a local command runs")
        << loginScript() + stall << QByteArray("STAT\r\n") << true << 60 << QByteArray()
        << Lines{"STAT\r\n", "QUIT\r\n"} << "Work- Error in Local CMDS:\r\nOperation aborted"
        << "POP session \"Work\": Operation aborted";
    QTest::newRow("answers to forwarded commands do not come")
        << loginScript() + scanScript() + reply("+OK 2 320\r\n") + stall << QByteArray("STAT\r\nNOOP\r\nSTAT\r\n")
        << false << 2
        << QByteArray("+OK 2 320\r\n-ERR Mail server did not answer in time\r\n"
                      "-ERR Mail server did not answer in time\r\n")
        << Lines{"(scan)", "STAT\r\n", "NOOP\r\n", "QUIT\r\n"} << "Work- Mail server did not answer in time"
        << "POP session \"Work\": Mail server did not answer in time";
}

void TestPopSession::faults()
{
    QFETCH(Script, script);
    QFETCH(QByteArray, lines);
    QFETCH(bool, closeAfter);
    QFETCH(int, localSeconds);
    QFETCH(QByteArray, toClient);
    QFETCH(Lines, toServer);
    QFETCH(QString, notice);
    QFETCH(QString, errorLog);

    rSessionTimes times = testTimes();
    times.LocalCmdSeconds = localSeconds;
    SetSessionTimesForTests(times);
    auto restore = qScopeGuard([] { SetSessionTimesForTests(testTimes()); });

    World w(script);
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    if (toServer.value(0) == "(scan)")
        toServer = scanLines() + toServer.mid(1);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;
    const qsizetype loggedIn = mail.received.size();

    QElapsedTimer clock;
    clock.start();
    mail.socket.write(lines);
    if (closeAfter) {
        QTRY_VERIFY(w.server.receivedLines().size() > LoginLines.size());
        mail.socket.disconnectFromHost();
    }
    QTRY_COMPARE_WITH_TIMEOUT(w.server.receivedLines(), LoginLines + toServer, 8000);
    // Nothing waited out a long time-out.
    QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
    if (!closeAfter)
        QTRY_COMPARE_WITH_TIMEOUT(mail.received.mid(loggedIn), toClient, 5000);
    QVERIFY2(w.client->TrayIcon->CurrentTip().startsWith(notice.left(63)), qPrintable(w.client->TrayIcon->CurrentTip()));
    QTRY_VERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains(errorLog.toUtf8()));

    // A server that hung up ends the mail program's connection with that
    // answer. Otherwise whatever the mail program sends now gets the same
    // answer at once, and its QUIT ends the connection; nothing more reaches
    // the server.
    const bool serverHungUp = toServer.constLast() != "QUIT\r\n";
    if (serverHungUp) {
        QVERIFY(mail.waitClosed());
    } else if (!closeAfter) {
        QByteArrayList answers = toClient.split('\n');
        const QByteArray refusal = answers.value(answers.size() - 2) + '\n';
        QCOMPARE(mail.ask("NOOP\r\n", "\r\n", 1000), refusal);
        QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
        QCOMPARE(mail.ask("list\r\n", "\r\n", 1000), refusal);
        QCOMPARE(mail.ask("QUIT\r\n", "\r\n", 1000), QByteArray("+OK\r\n"));
        QVERIFY(mail.waitClosed(1000));
    }
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    QCOMPARE(w.server.receivedLines(), LoginLines + toServer);
}

void TestPopSession::watchdogEndsSessions()
{
    // The server never answers QUIT and keeps the connection.
    World w(loginScript() + scanScript() + reply("+OK 2 320\r\n")
            + Script{ScriptedServer::expect(), ScriptedServer::stall()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);

    // Gone without QUIT: ended at the next watchdog run.
    {
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QPointer<TPopData> session = w.account->PopSession;
        mail.socket.disconnectFromHost();
        QElapsedTimer clock;
        clock.start();
        QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
        // One watchdog run is 0.5 s here.
        QVERIFY(clock.elapsed() < 1500);
    }
    // Still connected after QUIT: cut off when the countdown has run out
    // (4 runs here, 10 in the product).
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QPointer<TPopData> session = w.account->PopSession;
    mail.socket.write("QUIT\r\n");
    QTRY_COMPARE(w.server.receivedLines().constLast(), QByteArray("QUIT\r\n"));
    QVERIFY(session && session->IsClosed());
    QElapsedTimer clock;
    clock.start();
    QVERIFY(mail.waitClosed(5000));
    QVERIFY2(clock.elapsed() >= 1000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    QVERIFY(w.client->LogText().contains(QStringLiteral("CUT OFF")));
    QVERIFY(!w.client->LogText().contains(QStringLiteral("Mail server connection lost")));
}

void TestPopSession::dovecotThroughTheSession()
{
    kvtest::TestFolder folder;
    // Dovecot's own answers, for what the mail program gets through the session.
    const QStringList stat{QStringLiteral("USER dan"), QStringLiteral("PASS dan pw"), QStringLiteral("STAT"),
                           QStringLiteral("UIDL 2"), QStringLiteral("UIDL 3"), QStringLiteral("QUIT")};
    const QList<QByteArray> before = kvtest::poplibSession(m_dovecot.port(), stat);
    const QByteArray direct = before.value(3);
    QVERIFY2(direct.startsWith("+OK 3 "), direct.constData());
    QVERIFY2(before.value(4).startsWith("+OK 2 "), before.value(4).constData());

    quint16 popPort = 0;
    auto client = startWork(m_dovecot.port(), &popPort);
    QVERIFY(client);
    whitelistSenders(*client);
    TAccount *account = client->AccountList.at(0).Account;
    MailProgram mail(popPort);
    QVERIFY(mail.waitFor("+OK"));
    QVERIFY(mail.ask("USER dan\r\n").startsWith("+OK"));
    QVERIFY(mail.ask("PASS dan pw\r\n").startsWith("+OK"));
    QCOMPARE(account->CapturedLogin(), QByteArray("<dan>dan pw"));
    QCOMPARE(mail.ask("STAT\r\n"), direct);
    QPointer<TPopData> session = account->PopSession;
    // The session's own UIDL, LIST and TOP got Dovecot's answers.
    QCOMPARE(session->List().MessageCount, 3);
    QCOMPARE(session->List().UidList.size(), 3);
    QCOMPARE(session->List().MessageArray.at(1).Subject, QByteArray("Other"));
    QCOMPARE(mail.ask("UIDL 2\r\n"), before.value(4));
    // A lenient server's spelling reaches Dovecot as Dovecot reads it.
    QCOMPARE(mail.ask("\tUIDL\v2\r\n"), before.value(4));

    session->List().MessageArray[2].DeleteMark = true;
    QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
    QVERIFY(mail.waitClosed());
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    // The third message went, and only it.
    const QList<QByteArray> after = kvtest::poplibSession(m_dovecot.port(), stat);
    QVERIFY2(after.value(3).startsWith("+OK 2 "), after.value(3).constData());
    QCOMPARE(after.value(4), before.value(4));
    QVERIFY2(after.value(5).startsWith("-ERR"), after.value(5).constData());
}

// The server's answers cut in the middle of lines and words reach the mail
// program byte for byte, marked and renumbered as if they came whole.
void TestPopSession::answersCutMidLineArriveWhole()
{
    using S = ScriptedServer;
    // Each piece arrives by itself; the last one ends the answer.
    const auto pieces = [](const QByteArrayList &parts) {
        Script script{S::expect()};
        for (const QByteArray &part : parts)
            script += Script{S::pause(40), S::send(part)};
        return script;
    };
    World w(loginScript()
            + scanOf({"From: ann@example.org\r\nSubject: one", Stranger, "From: cy@example.net\r\nSubject: three"})
            + reply("+OK 3 600\r\n")
            + pieces({"+OK 300 octets\r\nFrom: cy@ex", "ample.net\r\nSubj", "ect: three\r\nSubject: again\r\n\r\nbo",
                      "dy\r\n", "..\r\n.dots\r\nSubject: not a header\r\n.\r\n"})
            + pieces({"+OK 3 messages\r\n1 10", "0\r\n2 200\r\n3 3", "00\r\n.", "\r\n"})
            + reply("+OK bye\r\n") + Script{S::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 400\r\n"));
    QCOMPARE(mail.ask("RETR 2\r\n", "\r\n.\r\n"),
             QByteArray("+OK 300 octets\r\nFrom: cy@example.net\r\nSubject: [W] three\r\nSubject: again\r\n\r\nbody\r\n"
                        "..\r\n.dots\r\nSubject: not a header\r\n.\r\n"));
    QCOMPARE(mail.ask("LIST\r\n", "\r\n.\r\n"), QByteArray("+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n"));
    QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
}

// View 1: the mail program's numbers map to the accepted messages 1 and 3,
// pipelined commands each renumbered, a number outside the view answered by
// the client, and its own DELE leaves what STAT, LIST and UIDL report of the
// rest as it was, while the tray stops showing mail waiting at once.
void TestPopSession::viewThroughTheSession()
{
    const QByteArray retr3 = "+OK 300 octets\r\nFrom: cy@example.net\r\nSubject: three\r\n\r\nbody\r\n.\r\n";
    World w(loginScript()
            + scanOf({"From: ann@example.org\r\nSubject: one", Stranger, "From: cy@example.net\r\nSubject: three"})
            + reply("+OK 3 600\r\n") + reply(retr3) + reply("+OK 3 u3\r\n")
            + reply("+OK 3 messages\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n") + reply("+OK deleted\r\n")
            + reply("+OK 2 500\r\n") + reply("+OK\r\n2 200\r\n3 300\r\n.\r\n")
            + reply("+OK\r\n2 u2\r\n3 u3\r\n.\r\n") + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    // This world has no central server: once its port test has failed, the
    // tray's normal state shows the outage.
    QTRY_COMPARE(w.client->ServerRequests->ServerState, 2);
    const QString normal = QStringLiteral("nointernet");
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 400\r\n"));
    QCOMPARE(w.client->TrayIcon->CurrentIcon(), QStringLiteral("mail"));

    QCOMPARE(mail.ask("RETR 2\r\nUIDL 2\r\nLIST\r\n", "\r\n.\r\n+OK 2 u3\r\n+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n"),
             "+OK 300 octets\r\nFrom: cy@example.net\r\nSubject: [W] three\r\n\r\nbody\r\n.\r\n+OK 2 u3\r\n"
             "+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n");
    QCOMPARE(mail.ask("RETR 3\r\n"), QByteArray("-ERR no such message\r\n"));

    QCOMPARE(mail.ask("DELE 1\r\n"), QByteArray("+OK deleted\r\n"));
    QCOMPARE(w.client->TrayIcon->CurrentIcon(), normal);
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 300\r\n"));
    QCOMPARE(mail.ask("LIST\r\n", "\r\n.\r\n"), QByteArray("+OK\r\n2 300\r\n.\r\n"));
    QCOMPARE(mail.ask("UIDL\r\n", "\r\n.\r\n"), QByteArray("+OK\r\n2 u3\r\n.\r\n"));
    QCOMPARE(w.client->TrayIcon->CurrentIcon(), normal);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    QVERIFY(mail.waitClosed());
    QCOMPARE(w.client->TrayIcon->CurrentIcon(), normal);

    const Lines toServer = LoginLines + Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n"} + topLines({1, 2, 3})
                           + Lines{"STAT\r\n", "RETR 3\r\n", "UIDL 3\r\n", "LIST\r\n", "DELE 1\r\n", "STAT\r\n",
                                   "LIST\r\n", "UIDL\r\n", "QUIT\r\n"};
    QCOMPARE(w.server.receivedLines(), toServer);
}

// Mail programs send command words in any case and with any run of blanks
// and tabs: each is renumbered like its upper-case form, and a line the
// client cannot read for certain never reaches the server with a number.
void TestPopSession::commandsInAnyCase_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("toServer");
    QTest::addColumn<QByteArray>("serverAnswer");
    QTest::addColumn<QByteArray>("toMail");

    const QByteArray retr3 = "+OK 300 octets\r\nFrom: cy@example.net\r\nSubject: three\r\n\r\nbody\r\n.\r\n";
    const QByteArray retr3Marked = "+OK 300 octets\r\nFrom: cy@example.net\r\nSubject: [W] three\r\n\r\nbody\r\n.\r\n";
    QTest::newRow("stat") << QByteArray("stat\r\n") << QByteArray("stat\r\n") << QByteArray("+OK 3 600\r\n")
                          << QByteArray("+OK 2 400\r\n");
    QTest::newRow("list") << QByteArray("list\r\n") << QByteArray("LIST\r\n")
                          << QByteArray("+OK 3 messages\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n")
                          << QByteArray("+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n");
    QTest::newRow("retr 2") << QByteArray("retr 2\r\n") << QByteArray("RETR 3\r\n") << retr3 << retr3Marked;
    QTest::newRow("Retr with a tab run") << QByteArray("Retr\t \t2\r\n") << QByteArray("RETR 3\r\n") << retr3 << retr3Marked;
    QTest::newRow("uidl 2") << QByteArray("uidl 2\r\n") << QByteArray("UIDL 3\r\n") << QByteArray("+OK 3 u3\r\n")
                            << QByteArray("+OK 2 u3\r\n");
    QTest::newRow("top with blanks") << QByteArray("top  2   0\r\n") << QByteArray("TOP 3 0\r\n")
                                     << QByteArray("+OK\r\nSubject: three\r\n\r\n.\r\n")
                                     << QByteArray("+OK\r\nSubject: [W] three\r\n\r\n.\r\n");
    QTest::newRow("dele 2") << QByteArray("dele 2\r\n") << QByteArray("DELE 3\r\n") << QByteArray("+OK deleted\r\n")
                            << QByteArray("+OK deleted\r\n");
    // Nothing of these goes to the server.
    QTest::newRow("dele of a held message's server number") << QByteArray("dele 3\r\n") << QByteArray()
                                                            << QByteArray() << QByteArray("-ERR no such message\r\n");
    QTest::newRow("unknown word with a number") << QByteArray("xdele 2\r\n") << QByteArray() << QByteArray()
                                                << QByteArray("-ERR unknown command\r\n");
}

void TestPopSession::commandsInAnyCase()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, toServer);
    QFETCH(QByteArray, serverAnswer);
    QFETCH(QByteArray, toMail);
    Script script = loginScript()
                    + scanOf({"From: ann@example.org\r\nSubject: one", Stranger, "From: cy@example.net\r\nSubject: three"})
                    + reply("+OK 3 600\r\n");
    if (!toServer.isEmpty())
        script += reply(serverAnswer);
    World w(script + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 400\r\n"));
    const QByteArray end = toMail.contains("\r\n.\r\n") ? QByteArray("\r\n.\r\n") : QByteArray("\r\n");
    QCOMPARE(mail.ask(line, end), toMail);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    Lines expected = LoginLines + Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n"} + topLines({1, 2, 3}) + Lines{"STAT\r\n"};
    if (!toServer.isEmpty())
        expected.append(toServer);
    expected.append("QUIT\r\n");
    QCOMPARE(w.server.receivedLines(), expected);
}

namespace {

// A POP server that reads a command line as many small servers do (split()
// or sscanf): white space before the word skipped, any run of it a
// separator, and the line ended at a NUL. Its mailbox: ann's message, a
// stranger's and cy's.
QByteArray lenientAnswer(const QByteArray &line)
{
    const QByteArrayList messages{"From: ann@example.org\r\nSubject: one", Stranger,
                                  "From: cy@example.net\r\nSubject: three"};
    const qsizetype nul = line.indexOf('\0');
    const QByteArrayList words = (nul < 0 ? line : line.first(nul)).simplified().split(' ');
    const QByteArray word = words.value(0).toUpper();
    const int n = words.value(1).toInt();
    const bool one = n >= 1 && n <= messages.size();
    const QByteArray number = QByteArray::number(n);
    if (word == "STAT")
        return "+OK 3 600\r\n";
    if (word == "LIST" && words.size() == 1)
        return "+OK 3 messages\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n";
    if (word == "UIDL" && words.size() == 1)
        return "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n";
    if (word == "LIST" && one)
        return "+OK " + number + ' ' + QByteArray::number(n * 100) + "\r\n";
    if (word == "UIDL" && one)
        return "+OK " + number + " u" + number + "\r\n";
    if (word == "TOP" && one)
        return topOf(messages.at(n - 1));
    if (word == "RETR" && one)
        return "+OK\r\n" + messages.at(n - 1) + "\r\n\r\nbody of " + number + "\r\n.\r\n";
    if (word == "CAPA")
        return "+OK\r\nSTLS\r\nUIDL\r\n.\r\n";
    if (word == "USER" || word == "PASS" || word == "NOOP" || word == "QUIT")
        return "+OK\r\n";
    return "-ERR unknown command\r\n";
}

} // namespace

// Lines that a lenient server takes for commands: the client reads them as
// it does, rewrites them as their plain spelling, which any server reads
// alike, or answers them itself; the held message (2) never shows. A login
// so spelled is a login all the same: the client keeps it, and the first
// mailbox command after it scans.
void TestPopSession::linesALenientServerReads_data()
{
    QTest::addColumn<Lines>("login");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("toServer");
    QTest::addColumn<QByteArray>("toMail");

    const auto row = [](const char *name, const QByteArray &line, const QByteArray &toServer,
                        const QByteArray &toMail, const Lines &login = LoginLines) {
        QTest::newRow(name) << login << line << toServer << toMail;
    };
    const QByteArray retr3 = "+OK\r\nFrom: cy@example.net\r\nSubject: [W] three\r\n\r\nbody of 3\r\n.\r\n";
    const QByteArray top3 = "+OK\r\nFrom: cy@example.net\r\nSubject: [W] three\r\n\r\n.\r\n";
    row("RETR, vertical tab", "RETR\v2\r\n", "RETR 3\r\n", retr3);
    row("RETR, form feed", "RETR\f2\r\n", "RETR 3\r\n", retr3);
    row("retr, CR", "retr\r2\r\n", "RETR 3\r\n", retr3);
    row("TOP, every kind", "\v top\f2\t\v0\r\n", "TOP 3 0\r\n", top3);
    row("LIST, vertical tab", "LIST\v2\r\n", "LIST 3\r\n", "+OK 2 300\r\n");
    row("blank, LIST", " LIST\r\n", "LIST\r\n", "+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n");
    row("tab, UIDL", "\tUIDL\r\n", "UIDL\r\n", "+OK\r\n1 u1\r\n2 u3\r\n.\r\n");
    row("blank, STAT", " STAT\r\n", "STAT\r\n", "+OK 2 400\r\n");
    row("blank, CAPA", " CAPA\r\n", "CAPA\r\n", "+OK\r\nUIDL\r\n.\r\n");
    row("LIST, NUL", QByteArray("LIST\0\r\n", 7), "LIST\r\n", "+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n");
    row("NOOP, vertical tab before RETR", "NOOP x\vRETR 2\r\n", "NOOP x RETR 2\r\n", "+OK\r\n");
    // Outside the view: nothing goes to the server.
    row("RETR of a number outside the view", "RETR\v3\r\n", {}, "-ERR no such message\r\n");
    row("login, blank and tab, form feed and vertical tab", "NOOP\r\n", "NOOP\r\n", "+OK\r\n",
        {" user\tbob\r\n", "\fPASS\vsecret word\r\n"});
    // It ends the session for the server as for the client.
    row("QUIT, form feed and vertical tab", "\fQUIT\v\r\n", "QUIT\r\n", "+OK\r\n");
}

void TestPopSession::linesALenientServerReads()
{
    QFETCH(Lines, login);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, toServer);
    QFETCH(QByteArray, toMail);

    World w(Script{ScriptedServer::send(Greeting), ScriptedServer::serve(lenientAnswer)});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(mail.waitFor(Greeting));
    for (const QByteArray &loginLine : login)
        QCOMPARE(mail.ask(loginLine), QByteArray("+OK\r\n"));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 400\r\n"));
    QCOMPARE(w.account->CapturedLogin(), QByteArray("<bob>secret word"));
    QCOMPARE(w.server.receivedLines().mid(0, 2), LoginLines);
    const qsizetype sent = w.server.receivedLines().size();
    const QByteArray end = toMail.contains("\r\n.\r\n") ? QByteArray("\r\n.\r\n") : QByteArray("\r\n");
    QCOMPARE(mail.ask(line, end), toMail);
    QCOMPARE(w.server.receivedLines().mid(sent), toServer.isEmpty() ? Lines{} : Lines{toServer});
    if (toServer != "QUIT\r\n")
        QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
}

// After RSET the rescan waits for the next mailbox command, whatever comes
// between; so does the first scan after the login.
void TestPopSession::rescanWaitsForAMailboxCommand()
{
    World w(loginScript() + reply("+OK capa\r\nUIDL\r\n.\r\n") + scanScript() + reply("+OK 2 320\r\n")
            + reply("+OK reset\r\n") + reply("+OK capa\r\nUIDL\r\n.\r\n")
            + reply("+OK 2 320\r\n") + reply(UidlAnswer) + reply(ListAnswer) + reply("+OK 2 320\r\n") + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    // Nor does an unknown command with a number reach the server before it.
    QCOMPARE(mail.ask("xdele 1\r\n"), QByteArray("-ERR unknown command\r\n"));
    QCOMPARE(mail.ask("CAPA\r\n", "\r\n.\r\n"), QByteArray("+OK capa\r\nUIDL\r\n.\r\n"));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QCOMPARE(mail.ask("RSET\r\n"), QByteArray("+OK reset\r\n"));
    QCOMPARE(mail.ask("CAPA\r\n", "\r\n.\r\n"), QByteArray("+OK capa\r\nUIDL\r\n.\r\n"));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QCOMPARE(w.account->PopSession->List().MessageCount, 2);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    const Lines toServer = LoginLines + Lines{"CAPA\r\n"} + scanLines() + Lines{"STAT\r\n", "RSET\r\n", "CAPA\r\n"}
                           + scanLines().mid(0, 3) + Lines{"STAT\r\n", "QUIT\r\n"};
    QCOMPARE(w.server.receivedLines(), toServer);
}

void TestPopSession::deletionsAskFirst_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<Lines>("deletes");

    // Message 1 has no address and is marked for deletion by its class;
    // message 2 is marked by hand; message 3 has no address either, but its
    // stamp got no answer.
    QTest::newRow("hold bad mail") << 1 << Lines{"DELE 1\r\n", "DELE 2\r\n"};
    QTest::newRow("bypass") << 4 << Lines{};
    // "Private" deletes every message the mail program did not see, but not
    // one whose stamp got no answer.
    QTest::newRow("private") << 0 << Lines{"DELE 1\r\n", "DELE 2\r\n"};
}

// Whatever is marked, the session deletes nothing under "Bypass", and never a
// message whose stamp could not be checked.
void TestPopSession::deletionsAskFirst()
{
    QFETCH(int, msgHandling);
    QFETCH(Lines, deletes);
    ShortRequests shortRequests;
    kvtest::CentralServerDouble central;
    central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE KVSSILENT*", kvtest::Answer::silence());
    Script script = loginScript() + scanOf({NoAddress, Stranger, NoAddress + "\r\n" + SilentStamp})
                    + reply("+OK 3 600\r\n");
    for (int i = 0; i < deletes.size(); ++i)
        script += reply("+OK deleted\r\n");
    World w(script + reply("+OK bye\r\n") + Script{ScriptedServer::close()}, &central);
    QVERIFY(w.ok());
    w.client->SetMsgHandling(TMsgHandling(msgHandling));
    if (msgHandling == mhDeleteBad) {
        w.client->SetResponseMsgs(rmNoResponse);
    }

    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QVERIFY(mail.ask("STAT\r\n").startsWith("+OK "));
    QPointer<TPopData> session = w.account->PopSession;
    const TDynamicMessageArray &messages = session->List().MessageArray;
    QCOMPARE(messages.size(), 3);
    QCOMPARE(messages.at(0).DeleteMark, msgHandling != 4);
    QVERIFY(messages.at(2).StampUnchecked);
    QVERIFY(!messages.at(2).DeleteMark);
    session->List().MessageArray[1].DeleteMark = true;
    session->List().MessageArray[2].DeleteMark = true;
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    QVERIFY(mail.waitClosed());
    QCOMPARE(w.server.receivedLines().mid(LoginLines.size() + 6), Lines{"STAT\r\n"} + deletes + Lines{"QUIT\r\n"});
}

// A message whose stamp could not be checked is read again by the next scan,
// unless the user decided on it in the preview window: then the decision
// stands, from the held records in memory or from the saved file.
// A silent central server costs the scan one reply time-out, however many
// stamps the mailbox holds: the validation is awaited while everything else
// goes on, and once it got no answer the scan's other stamps take the
// no-answer result without being asked about.
void TestPopSession::silentCentralServerCostsOneTimeOut()
{
    const int replyTimeoutMs = 1500;
    SetRequestTimings(TRequestTimings{1000, replyTimeoutMs, 50});
    auto restore = qScopeGuard([] { SetRequestTimings(std::nullopt); });
    kvtest::CentralServerDouble central;
    central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE *", kvtest::Answer::silence());
    QByteArrayList headers;
    for (int n = 1; n <= 6; ++n)
        headers.append("From: s" + QByteArray::number(n) + "@example.com\r\nSubject: Hi\r\nx-KESTRELVANE: KVS"
                       + QByteArray::number(n) + ":127.0.0.1");
    World w(loginScript() + scanOf(headers) + reply("+OK 6 2100\r\n") + reply("+OK bye\r\n")
                + Script{ScriptedServer::close()},
            &central);
    QVERIFY(w.ok());
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;
    QElapsedTimer clock;
    clock.start();
    mail.socket.write("STAT\r\n");
    QVERIFY(central.waitForRequests(kvtest::CentralServerDouble::Kind::Verify, 1));
    // Another mail program is served meanwhile: before the first one gets
    // its answer.
    MailProgram other(w.popPort);
    QVERIFY(other.waitFor(Greeting, 2 * replyTimeoutMs));
    QVERIFY2(!mail.received.contains("+OK 0 0"), mail.received.constData());
    QVERIFY(mail.waitFor("+OK 0 0\r\n", 4 * replyTimeoutMs));
    // One time-out, not one for each stamp (or even one try each).
    QVERIFY2(clock.elapsed() < 2 * replyTimeoutMs, qPrintable(QString::number(clock.elapsed())));
    // The first stamp's three tries, and nothing for the other five.
    QCOMPARE(central.count(kvtest::CentralServerDouble::Kind::Verify), 3);
    QVERIFY(session);
    for (const rMessage &m : session->List().MessageArray) {
        QVERIFY(m.StampUnchecked);
        QVERIFY(!m.DeleteMark);
    }
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

void TestPopSession::stampsAskedAheadKeepTheirMessages_data()
{
    using kvtest::Answer;
    QTest::addColumn<QList<Answer>>("answers");
    // Per message: accepted (G), refused, or left unchecked.
    QTest::addColumn<QByteArray>("outcomes");
    QTest::addColumn<QByteArray>("stat");

    // The second answer comes last of all; each result stays with its own
    // message, and the view numbers them in server order.
    QTest::newRow("answers out of order") << QList<Answer>{"OK", Answer::reply("OK").after(250), "NO", "OK", "OK", "OK"}
                                          << QByteArray("GG-GGG") << QByteArray("+OK 5 1800\r\n");
    // Once one validation got no answer, the later stamps take the no-answer
    // result, whatever came for those asked ahead.
    QTest::newRow("silent after an answer") << QList<Answer>{"OK", Answer::silence(), "OK", "OK", "OK", "OK"}
                                            << QByteArray("G?????") << QByteArray("+OK 1 100\r\n");
}

// Once the central server has answered in a scan, the next messages' stamps
// are asked about while their TOPs go on, and the classification comes out
// as if each had been asked about in turn.
void TestPopSession::stampsAskedAheadKeepTheirMessages()
{
    QFETCH(QList<kvtest::Answer>, answers);
    QFETCH(QByteArray, outcomes);
    QFETCH(QByteArray, stat);
    SetRequestTimings(TRequestTimings{1000, 900, 50});
    auto restore = qScopeGuard([] { SetRequestTimings(std::nullopt); });
    kvtest::CentralServerDouble central;
    QByteArrayList headers;
    for (int n = 1; n <= answers.size(); ++n) {
        const QByteArray stamp = "KVS" + QByteArray::number(n);
        central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE " + stamp + ":*", answers.at(n - 1));
        headers.append("From: s" + QByteArray::number(n) + "@example.com\r\nSubject: Hi\r\nx-KESTRELVANE: " + stamp
                       + ":127.0.0.1");
    }
    World w(loginScript() + scanOf(headers) + reply(stat) + reply("+OK bye\r\n") + Script{ScriptedServer::close()},
            &central);
    QVERIFY(w.ok());
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(mail.ask("STAT\r\n"), stat);
    // One time-out at most, however many stamps were asked about ahead.
    QVERIFY2(clock.elapsed() < 1800, qPrintable(QString::number(clock.elapsed())));
    const TDynamicMessageArray &messages = w.account->PopSession->List().MessageArray;
    QCOMPARE(messages.size(), outcomes.size());
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const rMessage &m = messages.at(i);
        QCOMPARE(m.Class == 'G', outcomes.at(i) == 'G');
        QCOMPARE(m.StampUnchecked, outcomes.at(i) == '?');
    }
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));

    // The first stamp alone was asked about before the server had answered
    // once; then the others went out before the late answer came.
    using Central = kvtest::CentralServerDouble;
    const QList<Central::Request> asked = central.requests(Central::Kind::Verify);
    QVERIFY(asked.size() >= answers.size());
    // A request is told by its socket's port and its number.
    const auto answeredAt = [&central](const Central::Request &request) {
        for (const Central::LogEntry &entry : central.log())
            if (!entry.incoming && entry.kind == Central::Kind::Verify && entry.peerPort == request.fromPort
                && entry.datagram.startsWith(request.sequence + ' '))
                return entry.atMs;
        return qint64(-1);
    };
    QVERIFY(asked.at(0).text.startsWith("VALIDATE KVS1:"));
    QVERIFY(answeredAt(asked.at(0)) >= 0);
    QVERIFY(asked.at(1).atMs >= answeredAt(asked.at(0)));
    if (QTest::currentDataTag() == QByteArray("answers out of order")) {
        const qint64 late = answeredAt(asked.at(1));
        QVERIFY(late >= 0);
        for (const Central::Request &request : asked.mid(2))
            QVERIFY2(request.atMs < late, request.text.constData());
    }
}

// No answer to the trust query is no "not trusted": the stamped mail is held
// unchecked, nothing of it is kept (trust list, stamp cache, saved record),
// and the next scan with the server back shows it.
void TestPopSession::trustQueryWithoutAnswerLeavesMailUnchecked()
{
    ShortRequests shortRequests;
    kvtest::CentralServerDouble central;
    central.always(kvtest::CentralServerDouble::Kind::Trust, "localhost", kvtest::Answer::silence());
    const QByteArray stamp = "KVS9:localhost";
    World w(loginScript() + scanOf({Stranger + "\r\nx-KESTRELVANE: " + stamp}) + reply("+OK 1 100\r\n")
                + reply("+OK bye\r\n") + Script{ScriptedServer::close()},
            &central);
    QVERIFY(w.ok());
    {
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
        QVERIFY(w.account->PopSession->List().MessageArray.at(0).StampUnchecked);
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
        QVERIFY(mail.waitClosed());
    }
    QVERIFY(!w.client->ServerRequests->TrustCheck->IsListed("localhost"));
    QVERIFY(!w.folder.read(QStringLiteral("Work.vmg")).contains(stamp));
    // The saved record is not one to reuse: the next scan reads the message.
    QVERIFY(!w.folder.read(QStringLiteral("Work.pvw")).contains(",A,"));
    QCOMPARE(central.count(kvtest::CentralServerDouble::Kind::Verify), 0);

    central.clearScripts();
    central.always(kvtest::CentralServerDouble::Kind::Trust, "localhost", "OK");
    // The answers come now: time-outs long enough for a busy machine.
    SetRequestTimings(TRequestTimings{1000, 6000, 50});
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 100\r\n"));
    QCOMPARE(w.account->PopSession->List().MessageArray.at(0).Class, 'G');
    QVERIFY(w.client->ServerRequests->TrustCheck->IsListed("localhost"));
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

void TestPopSession::decisionsOnUncheckedStampsKept()
{
    ShortRequests shortRequests;
    kvtest::CentralServerDouble central;
    central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE KVSSILENT*", kvtest::Answer::silence());
    const QByteArrayList stamped{"From: one@example.com\r\n" + SilentStamp, "From: two@example.com\r\n" + SilentStamp,
                                 "From: three@example.com\r\n" + SilentStamp};
    World w(loginScript() + scanOf(stamped) + reply("+OK 3 600\r\n") + reply("+OK bye\r\n")
                + Script{ScriptedServer::close()},
            &central);
    QVERIFY(w.ok());
    ScriptedServer second(loginScript() + reply("+OK 3 600\r\n") + reply("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n")
                          + reply("+OK 3\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n") + reply(topOf(stamped.at(2)))
                          + reply("+OK 3 600\r\n") + reply("+OK deleted\r\n") + reply("+OK bye\r\n")
                          + Script{ScriptedServer::close()});
    QVERIFY(second.listen());
    {
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
        QVERIFY(mail.waitClosed());
    }
    // The preview window's decisions: download the first, delete the second;
    // the third is left as the scan had it.
    TDynamicMessageArray &held = w.account->HeldMessages;
    QCOMPARE(held.size(), 3);
    QVERIFY(held.at(0).StampUnchecked && held.at(2).StampUnchecked);
    held[0].Class = 'F';
    held[1].DeleteMark = true;
    QVERIFY(SaveClassification(QStringLiteral("Work"), held));
    const QByteArray pvw = w.folder.read(QStringLiteral("Work.pvw"));
    QVERIFY(pvw.contains("\"u1\",\"\",0,100,F,0,0") && pvw.contains("\"u3\",\"\",0,300,,0,0"));
    held.clear();

    w.account->PopListener->Setup.MailServerPort = second.port();
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QTRY_VERIFY(w.account->PopSession);
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 100\r\n"));
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    QVERIFY(mail.waitClosed());
    // Only the third message was read again, and only the second deleted.
    const Lines toServer = LoginLines + Lines{"STAT\r\n", "UIDL\r\n", "LIST\r\n", "TOP 3 30\r\n", "STAT\r\n",
                                              "DELE 2\r\n", "QUIT\r\n"};
    QCOMPARE(second.receivedLines(), toServer);
}

void TestPopSession::accountOrClientGoesWhileWaiting()
{
    World w(loginScript() + Script{ScriptedServer::expect(), ScriptedServer::stall()});
    QVERIFY(w.ok());

    // The accounts restart while a session waits for its own STAT.
    {
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QPointer<TPopData> session = w.client->AccountList.at(0).Account->PopSession;
        mail.socket.write("STAT\r\n");
        QTRY_COMPARE(w.server.receivedLines().size(), 3);
        w.client->CloseAccounts();
        QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
        QVERIFY(mail.waitClosed());
    }
    w.client->StartAccounts();
    w.popPort = workPort(*w.client);
    // The client goes while a session waits.
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.client->AccountList.at(0).Account->PopSession;
    mail.socket.write("STAT\r\n");
    QTRY_COMPARE(w.server.receivedLines().size(), 6);
    w.client.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
}

void TestPopSession::endedWhileALineWaits_data()
{
    QTest::addColumn<QString>("abortReason"); // none: the session just ends
    QTest::addColumn<QByteArray>("toClient");
    QTest::addColumn<Lines>("toServer");

    QTest::newRow("ended") << QString() << QByteArray() << Lines{};
    // One answer for each line: NOOP's and the waiting STAT's.
    QTest::newRow("gave up") << QStringLiteral("Stopped here")
                             << QByteArray("-ERR Stopped here\r\n-ERR Stopped here\r\n") << Lines{"QUIT\r\n"};
}

// A session that ends or gives up while a mail program line waits for the
// answers before it: the line stops there. No answer was late, so neither
// the mail program, the tray, the error log nor the diagnostic log say one
// was, and the line never reaches the server.
void TestPopSession::endedWhileALineWaits()
{
    QFETCH(QString, abortReason);
    QFETCH(QByteArray, toClient);
    QFETCH(Lines, toServer);

    World w(loginScript() + scanScript() + reply("+OK 2 320\r\n")
            + Script{ScriptedServer::expect(), ScriptedServer::stall()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 320\r\n"));
    QPointer<TPopData> session = w.account->PopSession;
    const qsizetype answered = mail.received.size();

    // NOOP goes on and its answer does not come; STAT waits for it.
    mail.socket.write("NOOP\r\nSTAT\r\n");
    const Lines forwarded = LoginLines + scanLines() + Lines{"STAT\r\n", "NOOP\r\n"};
    QTRY_COMPARE(w.server.receivedLines(), forwarded);
    QTest::qWait(50);
    if (abortReason.isEmpty())
        session->EndSession();
    else
        session->AbortSession(abortReason);
    QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);

    QTRY_COMPARE(mail.received.mid(answered), toClient);
    // Once the mail program has left, the relay closes the server's link
    // after whatever it had to send: the server has seen all it will see.
    mail.socket.disconnectFromHost();
    QTRY_COMPARE(w.server.closedCount(), 1);
    QCOMPARE(mail.received.mid(answered), toClient);
    QCOMPARE(w.server.receivedLines(), forwarded + toServer);
    QVERIFY2(!w.client->TrayIcon->CurrentTip().contains(QStringLiteral("in time")),
             qPrintable(w.client->TrayIcon->CurrentTip()));
    QVERIFY(!w.folder.read(QStringLiteral("ErrorLog.txt")).contains("in time"));
    QVERIFY(!w.client->LogText().contains(QStringLiteral("TIME OUT")));
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestPopSession test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_popsession.moc"
