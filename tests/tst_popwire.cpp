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
    QTest::newRow("listing ends with CR CR LF")
        << loginScript() + scanned + reply("+OK 1 messages\r\n1 100\r\n.\r\r\n") + stall << QByteArray("LIST\r\n")
        << QByteArray("+OK 1 messages\r\n1 100\r\n.\r\r\n") << QByteArray("Mail server did not answer in time");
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
        << QByteArray("Work: the mailbox is too large: the mail server counts 2147483647 messages, "
                      "the client reads 250000 at the most");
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
