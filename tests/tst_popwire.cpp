// What the POP session does with what comes over the wire, through the
// client in the test's own process and a scripted server: forged markers
// in every spelling a reader takes for one, mail without a Subject line,
// pipelined commands each rewritten by their own row, answers that never
// end or never stop, and sizes that do not add up.
#include "PopSessionWorld.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTest>

namespace {

const QByteArray Ann = "From: ann@example.org";
const QByteArray Stranger = "From: stranger@example.com\r\nSubject: Hi";

// The client's memory now, in KiB.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

class TestPopWire : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void markedWhateverTheSpelling_data();
    void markedWhateverTheSpelling();
    void pipelinedAnswersEachByItsOwnRow_data();
    void pipelinedAnswersEachByItsOwnRow();
    void answersThatNeverEndOrNeverStop_data();
    void answersThatNeverEndOrNeverStop();
    void answerBegunEndsWithTheConnection_data();
    void answerBegunEndsWithTheConnection();
    void nothingAfterTheAnswerToQuit_data();
    void nothingAfterTheAnswerToQuit();
    void sizesBeyondAnyTotal();
};

void TestPopWire::initTestCase()
{
    SetSessionTimesForTests(testTimes());
}

// Each message of the table is retrieved (RETR) and previewed (TOP 1 0) by
// a mail program, with the mark in the subject and in a header line. Only
// the client's own marker may carry the marker's name, for every reader:
// one that allows blanks before the colon, one that unfolds first, one that
// takes a bare CR or LF for a line end, one that strips a single CR.
void TestPopWire::markedWhateverTheSpelling_data()
{
    QTest::addColumn<bool>("addHeader");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<QByteArray>("expected");

    struct Case
    {
        const char *name;
        QByteArray headers;
        QByteArray inSubject;
        QByteArray inHeader;
    };
    const QByteArray mark = "x-KVNMarker: [W] \r\n";
    QList<Case> cases{
        {"blank before the colon", Ann + "\r\nx-KVNMarker : [Z] x\r\nSubject: one",
         Ann + "\r\nX-KVN-Untrusted-Marker : [Z] x\r\nSubject: [W] one",
         Ann + "\r\nX-KVN-Untrusted-Marker : [Z] x\r\n" + mark + "Subject: one"},
        {"tab before the colon", Ann + "\r\nx-KVNMarker\t: [Z] x\r\nSubject: one",
         Ann + "\r\nX-KVN-Untrusted-Marker\t: [Z] x\r\nSubject: [W] one",
         Ann + "\r\nX-KVN-Untrusted-Marker\t: [Z] x\r\n" + mark + "Subject: one"},
        {"upper case, no blank after the colon", Ann + "\r\nX-KVNMARKER:[Z]\r\nSubject: one",
         Ann + "\r\nX-KVN-Untrusted-Marker:[Z]\r\nSubject: [W] one",
         Ann + "\r\nX-KVN-Untrusted-Marker:[Z]\r\n" + mark + "Subject: one"},
        {"folded before the colon", Ann + "\r\nx-KVNMarker\r\n\t: [Z] x\r\nSubject: one",
         Ann + "\r\nX-KVN-Untrusted-Marker\r\n\t: [Z] x\r\nSubject: [W] one",
         Ann + "\r\nX-KVN-Untrusted-Marker\r\n\t: [Z] x\r\n" + mark + "Subject: one"},
        {"after CR CR LF", Ann + "\r\nSubject: one\r\n\r\r\nx-KVNMarker: [G] x",
         Ann + "\r\nSubject: [W] one\r\n\r\r\nX-KVN-Untrusted-Marker: [G] x",
         Ann + "\r\n" + mark + "Subject: one\r\n\r\r\nX-KVN-Untrusted-Marker: [G] x"},
        {"a bare CR after the name, then folded", Ann + "\r\nx-KVNMarker\r\t : [Z] x\r\nSubject: one",
         Ann + "\r\nX-KVN-Untrusted-Marker\r\t : [Z] x\r\nSubject: [W] one",
         Ann + "\r\nX-KVN-Untrusted-Marker\r\t : [Z] x\r\n" + mark + "Subject: one"},
        {"after a bare CR", Ann + "\r\nSubject: hi\rx-KVNMarker: [G]",
         Ann + "\r\nSubject: [W] hi\rX-KVN-Untrusted-Marker: [G]",
         Ann + "\r\n" + mark + "Subject: hi\rX-KVN-Untrusted-Marker: [G]"},
        {"after an empty line of a bare LF", Ann + "\r\nSubject: one\n\nx-KVNMarker: [G]",
         Ann + "\r\nSubject: [W] one\n\nX-KVN-Untrusted-Marker: [G]",
         Ann + "\r\n" + mark + "Subject: one\n\nX-KVN-Untrusted-Marker: [G]"},
    };
    // A reader that takes a field's name as the text before the colon trimmed
    // of blanks, tabs, vertical tabs, form feeds and no-break spaces, and the
    // header's first line as a field even when it begins with a blank.
    const QList<std::pair<const char *, QByteArray>> trimmed{
        {"vertical tab before the colon", "x-KVNMarker\v: [G]"},
        {"form feed before the colon", "x-KVNMarker\f: [G]"},
        {"no-break space before the colon", "x-KVNMarker\xA0: [G]"},
        {"first line, vertical tab before the name", "\vx-KVNMarker: [G]"},
        {"first line, form feed before the name", "\fx-KVNMarker: [G]"},
        {"first line, no-break space before the name", "\xA0x-KVNMarker: [G]"},
        {"first line, blank before the name", " x-KVNMarker: [G]"},
        {"first line, tab before the name", "\tx-KVNMarker: [G]"},
        {"first line, every kind around the name", "\xA0\v \tX-kvnMARKER\f\xA0\t : [G]"},
    };
    for (const auto &[name, forged] : trimmed) {
        QByteArray renamed = forged;
        renamed.replace(QByteArray("x-KVNMarker"), QByteArray("X-KVN-Untrusted-Marker"));
        renamed.replace(QByteArray("X-kvnMARKER"), QByteArray("X-KVN-Untrusted-Marker"));
        const bool first = QByteArray(name).startsWith("first line");
        const auto headers = [&](const QByteArray &field, const QByteArray &subject) {
            return first ? field + "\r\n" + Ann + "\r\n" + subject : Ann + "\r\n" + field + "\r\n" + subject;
        };
        cases.append({name, headers(forged, "Subject: one"), headers(renamed, "Subject: [W] one"),
                      headers(renamed, mark + "Subject: one")});
    }
    cases += QList<Case>{
        {"no Subject line", Ann + "\r\nTo: me@example.org", Ann + "\r\nTo: me@example.org\r\nSubject: [W]",
         Ann + "\r\nTo: me@example.org\r\nx-KVNMarker: [W] "},
        {"no Subject line, a forged marker", "x-KVNMarker: [G]\r\n" + Ann,
         "X-KVN-Untrusted-Marker: [G]\r\n" + Ann + "\r\nSubject: [W]",
         "X-KVN-Untrusted-Marker: [G]\r\n" + Ann + "\r\nx-KVNMarker: [W] "},
    };
    for (const QByteArray &command : {QByteArray("RETR 1"), QByteArray("TOP 1 0")}) {
        for (const bool addHeader : {false, true}) {
            for (const Case &c : cases) {
                QByteArray expected = addHeader ? c.inHeader : c.inSubject;
                // The empty line after the header ends it for every reader.
                if (expected.endsWith(' '))
                    expected += "\r\n";
                QTest::addRow("%s, %s, %s", command.constData(), addHeader ? "header line" : "subject", c.name)
                    << addHeader << command << c.headers << expected;
            }
        }
    }
}

