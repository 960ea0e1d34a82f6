// The session's scan of the mailbox: the commands it sends, the message list
// it builds, its answers to servers that fail or break the rules, the held
// records it reuses by UID, and the .pvw and .vmg files it leaves, against
// a scripted server and against Dovecot.
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "FileNames.h"
#include "MailServers.h"
#include "PopSessionWorld.h"
#include "RecordingProxy.h"
#include "RequestTimings.h"
#include "ScanAhead.h"
#include "Sentlist.h"

#include <QFile>
#include <QScopeGuard>
#include <QSet>
#include <QTest>

namespace {

QByteArray top(const QByteArray &from, const QByteArray &subject)
{
    return "+OK\r\nFrom: " + from + "\r\nSubject: " + subject + "\r\n\r\n.\r\n";
}

// The three messages u1, u2 and u3 as the scan reads them, up to LIST.
Script threeListed()
{
    return reply("+OK 3 620\r\n") + reply("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n")
           + reply("+OK 3 messages:\r\n1 120\r\n2 200\r\n3 300\r\n.\r\n");
}

const Lines ScanCommands{"STAT\r\n", "UIDL\r\n", "LIST\r\n"};

// Forty messages u1 ... u40 of 100 octets as the scan reads them, up to
// LIST: enough for the scan to ask whether it may send its TOPs a window at
// a time.
const int ManyCount = 40;
const QByteArray ManyStat = "+OK 40 4000\r\n";
Script manyListed()
{
    QByteArray uidl = "+OK\r\n";
    QByteArray list = "+OK 40 messages:\r\n";
    for (int n = 1; n <= ManyCount; ++n) {
        uidl += QByteArray::number(n) + " u" + QByteArray::number(n) + "\r\n";
        list += QByteArray::number(n) + " 100\r\n";
    }
    return reply(ManyStat) + reply(uidl + ".\r\n") + reply(list + ".\r\n");
}

// A record as "<UID> <size> <subject> <class>".
QByteArray describe(const rMessage &m)
{
    return m.UID + ' ' + QByteArray::number(m.Size) + ' ' + m.Subject + ' ' + QByteArray(1, m.Class);
}

Lines describeAll(const TDynamicMessageArray &messages)
{
    Lines result;
    for (const rMessage &m : messages)
        result.append(describe(m));
    return result;
}

// "Response Messages" set without the question its click asks.
void setResponseMessages(kvtest::WindowlessClient *client, TResponseMessages item)
{
    client->SetResponseMsgs(item);
}

// The lines of a POP answer that poplib read, without the status line and
// the final ".".
Lines listing(const QByteArray &answer)
{
    Lines lines = answer.split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    return lines.mid(1, lines.size() - 3);
}

} // namespace

class TestMailboxScan : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void listLine_data();
    void listLine();
    void scan_data();
    void scan();
    void heldRecordsReused_data();
    void heldRecordsReused();
    void reusedUidOfAnotherSize_data();
    void reusedUidOfAnotherSize();
    void topFaults_data();
    void topFaults();
    void windowedScan_data();
    void windowedScan();
    void windowedScanFaults_data();
    void windowedScanFaults();
    void dovecotScanReuseAndRescan();
    void sharedUidsReadEverySession_data();
    void sharedUidsReadEverySession();
    void longHeadersKeptShort_data();
    void longHeadersKeptShort();
    void ledgerReadOnceForAllSessions();
    void sessionEndsWithItsMailProgram();
};

void TestMailboxScan::initTestCase()
{
    SetSessionTimesForTests(testTimes());
}

void TestMailboxScan::listLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("kept");
    QTest::addColumn<qint64>("size");
    QTest::newRow("message line") << QByteArray("1 120") << true << qint64(120);
    QTest::newRow("size beyond 32 bits") << QByteArray("7 5000000000") << true << qint64(5000000000);
    QTest::newRow("size not a number") << QByteArray("1 12x") << false << qint64(0);
    QTest::newRow("number not a number") << QByteArray("x 12") << false << qint64(12);
    QTest::newRow("no size") << QByteArray("1") << false << qint64(0);
    QTest::newRow("status line") << QByteArray("+OK 2 messages:") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
}

void TestMailboxScan::listLine()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, kept);
    QFETCH(qint64, size);
    QCOMPARE(IsListLine(line), kept);
    QCOMPARE(ListLineSize(line), size);
}