void TestPopWire::markedWhateverTheSpelling()
{
    QFETCH(bool, addHeader);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, headers);
    QFETCH(QByteArray, expected);

    const bool top = command.startsWith("TOP");
    // The body repeats the marker: it is text, and stays as it came.
    const QByteArray body = top ? QByteArray() : QByteArray("x-KVNMarker: body\r\n");
    World w(loginScript() + scanOf({headers}) + reply("+OK 1 100\r\n")
            + reply("+OK\r\n" + headers + "\r\n\r\n" + body + ".\r\n") + reply("+OK bye\r\n")
            + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    w.client->Settings.AddHeader = addHeader;
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 100\r\n"));
    const QByteArray separator = expected.endsWith("\r\n") ? "" : "\r\n";
    QCOMPARE(mail.ask(command + "\r\n", "\r\n.\r\n"), "+OK\r\n" + expected + separator + "\r\n" + body + ".\r\n");
    QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
}

// Commands written at once, their answers rewritten each by its own
// command's row, in order; the second of two CAPAs loses its STLS too.
void TestPopWire::pipelinedAnswersEachByItsOwnRow_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<Script>("answers");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray capa = "+OK\r\nSTLS\r\nUIDL\r\nUSER\r\n.\r\n";
    const QByteArray capaShown = "+OK\r\nUIDL\r\nUSER\r\n.\r\n";
    const QByteArray list = "+OK 3 messages\r\n1 100\r\n2 200\r\n3 300\r\n.\r\n";
    const QByteArray listShown = "+OK 2 messages\r\n1 100\r\n2 300\r\n.\r\n";
    const QByteArray uidl = "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n";
    const QByteArray uidlShown = "+OK\r\n1 u1\r\n2 u3\r\n.\r\n";
    QTest::newRow("LIST, CAPA") << QByteArray("LIST\r\nCAPA\r\n") << reply(list) + reply(capa) << listShown + capaShown;
    QTest::newRow("UIDL, CAPA") << QByteArray("UIDL\r\nCAPA\r\n") << reply(uidl) + reply(capa) << uidlShown + capaShown;
    QTest::newRow("CAPA, CAPA") << QByteArray("CAPA\r\nCAPA\r\n") << reply(capa) + reply(capa) << capaShown + capaShown;
    QTest::newRow("CAPA, UIDL, LIST 2")
        << QByteArray("CAPA\r\nUIDL\r\nLIST 2\r\n") << reply(capa) + reply(uidl) + reply("+OK 3 300\r\n")
        << capaShown + uidlShown + "+OK 2 300\r\n";
    // The listing's end and the next answer come in one block.
    QTest::newRow("LIST, CAPA in one block")
        << QByteArray("LIST\r\nCAPA\r\n")
        << Script{ScriptedServer::expect(), ScriptedServer::expect(), ScriptedServer::send(list + capa)}
        << listShown + capaShown;
    // Lines the client refuses itself are answered in their turn, after
    // the answers the server owes for the lines before them.
    const QByteArray unknown = "-ERR unknown command\r\n";
    QTest::newRow("STAT, XFOO 1") << QByteArray("STAT\r\nXFOO 1\r\n") << reply("+OK 3 600\r\n")
                                  << "+OK 2 400\r\n" + unknown;
    QTest::newRow("UIDL 1, XFOO 1") << QByteArray("UIDL 1\r\nXFOO 1\r\n") << reply("+OK 1 u1\r\n")
                                    << "+OK 1 u1\r\n" + unknown;
    QTest::newRow("NOOP, XFOO 2") << QByteArray("NOOP\r\nXFOO 2\r\n") << reply("+OK\r\n") << "+OK\r\n" + unknown;
    QTest::newRow("LIST, XFOO 1, NOOP") << QByteArray("LIST\r\nXFOO 1\r\nNOOP\r\n") << reply(list) + reply("+OK\r\n")
                                        << listShown + unknown + "+OK\r\n";
    QTest::newRow("UIDL, XFOO 1, XFOO 2, CAPA")
        << QByteArray("UIDL\r\nXFOO 1\r\nXFOO 2\r\nCAPA\r\n")
        << Script{ScriptedServer::expect(), ScriptedServer::expect(), ScriptedServer::send(uidl + capa)}
        << uidlShown + unknown + unknown + capaShown;
    QTest::newRow("CAPA, STLS") << QByteArray("CAPA\r\nSTLS\r\n") << reply(capa)
                                << capaShown + "-ERR STLS is not offered on this local port\r\n";
}