void TestMailboxScan::scan_data()
{
    QTest::addColumn<int>("responses");
    QTest::addColumn<Script>("script");
    QTest::addColumn<Lines>("toServer");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("errorLog");
    QTest::addColumn<Lines>("uidList");
    QTest::addColumn<Lines>("records");

    // Each script ends with the answer to the mail program's own STAT, which
    // goes on after a scan that read the mailbox. A scan that could not read
    // it answers the STAT "-ERR" with the reason, ends the server session
    // with its own QUIT and deletes nothing.
    const Script stat = reply("+OK 3 620\r\n");
    const Script tops = reply(top("a@x", "one")) + reply(top("b@x", "two")) + reply(top("c@x", "three"));
    const Lines allTops{"TOP 1 0\r\n", "TOP 2 0\r\n", "TOP 3 0\r\n"};
    const Lines records{"u1 120 one B", "u2 200 two B", "u3 300 three B"};
    const Lines uids{"u1", "u2", "u3"};
    const Script uidl = reply("+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n");
    const Lines mailStat{"STAT\r\n"};
    const Lines quit{"QUIT\r\n"};

    QTest::newRow("three messages") << 0 << threeListed() + tops + stat << ScanCommands + allTops + mailStat
                                    << QByteArray("+OK 3 620\r\n") << QString() << uids << records;
    // With challenges and whitelist the scan reads 30 body lines of each.
    QTest::newRow("three messages, challenge/response")
        << 2 << threeListed() + tops + stat
        << ScanCommands + Lines{"TOP 1 30\r\n", "TOP 2 30\r\n", "TOP 3 30\r\n"} + mailStat
        << QByteArray("+OK 3 620\r\n") << QString() << uids << records;
    QTest::newRow("empty mailbox: nothing listed or read")
        << 0 << reply("+OK 0 0\r\n") + reply("+OK 0 0\r\n") << Lines{"STAT\r\n", "STAT\r\n"}
        << QByteArray("+OK 0 0\r\n") << QString() << Lines{} << Lines{};
    QTest::newRow("STAT answered -ERR") << 0 << reply("-ERR busy\r\n") + stat << Lines{"STAT\r\n"} + quit
                                        << QByteArray("-ERR Work POP ERROR in STAT: -ERR busy\r\n")
                                        << "POP session \"Work\": Work POP ERROR in STAT: -ERR busy" << Lines{} << Lines{};
    QTest::newRow("STAT without a count") << 0 << reply("+OK many\r\n") + stat << Lines{"STAT\r\n"} + quit
                                          << QByteArray("-ERR Work POP ERROR in STAT: +OK many\r\n")
                                          << "Work POP ERROR in STAT: +OK many" << Lines{} << Lines{};
    QTest::newRow("UIDL answered -ERR")
        << 0 << reply("+OK 3 620\r\n") + reply("-ERR no UIDL here\r\n") + stat
        << Lines{"STAT\r\n", "UIDL\r\n"} + quit << QByteArray("-ERR Work POP ERROR in UIDL: -ERR no UIDL here\r\n")
        << "Work POP ERROR in UIDL: -ERR no UIDL here" << Lines{} << Lines{};
    // The rest of a broken listing, arriving later, never reaches the mail
    // program as the answer to its STAT.
    QTest::newRow("UIDL list with a gap")
        << 0
        << reply("+OK 3 620\r\n")
               + Script{ScriptedServer::expect(), ScriptedServer::send("+OK\r\n1 abc\r\n3 def\r\n"),
                        ScriptedServer::pause(100), ScriptedServer::send("4 ghi\r\n.\r\n")}
               + stat
        << Lines{"STAT\r\n", "UIDL\r\n"} + quit << QByteArray("-ERR UIDL List Error\r\n")
        << "POP session \"Work\": UIDL List Error" << Lines{"abc"} << Lines{};
    QTest::newRow("UIDL with a duplicated line")
        << 0 << reply("+OK 3 620\r\n") + reply("+OK\r\n1 u1\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n") + stat
        << Lines{"STAT\r\n", "UIDL\r\n"} + quit << QByteArray("-ERR UIDL List Error\r\n") << "UIDL List Error"
        << Lines{"u1"} << Lines{};
    QTest::newRow("UID list shorter than the mailbox")
        << 0 << reply("+OK 3 620\r\n") + reply("+OK\r\n1 u1\r\n.\r\n") + stat
        << Lines{"STAT\r\n", "UIDL\r\n"} + quit << QByteArray("-ERR UIDL List Error: 1 UIDs for 3 messages\r\n")
        << "UIDL List Error: 1 UIDs for 3 messages" << Lines{"u1"} << Lines{};
    QTest::newRow("LIST line not a number")
        << 0
        << reply("+OK 3 620\r\n") + uidl
               + Script{ScriptedServer::expect(), ScriptedServer::send("+OK 3 messages:\r\n1 120\r\n2 12x\r\n"),
                        ScriptedServer::pause(100), ScriptedServer::send("3 300\r\n.\r\n")}
               + stat
        << ScanCommands + quit << QByteArray("-ERR Work: Error in LIST cmd. 2 12x\r\n")
        << "Work: Error in LIST cmd. 2 12x" << uids << Lines{};
    QTest::newRow("LIST with a duplicated line")
        << 0 << reply("+OK 3 620\r\n") + uidl + reply("+OK\r\n1 120\r\n2 200\r\n2 200\r\n3 300\r\n.\r\n") + stat
        << ScanCommands + quit << QByteArray("-ERR Work: Error in LIST cmd. 2 200\r\n")
        << "Work: Error in LIST cmd. 2 200" << uids << Lines{};
    QTest::newRow("LIST with a gap")
        << 0 << reply("+OK 3 620\r\n") + uidl + reply("+OK\r\n1 120\r\n3 300\r\n.\r\n") + stat
        << ScanCommands + quit << QByteArray("-ERR Work: Error in LIST cmd. 3 300\r\n")
        << "Work: Error in LIST cmd. 3 300" << uids << Lines{};
    QTest::newRow("LIST shorter than STAT")
        << 0 << reply("+OK 3 620\r\n") + uidl + reply("+OK\r\n1 120\r\n2 200\r\n.\r\n") + stat
        << ScanCommands + quit << QByteArray("-ERR Work: Error in LIST cmd. 2 lines for 3 messages\r\n")
        << "Work: Error in LIST cmd. 2 lines for 3 messages" << uids << Lines{};
    QTest::newRow("LIST answered -ERR")
        << 0 << reply("+OK 3 620\r\n") + uidl + reply("-ERR no\r\n") + stat << ScanCommands + quit
        << QByteArray("-ERR Work: Error in LIST cmd. -ERR no\r\n") << "Work: Error in LIST cmd. -ERR no" << uids
        << Lines{};
    // The messages read so far keep their records; the rest have none.
    QTest::newRow("TOP answered -ERR halfway")
        << 0 << threeListed() + reply(top("a@x", "one")) + reply("-ERR gone\r\n") + stat
        << ScanCommands + Lines{"TOP 1 0\r\n", "TOP 2 0\r\n"} + mailStat << QByteArray("+OK 3 620\r\n") << QString()
        << uids << Lines{"u1 120 one B"};
}