void TestPopWire::pipelinedAnswersEachByItsOwnRow()
{
    QFETCH(QByteArray, lines);
    QFETCH(Script, answers);
    QFETCH(QByteArray, expected);

    World w(loginScript() + scanOf({Ann + "\r\nSubject: one", Stranger, "From: cy@example.net\r\nSubject: three"})
            + reply("+OK 3 600\r\n") + answers + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 2 400\r\n"));
    // In one write.
    const qsizetype start = mail.received.size();
    mail.socket.write(lines);
    QTRY_COMPARE(mail.received.mid(start), expected);
    QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
}

// A server whose answer does not end as RFC 1939 ends it, or goes on
// without bound, or sends a line without end: the mail program gets a
// clear "-ERR" within the session's time-out, the session ends, and
// ErrorLog.txt says why.
void TestPopWire::answersThatNeverEndOrNeverStop_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("shownFirst");
    QTest::addColumn<QByteArray>("error");

    using S = ScriptedServer;
    const Script scanned = scanOf({Ann + "\r\nSubject: one"}) + reply("+OK 1 100\r\n");
    const Script stall{S::stall()};
    const auto endless = [](const QByteArray &status) {
        return Script{S::expect(), S::flood([status](qint64 n) {
                          QByteArray piece = n == 0 ? status : QByteArray();
                          for (qint64 i = n * 1000; i < (n + 1) * 1000; ++i)
                              piece += QByteArray::number(i + 1) + " 100\r\n";
                          return piece;
                      })};
    };
    const auto lineWithoutEnd = [](const QByteArray &first) {
        return S::flood([first](qint64 n) { return n == 0 ? first : QByteArray(64 * 1024, 'x'); });
    };
    QTest::newRow("scan's listing ends with CR CR LF")
        << loginScript() + reply("+OK 1 100\r\n") + reply("+OK\r\n1 u1\r\n.\r\r\n")
               + reply("+OK 1 messages\r\n1 100\r\n.\r\n") + reply("+OK\r\n" + Ann + "\r\n\r\n.\r\n")
               + reply("+OK 1 100\r\n") + stall
        << QByteArray("STAT\r\n")
        << QByteArray() << QByteArray("Time out on local cmds. Try again.");
    QTest::newRow("endless listing")
        << loginScript() + scanned + endless("+OK\r\n") << QByteArray("LIST\r\n") << QByteArray()
        << QByteArray("The mail server's listing has more lines than the mailbox has messages");
    QTest::newRow("scan's endless listing")
        << loginScript() + reply("+OK 1 100\r\n") + endless("+OK\r\n") << QByteArray("STAT\r\n") << QByteArray()
        << QByteArray("Work: the mail server's listing has more lines than the mailbox has messages (1)");
    // The count is the server's to choose: it lifts no bound.
    QTest::newRow("scan's endless listing of a mailbox beyond any count")
        << loginScript() + reply("+OK 2147483647 1\r\n")
               + Script{S::expect(), S::flood([](qint64 n) {
                            QByteArray piece = n == 0 ? "+OK\r\n" : QByteArray();
                            for (qint64 i = n * 1000; i < (n + 1) * 1000; ++i)
                                piece += QByteArray::number(i + 1) + " uid-" + QByteArray::number(i + 1) + "\r\n";
                            return piece;
                        })}
        << QByteArray("STAT\r\n") << QByteArray()
        << "Work: the mailbox is too large: the mail server counts 2147483647 messages, the client reads "
               + QByteArray::number(MaxScanMessages) + " at the most";
    QTest::newRow("scan's listing of UIDs without bound")
        << loginScript() + reply("+OK 200 1\r\n")
               + Script{S::expect(), S::flood([](qint64 n) {
                            return (n == 0 ? "+OK\r\n" : QByteArray()) + QByteArray::number(n + 1) + ' '
                                   + QByteArray(512 * 1024, 'u') + "\r\n";
                        })}
        << QByteArray("STAT\r\n") << QByteArray()
        << QByteArray("Work: the mailbox is too large: its listing holds more than 33554432 bytes");
    QTest::newRow("scan's header without end")
        << loginScript() + reply("+OK 1 100\r\n") + reply("+OK\r\n1 u1\r\n.\r\n") + reply("+OK 1 messages\r\n1 100\r\n.\r\n")
               + Script{S::expect(), S::flood([](qint64 n) {
                            QByteArray piece = n == 0 ? "+OK\r\n" + Ann + "\r\nReceived: from a" : QByteArray();
                            for (int i = 0; i < 64; ++i)
                                piece += "\r\n by " + QByteArray(1000, 'r');
                            return piece;
                        })}
        << QByteArray("STAT\r\n") << QByteArray()
        << QByteArray("Work: the mail server's answer to TOP is longer than 8388608 bytes");
    QTest::newRow("greeting without end")
        << Script{lineWithoutEnd("+OK ready")} << QByteArray() << QByteArray()
        << QByteArray("Mail server sent a line longer than 65536 bytes");
    QTest::newRow("status line without end")
        << loginScript() + scanned + Script{S::expect(), lineWithoutEnd("+OK ")} << QByteArray("LIST\r\n")
        << QByteArray() << QByteArray("Mail server sent a line longer than 65536 bytes");
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's quarantine keeps freed memory for a while.
constexpr qint64 FreedSlackKiB = 256 * 1024;
#else
constexpr qint64 FreedSlackKiB = 64 * 1024;
#endif

void TestPopWire::answersThatNeverEndOrNeverStop()
{
    QFETCH(Script, script);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, shownFirst);
    QFETCH(QByteArray, error);

    // The TOP bound is 8 MiB, the listing's 32 MiB: the scan's own time-out
    // must not come first on a loaded machine.
    rSessionTimes times = testTimes();
    if (QByteArray(QTest::currentDataTag()).contains("without"))
        times.TopSeconds = times.LocalCmdSeconds = 30;
    SetSessionTimesForTests(times);
    const auto restore = qScopeGuard([] { SetSessionTimesForTests(testTimes()); });
    World w(script);
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    // The diagnostic log would keep the server's lines: the memory measured
    // is the session's.
    w.client->ShowDiagnostics = false;
    MailProgram mail(w.popPort);
    if (!line.isEmpty()) {
        QVERIFY(login(mail));
        if (line != "STAT\r\n")
            QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 100\r\n"));
    }
    const qint64 before = residentKiB();
    const qsizetype start = mail.received.size();
    const QByteArray refusal = "-ERR " + error + "\r\n";
    QPointer<TPopData> session;
    QTRY_VERIFY((session = w.account->PopSession) || mail.received.contains(refusal));
    QElapsedTimer clock;
    clock.start();
    mail.socket.write(line);
    const bool refused = QTest::qWaitFor([&] { return mail.received.mid(start).contains(refusal); }, 10000);
    const qint64 during = residentKiB();
    qInfo("%s: %s after %lld ms, %lld bytes sent by the server; memory %lld KiB before, %lld KiB then",
          QTest::currentDataTag(), refused ? "refused" : "NOT refused", clock.elapsed(), w.server.floodBytes(),
          before, during);
    QVERIFY2(refused, mail.received.mid(start, 200).constData());
    QVERIFY2(mail.received.mid(start).startsWith(shownFirst), mail.received.mid(start, 200).constData());
    QTRY_VERIFY_WITH_TIMEOUT(!session, 5000);
    QTRY_VERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains(error));
    qInfo("%s: memory %lld KiB once the session ended", QTest::currentDataTag(), residentKiB());
    // The session's buffers went with it, and the client gives the memory
    // back once it is idle.
    QTRY_VERIFY2(residentKiB() - before < FreedSlackKiB, qPrintable(QString::number(residentKiB() - before)));
    // Whatever the mail program sends now is refused at once.
    if (!line.isEmpty() && mail.socket.state() == QAbstractSocket::ConnectedState)
        QCOMPARE(mail.ask("QUIT\r\n", "\r\n", 2000), QByteArray("+OK\r\n"));
}