void TestMailboxScan::scan()
{
    QFETCH(int, responses);
    QFETCH(Script, script);
    QFETCH(Lines, toServer);
    QFETCH(QByteArray, answer);
    QFETCH(QString, errorLog);
    QFETCH(Lines, uidList);
    QFETCH(Lines, records);

    World w(loginScript() + script + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    // "Display All": unknown senders are bad mail, and STAT passes as the
    // server gave it.
    w.client->SetMsgHandling(mhShowAll);
    setResponseMessages(w.client.get(), TResponseMessages(responses));
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;

    QCOMPARE(mail.ask("STAT\r\n"), answer);
    QTRY_COMPARE(w.server.receivedLines(), LoginLines + toServer);
    const QByteArray log = w.folder.read(QStringLiteral("ErrorLog.txt"));
    // The line of the account's ports, written at its start, is no error.
    QByteArrayList errors = log.split('\n');
    errors.removeIf([](const QByteArray &line) { return line.contains("Account 'Work': POP3 on"); });
    if (errorLog.isEmpty())
        QVERIFY2(!errors.join('\n').contains("Work"), log.constData());
    else
        QVERIFY2(log.contains(errorLog.toUtf8()), log.constData());

    if (answer.startsWith("-ERR")) {
        // The failed scan is told in the tray too, and the session is over.
        QVERIFY2(w.client->TrayIcon->CurrentTip().startsWith(QStringLiteral("Work- Error in Local CMDS:")),
                 qPrintable(w.client->TrayIcon->CurrentTip()));
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK\r\n"));
        QVERIFY(mail.waitClosed());
        return;
    }
    // The session goes on.
    QVERIFY(session && !session->Aborted());
    QCOMPARE(PopStateName(session->State()), "TRANSACTION");
    const TMessageList &list = session->List();
    QCOMPARE(list.UidList, uidList);
    QCOMPARE(describeAll(list.MessageArray), records);
    QCOMPARE(list.MessageCount, qint32(records.size()));
    QCOMPARE(list.HiddenCount, qint32(records.size()) - list.VisibleCount);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

void TestMailboxScan::heldRecordsReused_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<Lines>("tops");
    QTest::addColumn<QByteArray>("pvwAfter");
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<char>("u2Class");

    // u1 was classified before; u2's record is used up ('X'), so it is read
    // again; u3 is new. The mail program sees u1 alone.
    const QByteArray heldAfter = "\"ann@x\",\"u1\",\"Seen \x1fquoted\x1f, once\",1,120,G,0,-1\r\n"
                                 "\"bob@x\",\"u2\",\"two\",0,200,A,0,0\r\n"
                                 "\"cy@x\",\"u3\",\"three\",0,300,A,0,0\r\n";
    QTest::newRow("held on the server: reused by UID")
        << 1 << Lines{"TOP 2 0\r\n", "TOP 3 0\r\n"} << heldAfter << QByteArray("+OK 1 120\r\n") << 'X';
    // A pending record whose ledger line has gone is used up as well.
    QTest::newRow("held on the server: pending without a ledger line")
        << 1 << Lines{"TOP 2 0\r\n", "TOP 3 0\r\n"} << heldAfter << QByteArray("+OK 1 120\r\n") << 'P';
    // Nothing is held, so nothing is saved and the file goes; the mail
    // program sees the mail that was not accepted, all of it here.
    QTest::newRow("not held: everything read") << 2 << Lines{"TOP 1 0\r\n", "TOP 2 0\r\n", "TOP 3 0\r\n"}
                                               << QByteArray() << QByteArray("+OK 3 620\r\n") << 'X';
}

void TestMailboxScan::heldRecordsReused()
{
    QFETCH(int, msgHandling);
    QFETCH(Lines, tops);
    QFETCH(QByteArray, pvwAfter);
    QFETCH(QByteArray, stat);
    QFETCH(char, u2Class);

    Script script = loginScript() + threeListed();
    if (tops.size() == 3)
        script += reply(top("ann@x", "one"));
    script += reply(top("bob@x", "two")) + reply(top("cy@x", "three")) + reply("+OK 3 620\r\n")
              + reply("+OK bye\r\n") + Script{ScriptedServer::close()};
    World w(script);
    QVERIFY(w.ok());
    w.client->SetMsgHandling(TMsgHandling(msgHandling));
    setResponseMessages(w.client.get(), rmNoResponse);
    const QString pvw = QStringLiteral("Work.pvw");
    QVERIFY(w.folder.write(pvw, "\"ann@x\",\"u1\",\"Seen \x1fquoted\x1f, once\",4,120,G,0,-1\r\n"
                                "\"bob@x\",\"u2\",\"used\",0,200," + QByteArray(1, u2Class) + ",0,0\r\n"
                                "not a record\r\n"));

    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), stat);
    QCOMPARE(w.server.receivedLines(), LoginLines + ScanCommands + tops + Lines{"STAT\r\n"});
    const TMessageList &list = w.account->PopSession->List();
    QCOMPARE(list.MessageCount, 3);
    QCOMPARE(w.folder.read(pvw), pvwAfter);
    QCOMPARE(QFile::exists(w.folder.file(pvw)), !pvwAfter.isEmpty());
    if (msgHandling == 1) {
        // The saved record came whole, renumbered among the accepted ones.
        QCOMPARE(list.MessageArray.at(0).Sender, QByteArray("ann@x"));
        QCOMPARE(list.MessageArray.at(0).ClientNumber, 1);
        QCOMPARE(list.VisibleCount, 1);
        QCOMPARE(list.VisibleSize, 120);
        QCOMPARE(w.account->HeldMessages, list.MessageArray);
        // A line that does not read is skipped and logged; the rest loads.
        QVERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains("Work.pvw: skipped line 3"));
    } else {
        QVERIFY(w.account->HeldMessages.isEmpty());
    }
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

void TestMailboxScan::reusedUidOfAnotherSize_data()
{
    QTest::addColumn<Script>("scan");
    QTest::addColumn<Lines>("tops");
    QTest::addColumn<QByteArray>("stat");
    QTest::addColumn<Lines>("records");

    const QByteArray stranger = top("stranger@y", "offer");
    // The mailbox holds only the saved UID, so the whole saved array would fit.
    QTest::newRow("alone, another size: read afresh")
        << reply("+OK 1 999\r\n") + reply("+OK\r\n1 u1\r\n.\r\n") + reply("+OK 1 messages\r\n1 999\r\n.\r\n")
               + reply(stranger)
        << Lines{"TOP 1 0\r\n"} << QByteArray("+OK 0 0\r\n") << Lines{"u1 999 offer A"};
    QTest::newRow("among new mail, another size: read afresh")
        << reply("+OK 2 1199\r\n") + reply("+OK\r\n1 u1\r\n2 u2\r\n.\r\n")
               + reply("+OK 2 messages\r\n1 999\r\n2 200\r\n.\r\n") + reply(stranger) + reply(top("bob@y", "two"))
        << Lines{"TOP 1 0\r\n", "TOP 2 0\r\n"} << QByteArray("+OK 0 0\r\n")
        << Lines{"u1 999 offer A", "u2 200 two A"};
    QTest::newRow("the same size: reused")
        << reply("+OK 1 120\r\n") + reply("+OK\r\n1 u1\r\n.\r\n") + reply("+OK 1 messages\r\n1 120\r\n.\r\n")
        << Lines{} << QByteArray("+OK 1 120\r\n") << Lines{"u1 120 one W"};
}

// A server that gives an old UID to another message: the saved record keeps
// the size of the message it was made for, and a message of another size is
// not that one, whatever its UID.
void TestMailboxScan::reusedUidOfAnotherSize()
{
    QFETCH(Script, scan);
    QFETCH(Lines, tops);
    QFETCH(QByteArray, stat);
    QFETCH(Lines, records);

    // The server's own count is rewritten to what the mail program may see.
    World w(loginScript() + scan + reply("+OK 1 999\r\n") + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    w.client->SetMsgHandling(mhHoldBad);
    setResponseMessages(w.client.get(), rmNoResponse);
    QVERIFY(w.folder.write(QStringLiteral("Work.pvw"), "\"ann@x\",\"u1\",\"one\",1,120,W,0,0\r\n"));

    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), stat);
    QCOMPARE(w.server.receivedLines(), LoginLines + ScanCommands + tops + Lines{"STAT\r\n"});
    QCOMPARE(describeAll(w.account->PopSession->List().MessageArray), records);
    QCOMPARE(describeAll(w.account->HeldMessages), records);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
}

void TestMailboxScan::sharedUidsReadEverySession_data()
{
    QTest::addColumn<bool>("knownFirst");
    QTest::newRow("whitelisted message first") << true;
    QTest::newRow("held message first") << false;
}

// A server that lists two messages under one UID: no saved record can tell
// them apart, so both are read with TOP in every session, and neither takes
// the other's class. The held one stays hidden, the whitelisted one is shown,
// and the saved file holds each message once.
void TestMailboxScan::sharedUidsReadEverySession()
{
    QFETCH(bool, knownFirst);
    const QByteArray known = top("ann@x", "known");
    const QByteArray held = top("bob@x", "held");
    const QByteArray first = knownFirst ? known : held;
    const QByteArray second = knownFirst ? held : known;
    // The whitelisted message's LIST line, the only one the mail program sees.
    const QByteArray listed = knownFirst ? "1 120" : "2 200";
    const Script scan = reply("+OK 3 620\r\n") + reply("+OK\r\n1 dup\r\n2 dup\r\n3 u3\r\n.\r\n")
                        + reply("+OK 3 messages:\r\n1 120\r\n2 200\r\n3 300\r\n.\r\n");
    const QByteArray shown = knownFirst ? "+OK 1 120\r\n" : "+OK 1 200\r\n";
    const Script end = reply("+OK 3 620\r\n") + reply("+OK 3 messages\r\n1 120\r\n2 200\r\n3 300\r\n.\r\n")
                       + reply("+OK bye\r\n") + Script{ScriptedServer::close()};
    World w(loginScript() + scan + reply(first) + reply(second) + reply(top("cy@x", "three")) + end);
    QVERIFY(w.ok());
    w.client->SetMsgHandling(mhHoldBad);
    setResponseMessages(w.client.get(), rmNoResponse);
    w.client->AddToWhitelist("ann@x");
    // The second session reads the two messages that share a UID again and
    // reuses the third's record.
    ScriptedServer next(loginScript() + scan + reply(first) + reply(second) + end);
    QVERIFY(next.listen());
    const QString pvw = QStringLiteral("Work.pvw");
    for (ScriptedServer *server : {&w.server, &next}) {
        w.account->PopListener->Setup.MailServerPort = server->port();
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QTRY_VERIFY(w.account->PopSession);
        QCOMPARE(mail.ask("STAT\r\n"), shown);
        const QByteArray listing = mail.ask("LIST\r\n", "\r\n.\r\n");
        QCOMPARE(listing, "+OK 1 messages\r\n1 " + listed.mid(2) + "\r\n.\r\n");
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
        QVERIFY(mail.waitClosed());
        const Lines tops = server == &w.server ? Lines{"TOP 1 0\r\n", "TOP 2 0\r\n", "TOP 3 0\r\n"}
                                               : Lines{"TOP 1 0\r\n", "TOP 2 0\r\n"};
        const Lines expected = LoginLines + ScanCommands + tops + Lines{"STAT\r\n", "LIST\r\n", "QUIT\r\n"};
        QCOMPARE(server->receivedLines(), expected);
        const Lines saved = w.folder.read(pvw).split('\n');
        QCOMPARE(saved.size(), 4);
        QCOMPARE(QSet<QByteArray>(saved.begin(), saved.end()).size(), 4);
        const auto lineOf = [&saved](const QByteArray &start) {
            Lines found;
            for (const QByteArray &line : saved)
                if (line.startsWith(start))
                    found.append(line);
            return found;
        };
        QCOMPARE(lineOf("\"ann@x\",\"dup\"").size(), 1);
        QVERIFY(lineOf("\"ann@x\"").value(0).contains(",W,"));
        QCOMPARE(lineOf("\"bob@x\",\"dup\"").size(), 1);
        QVERIFY(lineOf("\"bob@x\"").value(0).contains(knownFirst ? ",0,200,A," : ",0,120,A,"));
    }
}