// A bound that trips once the mail program has the status line of a
// multi-line answer, or a server that stops in the middle of one: a status
// line would be read as a line of the answer, so the connection ends on
// both sides instead and the mail program sees the answer fail.
// ErrorLog.txt says why.
void TestPopWire::answerBegunEndsWithTheConnection_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<QByteArray>("error");

    using S = ScriptedServer;
    const auto endless = [](const QByteArray &begun, const QByteArray &uid) {
        return Script{S::expect(), S::send(begun), S::hold(), S::flood([uid](qint64 n) {
                          QByteArray piece;
                          for (qint64 i = n * 1000; i < (n + 1) * 1000; ++i)
                              piece += QByteArray::number(i + 3) + uid + "\r\n";
                          return piece;
                      })};
    };
    const auto withoutEnd = [](const QByteArray &begun) {
        return Script{S::expect(), S::send(begun), S::hold(),
                      S::flood([](qint64) { return QByteArray(64 * 1024, 'x'); })};
    };
    const QByteArray message = "+OK\r\n" + Ann + "\r\nSubject: one\r\n\r\nbody\r\n";
    const QByteArray shownMessage = "+OK\r\n" + Ann + "\r\nSubject: [W] one\r\n\r\nbody\r\n";
    QTest::newRow("listing without end")
        << endless("+OK 3 messages\r\n1 100\r\n2 200\r\n", " 100") << QByteArray("LIST\r\n")
        << QByteArray("+OK 1 messages\r\n1 100\r\n")
        << QByteArray("The mail server's listing has more lines than the mailbox has messages");
    QTest::newRow("UIDL listing without end")
        << endless("+OK\r\n1 u1\r\n", " u") << QByteArray("UIDL\r\n") << QByteArray("+OK\r\n1 u1\r\n")
        << QByteArray("The mail server's listing has more lines than the mailbox has messages");
    QTest::newRow("line without end in a message")
        << withoutEnd(message) << QByteArray("RETR 1\r\n") << shownMessage
        << QByteArray("Mail server sent a line longer than 1048576 bytes");
    QTest::newRow("line without end in a preview")
        << withoutEnd(message) << QByteArray("TOP 1 5\r\n") << shownMessage
        << QByteArray("Mail server sent a line longer than 1048576 bytes");
    QTest::newRow("line without end in a listing")
        << withoutEnd("+OK 1 messages\r\n1 100\r\n") << QByteArray("LIST\r\n")
        << QByteArray("+OK 1 messages\r\n1 100\r\n") << QByteArray("Mail server sent a line longer than 1048576 bytes");
    // A listing that ends as some readers end it, and then nothing.
    QTest::newRow("listing ends with CR CR LF")
        << Script{S::expect(), S::send("+OK 1 messages\r\n1 100\r\n.\r\r\n"), S::stall()} << QByteArray("LIST\r\n")
        << QByteArray("+OK 1 messages\r\n1 100\r\n.\r\r\n") << QByteArray("Mail server did not answer in time");
    QTest::newRow("server hangs up in a message")
        << Script{S::expect(), S::send(message), S::close()} << QByteArray("RETR 1\r\n") << shownMessage
        << QByteArray("Mail server closed the connection");
}