void TestMailboxScan::longHeadersKeptShort_data()
{
    QTest::addColumn<QByteArray>("from");
    QTest::addColumn<QByteArray>("subject");
    QTest::addColumn<QByteArray>("sender");
    QTest::addColumn<QByteArray>("kept");
    QTest::addColumn<bool>("shown");

    const QByteArray words = QByteArray("word ").repeated(900 * 1024 / 5);
    const QByteArray oneWord(900 * 1024, 'y');
    const QByteArray longest = QByteArray(MaxAddressBytes - 12, 'a') + "@example.org";
    const QByteArray ann = "ann@x";
    QTest::newRow("subject of 900 KiB: cut after its last whole word")
        << ann << words << ann << words.left(words.lastIndexOf(' ', MaxSubjectBytes - 1)) << false;
    QTest::newRow("subject of one word: cut at the bound")
        << ann << oneWord << ann << oneWord.left(MaxSubjectBytes) << false;
    QTest::newRow("whitelisted address as long as SMTP takes")
        << "<" + longest + ">" << QByteArray("hi") << longest << QByteArray("hi") << true;
    // Longer, it is no address: the whitelist never matches it, no challenge
    // goes to it, and the message is held like any without an address.
    QTest::newRow("address one octet longer")
        << "<a" + longest + ">" << QByteArray("hi") << QByteArray("NOADDRESS") << QByteArray("hi") << false;
    QTest::newRow("address of 900 KiB") << "Big <" + QByteArray(900 * 1024, 'a') + "@example.org>" << QByteArray("hi")
                                        << QByteArray("NOADDRESS") << QByteArray("hi") << false;
}

// A server may send From and Subject lines of a megabyte: what the held
// record, the .pvw file, the challenge list and the diagnostic log keep of
// them is small.
void TestMailboxScan::longHeadersKeptShort()
{
    QFETCH(QByteArray, from);
    QFETCH(QByteArray, subject);
    QFETCH(QByteArray, sender);
    QFETCH(QByteArray, kept);
    QFETCH(bool, shown);

    World w(loginScript() + reply("+OK 1 120\r\n") + reply("+OK\r\n1 u1\r\n.\r\n")
            + reply("+OK 1 messages\r\n1 120\r\n.\r\n") + reply(top(from, subject))
            + Script{ScriptedServer::serve([](const QByteArray &line) {
                  return line.startsWith("STAT") ? QByteArray("+OK 1 120\r\n") : QByteArray("+OK\r\n");
              })});
    QVERIFY(w.ok());
    w.client->SetMsgHandling(mhHoldBad);
    setResponseMessages(w.client.get(), rmChallenge);
    w.client->AddToWhitelist("@@example.org");
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), shown ? QByteArray("+OK 1 120\r\n") : QByteArray("+OK 0 0\r\n"));
    QCOMPARE(w.account->HeldMessages.size(), 1);
    const rMessage &record = w.account->HeldMessages.at(0);
    QCOMPARE(record.Sender, sender);
    QCOMPARE(record.Subject, kept);
    if (!shown) {
        // A message without an address is marked for deletion, so its entry
        // is dropped before the mailer runs.
        QCOMPARE(record.DeleteMark, sender == "NOADDRESS");
        QCOMPARE(w.account->PopSession->Challenges().lines(), QByteArrayList{'<' + sender + '>' + kept});
        QVERIFY(w.folder.read(QStringLiteral("Work.pvw")).size() < 1024);
    }
    const QStringList log = w.client->LogText().split(QLatin1Char('\n'));
    for (const QString &line : log)
        QVERIFY2(line.size() < 1100, qPrintable(line.left(100)));
    QCOMPARE(!log.filter(QStringLiteral("[cut: ")).isEmpty(), from.size() > 1000 || subject.size() > 1000);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK\r\n"));
}

void TestMailboxScan::topFaults_data()
{
    QTest::addColumn<Script>("afterTop");
    QTest::addColumn<Lines>("toServerAfter");
    QTest::addColumn<QString>("notice");

    QTest::newRow("TOP not answered in time")
        << Script{ScriptedServer::stall()} << Lines{"QUIT\r\n"}
        << "ISP Mail Server Timeout in Verify List.\r\nSome or all stamps cannot be validated\r\n"
           "Suggest you try again later.";
    QTest::newRow("server gone during a TOP")
        << Script{ScriptedServer::send("+OK\r\nFrom: a@x\r\n"), ScriptedServer::close()} << Lines{}
        << "Work- Process Verify Exception:\r\nMail server connection lost.";
}

// The scan gives up, tells the user and ends the session; the mail program
// gets an error answer to its STAT instead of waiting.
static void expectScanGivesUp(World &w, const QString &notice)
{
    QVERIFY(w.ok());
    setResponseMessages(w.client.get(), rmNoResponse);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;
    mail.socket.write("STAT\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(!session, 8000);
    QVERIFY(mail.waitFor("-ERR "));
    QCOMPARE(w.client->TrayIcon->CurrentTip(), notice.left(w.client->TrayIcon->CurrentTip().size()));
    QVERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains("POP session \"Work\""));
}

void TestMailboxScan::topFaults()
{
    QFETCH(Script, afterTop);
    QFETCH(Lines, toServerAfter);
    QFETCH(QString, notice);

    World w(loginScript() + threeListed() + Script{ScriptedServer::expect()} + afterTop);
    expectScanGivesUp(w, notice);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(w.server.receivedLines(), LoginLines + ScanCommands + Lines{"TOP 1 0\r\n"} + toServerAfter);
}

void TestMailboxScan::windowedScan_data()
{
    QTest::addColumn<QByteArray>("capa");
    // The server answers nothing until it holds this many TOPs.
    QTest::addColumn<int>("holdFirst");
    // The TOP answered "-ERR"; 0 for none.
    QTest::addColumn<int>("failAt");
    // Each message carries a stamp; the central server refuses every third
    // and answers the second one last of all.
    QTest::addColumn<bool>("stamped");

    const QByteArray pipelining = "+OK\r\nTOP\r\nUIDL\r\npipelining\r\n.\r\n";
    QTest::newRow("PIPELINING: a window of TOPs") << pipelining << 8 << 0 << false;
    // The answers after the error are read and dropped: none of them
    // reaches the mail program as the answer to its STAT.
    QTest::newRow("PIPELINING: an error answer with later TOPs under way") << pipelining << 8 << 20 << false;
    // Each validation's outcome stays with its own message.
    QTest::newRow("PIPELINING: stamps validated while the window goes on") << pipelining << 8 << 0 << true;
    QTest::newRow("CAPA without PIPELINING: one TOP at a time")
        << QByteArray("+OK\r\nTOP\r\nUIDL\r\n.\r\n") << 0 << 0 << false;
    QTest::newRow("no CAPA: one TOP at a time, an error answer") << QByteArray("-ERR unknown command\r\n") << 0 << 20
                                                                 << false;
}

// A big scan asks the server once whether it takes commands a window at a
// time; the classification comes out the same either way, in server order.
void TestMailboxScan::windowedScan()
{
    QFETCH(QByteArray, capa);
    QFETCH(int, holdFirst);
    QFETCH(int, failAt);
    QFETCH(bool, stamped);
    const bool windowed = capa.toUpper().contains("\nPIPELINING\r");

    const int count = ManyCount;
    const auto refused = [stamped](int n) { return stamped && n % 3 == 0; };
    SetRequestTimings(TRequestTimings{1000, 900, 50});
    auto restore = qScopeGuard([] { SetRequestTimings(std::nullopt); });
    kvtest::CentralServerDouble central;
    for (int n = 1; n <= count && stamped; ++n) {
        kvtest::Answer verdict = kvtest::Answer::reply(refused(n) ? "NO" : "OK");
        if (n == 2)
            verdict.after(250);
        central.always(kvtest::CentralServerDouble::Kind::Verify, "VALIDATE KVS" + QByteArray::number(n) + ":*",
                       verdict);
    }
    const auto answer = [&](const QByteArray &line) -> QByteArray {
        const QByteArray command = line.trimmed();
        if (command == "STAT")
            return ManyStat;
        if (command == "QUIT")
            return "+OK bye\r\n";
        if (command.startsWith("TOP ")) {
            const QByteArray n = command.split(' ').value(1);
            if (n.toInt() == failAt)
                return "-ERR no such message\r\n";
            if (stamped)
                return "+OK\r\nFrom: s" + n + "@x\r\nSubject: m" + n + "\r\nx-KESTRELVANE: KVS" + n
                       + ":127.0.0.1\r\n\r\n.\r\n";
            return top("s" + n + "@x", "m" + n);
        }
        return "-ERR unknown command\r\n";
    };
    World w(loginScript() + manyListed() + reply(capa) + Script{ScriptedServer::serve(answer, holdFirst)},
            stamped ? &central : nullptr);
    QVERIFY(w.ok());
    w.client->SetMsgHandling(mhShowAll);
    setResponseMessages(w.client.get(), rmNoResponse);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QPointer<TPopData> session = w.account->PopSession;

    QCOMPARE(mail.ask("STAT\r\n"), ManyStat);
    QVERIFY(session && !session->Aborted());
    QCOMPARE(PopStateName(session->State()), "TRANSACTION");
    // The messages before an error answer keep their records; the rest have
    // none.
    const int read = failAt ? failAt - 1 : count;
    Lines records;
    for (int n = 1; n <= read; ++n) {
        const char good = stamped && !refused(n) ? 'G' : 'B';
        records.append("u" + QByteArray::number(n) + " 100 m" + QByteArray::number(n) + ' ' + good);
    }
    Lines classified = describeAll(session->List().MessageArray);
    // Only accepted or not counts here.
    for (QByteArray &record : classified)
        if (!record.endsWith(" G"))
            record.back() = 'B';
    QCOMPARE(classified, records);
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));

    // The TOPs went out in server order and stopped at the error; the mail
    // program's STAT came after the last answer.
    const Lines received = w.server.receivedLines();
    const Lines head = LoginLines + ScanCommands + Lines{"CAPA\r\n"};
    QCOMPARE(received.mid(0, head.size()), head);
    QCOMPARE(received.mid(received.size() - 2), (Lines{"STAT\r\n", "QUIT\r\n"}));
    const Lines tops = received.mid(head.size(), received.size() - head.size() - 2);
    const int lastNeeded = failAt ? failAt : count;
    QVERIFY2(tops.size() >= lastNeeded && tops.size() <= count, qPrintable(QString::number(tops.size())));
    for (qsizetype i = 0; i < tops.size(); ++i)
        QCOMPARE(tops.at(i), "TOP " + QByteArray::number(i + 1) + " 0\r\n");
    if (windowed) {
        // A window holds at most the scan's held messages.
        QVERIFY2(tops.size() < lastNeeded + HeldMessageLimit, qPrintable(QString::number(tops.size())));
    } else {
        QCOMPARE(tops.size(), lastNeeded);
        QCOMPARE(w.server.mostLinesAtOnce(), 1);
    }
}