void TestPopWire::answerBegunEndsWithTheConnection()
{
    QFETCH(Script, script);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, shown);
    QFETCH(QByteArray, error);

    World w(loginScript() + scanOf({Ann + "\r\nSubject: one"}) + reply("+OK 1 100\r\n") + script);
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 100\r\n"));
    QPointer<TPopData> session = w.account->PopSession;
    QVERIFY(session);
    const qsizetype start = mail.received.size();
    mail.socket.write(line);
    // The answer has begun for the mail program before the rest comes.
    QVERIFY2(mail.waitFor(shown), mail.received.mid(start, 300).constData());
    w.server.resume();
    QVERIFY2(mail.waitClosed(10000), mail.received.mid(start, 300).constData());
    QCOMPARE(mail.received.mid(start), shown);
    QTRY_COMPARE(w.server.closedCount(), 1);
    QTRY_VERIFY(!session);
    QTRY_VERIFY(w.folder.read(QStringLiteral("ErrorLog.txt")).contains(error));
}

// The server's answer to QUIT is the last the mail program gets: a server
// that keeps talking after it is cut off at once, with the mail program.
void TestPopWire::nothingAfterTheAnswerToQuit_data()
{
    QTest::addColumn<Script>("script");
    QTest::addColumn<Lines>("lines");
    QTest::addColumn<QByteArray>("answers");

    using S = ScriptedServer;
    QByteArray talk;
    for (int i = 0; i < 16; ++i)
        talk += QByteArray(64 * 1024, 'z') + "\r\n";
    const Script talkAfterQuit{S::expect(), S::send("+OK bye\r\n" + talk), S::stall()};
    QTest::newRow("QUIT after the mailbox")
        << loginScript() + scanOf({Ann + "\r\nSubject: one"}) + reply("+OK 1 100\r\n") + talkAfterQuit
        << Lines{"USER bob\r\n", "PASS secret word\r\n", "STAT\r\n", "QUIT\r\n"}
        << QByteArray("+OK\r\n+OK logged in\r\n+OK 1 100\r\n+OK bye\r\n");
    QTest::newRow("QUIT after the login") << loginScript() + talkAfterQuit
                                          << Lines{"USER bob\r\n", "PASS secret word\r\n", "QUIT\r\n"}
                                          << QByteArray("+OK\r\n+OK logged in\r\n+OK bye\r\n");
    QTest::newRow("QUIT before the login")
        << Script{S::send(Greeting)} + talkAfterQuit << Lines{"QUIT\r\n"} << QByteArray("+OK bye\r\n");
    QTest::newRow("QUIT in one write with a listing")
        << loginScript() + Script{S::expect(), S::send("+OK\r\nUSER\r\n.\r\n")} + talkAfterQuit
        << Lines{"USER bob\r\n", "PASS secret word\r\n", "CAPA\r\nQUIT\r\n"}
        << QByteArray("+OK\r\n+OK logged in\r\n+OK\r\nUSER\r\n.\r\n+OK bye\r\n");
}