void TestMailboxScan::windowedScanFaults_data()
{
    QTest::addColumn<QByteArray>("atTen");
    QTest::addColumn<QString>("notice");
    QTest::addColumn<bool>("quitSent");

    QTest::newRow("TOPs under way not answered in time")
        << QByteArray() << "ISP Mail Server Timeout in Verify List.\r\nSome or all stamps cannot be validated\r\n"
                           "Suggest you try again later."
        << true;
    QTest::newRow("server gone with TOPs under way") << ScriptedServer::hangUp()
                                                     << "Work- Process Verify Exception:\r\nMail server connection lost."
                                                     << false;
}

// A window of TOPs fails as one TOP does: the scan gives up, tells the user
// and ends the session, and the mail program gets an error answer.
void TestMailboxScan::windowedScanFaults()
{
    QFETCH(QByteArray, atTen);
    QFETCH(QString, notice);
    QFETCH(bool, quitSent);

    // From TOP 10 on the server says nothing more, or hangs up.
    bool stopped = false;
    const auto answer = [&](const QByteArray &line) -> QByteArray {
        const int n = line.startsWith("TOP ") ? line.split(' ').value(1).toInt() : 0;
        stopped = stopped || n >= 10;
        if (stopped)
            return atTen;
        return n > 0 ? top("s@x", "m") : QByteArray("+OK\r\n");
    };
    World w(loginScript() + manyListed() + reply("+OK\r\nPIPELINING\r\n.\r\n") + Script{ScriptedServer::serve(answer)});
    expectScanGivesUp(w, notice);
    if (QTest::currentTestFailed())
        return;
    const Lines received = w.server.receivedLines();
    QVERIFY(received.contains("TOP 10 0\r\n"));
    QCOMPARE(received.last() == "QUIT\r\n", quitSent);
}

void TestMailboxScan::dovecotScanReuseAndRescan()
{
    const int count = 300;
    const auto message = [](int i) {
        QByteArray text = "From: sender" + QByteArray::number(i) + "@example.org\r\nSubject: Note \""
                          + QByteArray::number(i) + "\", part " + QByteArray::number(i) + "\r\n";
        if (i % 60 == 0)
            text += "x-KESTRELVANE: K" + QByteArray::number(i % 300) + "STAMP:host.example\r\n";
        return text + "\r\nBody of " + QByteArray::number(i) + "\r\n";
    };
    QList<QByteArray> messages;
    for (int i = 0; i < count; ++i)
        messages.append(message(i));
    kvtest::DovecotServer dovecot;
    QString error;
    QVERIFY2(dovecot.start({{QStringLiteral("dan"), QStringLiteral("dan pw"), messages}}, &error), qPrintable(error));
    kvtest::RecordingProxy proxy(dovecot.port());
    QVERIFY(proxy.listen());

    kvtest::TestFolder folder;
    // Stamps confirmed in earlier connections, in another letter case and
    // out of order; two of them belong to no message any more.
    QVERIFY(folder.write(QStringLiteral("Work.vmg"), "zz-stale:host.example\r\nK60STAMP:HOST.EXAMPLE\r\nk0stamp:host."
                                                     "example\r\nK120STAMP:host.example\r\nA-stale:host.example\r\n"));
    // The central server does not confirm the stamps' host.
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    quint16 popPort = 0;
    auto client = startWork(proxy.port(), &popPort);
    QVERIFY(client);
    QVERIFY(client->PreviewAvailable());
    setResponseMessages(client.get(), rmNoResponse);
    TAccount *account = client->AccountList.at(0).Account;

    // The stamps of the cache are good mail, accepted in server order; every
    // other message is a stranger's, held (the stamps that are not cached
    // name a host that is not trusted).
    const auto cachedStamp = [](int i) { return i % 60 == 0 && i % 300 <= 120; };
    // One line of the .pvw file for each message, read directly from Dovecot;
    // held mail of the senders recorded by an earlier session is pending.
    const auto expectedPvw = [&](int messageCount, int recorded = 0) {
        const QList<QByteArray> answers = kvtest::poplibSession(
            dovecot.port(), {QStringLiteral("USER dan"), QStringLiteral("PASS dan pw"), QStringLiteral("UIDL"),
                             QStringLiteral("LIST"), QStringLiteral("QUIT")});
        const Lines uidl = listing(answers.value(3));
        const Lines list = listing(answers.value(4));
        QByteArray text;
        int accepted = 0;
        for (int i = 0; i < messageCount && i < uidl.size() && i < list.size(); ++i) {
            const QByteArray n = QByteArray::number(i);
            const bool good = cachedStamp(i);
            text += "\"sender" + n + "@example.org\",\"" + uidl.at(i).split(' ').value(1) + "\",\"Note \x1f" + n
                    + "\x1f, part " + n + "\"," + QByteArray::number(good ? ++accepted : 0) + ','
                    + list.at(i).split(' ').value(1) + (good ? ",G,0,0\r\n" : i < recorded ? ",P,0,0\r\n" : ",A,0,0\r\n");
        }
        return text;
    };
    const auto tops = [](int from, int to) {
        Lines lines;
        for (int n = from; n <= to; ++n)
            lines.append("TOP " + QByteArray::number(n) + " 0\r\n");
        return lines;
    };
    const Lines loginLines{"USER dan\r\n", "PASS dan pw\r\n"};
    const auto loginDan = [](MailProgram &mail) {
        return mail.waitFor("+OK") && mail.ask("USER dan\r\n").startsWith("+OK")
               && mail.ask("PASS dan pw\r\n").startsWith("+OK");
    };

    // The first session reads every message; after RSET it scans again and
    // reuses every record.
    {
        MailProgram mail(popPort);
        QVERIFY(loginDan(mail));
        const QByteArray stat = mail.ask("STAT\r\n");
        QVERIFY2(stat.startsWith("+OK 3 "), stat.constData());
        QPointer<TPopData> session = account->PopSession;
        QCOMPARE(session->List().MessageCount, count);
        QCOMPARE(session->List().UidList.size(), count);
        QVERIFY(mail.ask("RSET\r\n").startsWith("+OK"));
        QCOMPARE(mail.ask("STAT\r\n"), stat);
        QCOMPARE(session->List().MessageCount, count);
        QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
        QVERIFY(mail.waitClosed());
        QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    }
    // Dovecot takes commands a window at a time: the scan asks once, for
    // the 300 TOPs; the rescan reads nothing.
    const Lines firstSession = loginLines + ScanCommands + Lines{"CAPA\r\n"} + tops(1, count) + Lines{"STAT\r\n", "RSET\r\n"}
                               + ScanCommands + Lines{"STAT\r\n", "QUIT\r\n"};
    QCOMPARE(proxy.lines(), firstSession);
    QCOMPARE(folder.read(QStringLiteral("Work.pvw")), expectedPvw(count));
    // Only the stamps met in this connection stay, sorted without regard to
    // letter case and spelled as they were.
    QCOMPARE(folder.read(QStringLiteral("Work.vmg")),
             QByteArray("k0stamp:host.example\r\nK120STAMP:host.example\r\nK60STAMP:HOST.EXAMPLE\r\n"));

    // New mail, one message of it with a cached stamp; the client starts
    // afresh, so the held records come from the file.
    QList<QByteArray> newMail;
    for (int i = count; i < count + 5; ++i)
        newMail.append(message(i));
    QVERIFY2(dovecot.deliver(QStringLiteral("dan"), newMail, &error), qPrintable(error));
    account->HeldMessages.clear();
    proxy.clear();
    {
        MailProgram mail(popPort);
        QVERIFY(loginDan(mail));
        QVERIFY(mail.ask("STAT\r\n").startsWith("+OK 4 "));
        QPointer<TPopData> session = account->PopSession;
        QCOMPARE(session->List().MessageCount, count + 5);
        QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
        QVERIFY(mail.waitClosed());
        QTRY_VERIFY_WITH_TIMEOUT(!session, 3000);
    }
    const Lines secondSession = loginLines + ScanCommands + tops(count + 1, count + 5) + Lines{"STAT\r\n", "QUIT\r\n"};
    QCOMPARE(proxy.lines(), secondSession);
    // With "None" the first session recorded the strangers without mailing
    // them, so their reused records are pending now.
    QCOMPARE(folder.read(QStringLiteral("Work.pvw")), expectedPvw(count + 5, count));
    // The reused records' stamps were not looked up, so they leave the cache.
    QCOMPARE(folder.read(QStringLiteral("Work.vmg")), QByteArray("k0stamp:host.example\r\n"));
}

namespace {

// A mail program's session on an empty mailbox: the scan asks STAT only.
Script emptyMailboxSession()
{
    return loginScript() + reply("+OK 0 0\r\n") + reply("+OK 0 0\r\n") + reply("+OK bye\r\n")
           + Script{ScriptedServer::close()};
}

} // namespace

// The challenge ledger is parsed once for the sessions of the client, not
// once a session; an edit by Replyward reaches the next session.
void TestMailboxScan::ledgerReadOnceForAllSessions()
{
    const QByteArray today = QByteArray::number(TodayDayNumber());
    const Script session = emptyMailboxSession();
    World w(session);
    QVERIFY(w.ok());
    QVERIFY(w.folder.write(kv::files::Invitations, "old@x\x1f" "1=" + today + ":s\r\nother@x\x1f" "1=" + today + ":s\r\n"));
    const std::shared_ptr<TSentlist::Store> store = w.client->SharedLedger();
    const auto check = [&](ScriptedServer &server, const QByteArray &present, const QByteArray &absent) {
        w.account->PopListener->Setup.MailServerPort = server.port();
        MailProgram mail(w.popPort);
        QVERIFY(login(mail));
        QTRY_VERIFY(w.account->PopSession);
        QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
        const TSentlist &ledger = w.account->PopSession->Ledger();
        QVERIFY(ledger.Contains(present));
        QVERIFY(!ledger.Contains(absent));
        // The session's ledger is the client's: the very lines.
        QCOMPARE(&ledger.lines(), &TSentlist(store, 3).lines());
        QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
        QVERIFY(mail.waitClosed());
        QTRY_VERIFY(!w.account->PopSession);
    };
    check(w.server, "old@x", "new@x");
    const int reads = store->Reads();
    QVERIFY(reads >= 1);
    for (int i = 0; i < 2; ++i) {
        ScriptedServer again(session);
        QVERIFY(again.listen());
        check(again, "old@x", "new@x");
    }
    QCOMPARE(store->Reads(), reads);

    // Replyward moves one sender on and adds another; its write is the
    // whole file.
    {
        TSentlist replyward(w.folder.path(), 10);
        QVERIFY(replyward.LoadAndExpire(0));
        replyward.ExpireAddress("old@x", 1);
        replyward.AddEntry("new@x\x1f" "1", today, "s");
        replyward.SaveIfChanged();
    }
    ScriptedServer afterEdit(session);
    QVERIFY(afterEdit.listen());
    check(afterEdit, "new@x", "old@x");
    // The ledger and the queue Replyward wrote, each read once.
    QCOMPARE(store->Reads(), reads + 2);
}

// Once the mail program has closed the connection after its QUIT, the
// session goes at once, not at the watchdog's next run.
void TestMailboxScan::sessionEndsWithItsMailProgram()
{
    rSessionTimes times = testTimes();
    times.WatchdogTicks = 1000;
    SetSessionTimesForTests(times);
    const auto restore = qScopeGuard([] { SetSessionTimesForTests(testTimes()); });
    World w(emptyMailboxSession());
    QVERIFY(w.ok());
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QTRY_VERIFY(w.account->PopSession);
    QPointer<TPopData> session = w.account->PopSession;
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK bye\r\n"));
    mail.socket.close();
    QTRY_VERIFY(!session);
    QVERIFY(!w.account->PopSession);
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestMailboxScan test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_mailboxscan.moc"