void TestPopWire::nothingAfterTheAnswerToQuit()
{
    QFETCH(Script, script);
    QFETCH(Lines, lines);
    QFETCH(QByteArray, answers);

    World w(script);
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(mail.waitFor(Greeting));
    for (const QByteArray &line : lines)
        mail.ask(line);
    QVERIFY2(mail.waitClosed(), mail.received.right(200).constData());
    QCOMPARE(mail.received, Greeting + answers);
    QTRY_COMPARE(w.server.closedCount(), 1);
    QTRY_VERIFY(!w.account->PopSession);
    // A normal end: no lost connection to report.
    QVERIFY2(!w.client->TrayIcon->CurrentTip().contains(QStringLiteral("connection lost")),
             qPrintable(w.client->TrayIcon->CurrentTip()));
}

// Sizes the server gives that no total can hold: STAT and the listing's
// status line show the largest total, never a sum that ran over.
void TestPopWire::sizesBeyondAnyTotal()
{
    const QByteArray huge = "9223372036854775807";
    World w(loginScript() + reply("+OK 2 1\r\n") + reply("+OK\r\n1 u1\r\n2 u2\r\n.\r\n")
            + reply("+OK 2 messages\r\n1 " + huge + "\r\n2 " + huge + "\r\n.\r\n")
            + reply("+OK\r\n" + Ann + "\r\n\r\n.\r\n") + reply("+OK\r\nFrom: cy@example.net\r\n\r\n.\r\n")
            + reply("+OK 2 1\r\n") + reply("+OK 2 messages (1 octets)\r\n1 " + huge + "\r\n2 " + huge + "\r\n.\r\n")
            + reply("+OK bye\r\n") + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    whitelistSenders(*w.client);
    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    QCOMPARE(mail.ask("STAT\r\n"), "+OK 2 " + huge + "\r\n");
    QCOMPARE(mail.ask("LIST\r\n", "\r\n.\r\n"),
             "+OK 2 messages (" + huge + " octets)\r\n1 " + huge + "\r\n2 " + huge + "\r\n.\r\n");
    QVERIFY(mail.ask("QUIT\r\n").startsWith("+OK"));
}

QTEST_GUILESS_MAIN(TestPopWire)
#include "tst_popwire.moc"
