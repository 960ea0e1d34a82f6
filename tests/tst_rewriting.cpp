// The mail program's view of the mailbox: commands renumbered from the view
// to the server, answers renumbered back, STAT totals of the view, class
// marks on retrieved mail, in the three views.
#include "Rewriting.h"

#include <QTest>

namespace {

// Five messages of 100 to 500 octets; 2 and 4 are held.
TMessageList mailbox()
{
    TMessageList list;
    const qint32 numbers[] = {1, 0, 2, 0, 3};
    const char classes[] = {'G', 'A', 'W', 'B', 'C'};
    for (int i = 0; i < 5; ++i) {
        rMessage m;
        m.Sender = "s" + QByteArray::number(i + 1) + "@example.org";
        m.UID = "uid-" + QByteArray::number(i + 1);
        m.Size = 100 * (i + 1);
        m.ClientNumber = numbers[i];
        m.Class = classes[i];
        list.MessageArray.append(m);
    }
    list.Recount();
    return list;
}

// The session as the rewriter sees it: its state, its scan, whether it has
// closed.
struct Session : TSessionView
{
    explicit Session(const TMessageList &list, int msgHandling = 1, bool addHeader = false)
        : list(&list)
        , rewriter(*this, rViewSettings {ViewModeOf(TMsgHandling(msgHandling)), TMsgHandling(msgHandling), addHeader})
    {
    }

    TPopState State() const override { return state; }
    const TMessageList *Messages() const override { return list; }
    bool IsClosed() const override { return closed; }

    // The verb chooses the command's row, as the session's state machine
    // would have.
    rCommandRewrite command(TPopVerb verb, const QByteArray &line)
    {
        rCommandLine parsed = SplitCommandLine(line);
        parsed.Entry = &CommandRow(verb);
        return rewriter.RewriteCommand(parsed);
    }

    // What reaches the mail program for each block; "(nothing)" when a
    // block is not sent.
    QByteArrayList answer(const QByteArrayList &blocks)
    {
        QByteArrayList out;
        for (const QByteArray &block : blocks) {
            bool forward = true;
            QByteArray text;
            rewriter.ClientResponse(block, forward, text);
            out.append(forward ? text : QByteArray("(nothing)"));
        }
        return out;
    }

    const TMessageList *list;
    TPopState state = psTransaction;
    bool closed = false;
    TPopRewriter rewriter;
};

const QByteArray FullList = "+OK 5 messages:\r\n1 100\r\n2 200\r\n3 300\r\n4 400\r\n5 500\r\n.\r\n";

} // namespace

class TestRewriting : public QObject
{
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void pipelinedCommandsEachRenumbered();
    void listings_data();
    void listings();
    void stat_data();
    void stat();
    void statLeavesOutDeletedMail_data();
    void statLeavesOutDeletedMail();
    void marks_data();
    void marks();
    void answerOverBlocks_data();
    void answerOverBlocks();
    void rsetRequestsNewScan();
    void closedOrOutsideTransactionPasses_data();
    void closedOrOutsideTransactionPasses();
    void sessionsKeepTheirOwnState();
};

void TestRewriting::commands_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("forwarded");
    QTest::addColumn<int>("current");

    const QByteArray refused; // answered "-ERR" by the client
    QTest::newRow("view 1 RETR 2") << 1 << int(pvRetr) << QByteArray("RETR 2\r\n") << QByteArray("RETR 3\r\n") << 3;
    QTest::newRow("view 1 TOP keeps its count") << 0 << int(pvTop) << QByteArray("TOP 2 10\r\n")
                                                << QByteArray("TOP 3 10\r\n") << 3;
    QTest::newRow("view 1 DELE 3") << 1 << int(pvDele) << QByteArray("DELE 3\r\n") << QByteArray("DELE 5\r\n") << 5;
    QTest::newRow("view 1 LIST 1") << 1 << int(pvList) << QByteArray("LIST 1\r\n") << QByteArray("LIST 1\r\n") << 1;
    QTest::newRow("view 1 UIDL 2") << 1 << int(pvUidl) << QByteArray("UIDL 2") << QByteArray("UIDL 3\r\n") << 3;
    QTest::newRow("view 2 RETR 2") << 2 << int(pvRetr) << QByteArray("RETR 2\r\n") << QByteArray("RETR 4\r\n") << 4;
    QTest::newRow("view 2 LIST 1") << 2 << int(pvList) << QByteArray("LIST 1\r\n") << QByteArray("LIST 2\r\n") << 2;
    QTest::newRow("view 0 RETR 2") << 3 << int(pvRetr) << QByteArray("RETR 2\r\n") << QByteArray("RETR 2\r\n") << 2;
    QTest::newRow("bypass DELE 4") << 4 << int(pvDele) << QByteArray("DELE 4\r\n") << QByteArray("DELE 4\r\n") << 4;
    QTest::newRow("LIST without argument") << 1 << int(pvList) << QByteArray("LIST\r\n") << QByteArray("LIST\r\n") << 0;
    QTest::newRow("UIDL without argument") << 2 << int(pvUidl) << QByteArray("UIDL\r\n") << QByteArray("UIDL\r\n") << 0;
    QTest::newRow("STAT") << 1 << int(pvStat) << QByteArray("STAT\r\n") << QByteArray("STAT\r\n") << 0;

    QTest::newRow("view 1 RETR past the view") << 1 << int(pvRetr) << QByteArray("RETR 4\r\n") << refused << 0;
    QTest::newRow("view 2 TOP past the view") << 2 << int(pvTop) << QByteArray("TOP 3 0\r\n") << refused << 0;
    QTest::newRow("view 0 RETR past the list") << 3 << int(pvRetr) << QByteArray("RETR 6\r\n") << refused << 0;
    QTest::newRow("view 1 LIST past the view") << 1 << int(pvList) << QByteArray("LIST 9\r\n") << refused << 0;
    QTest::newRow("view 2 UIDL past the view") << 2 << int(pvUidl) << QByteArray("UIDL 3\r\n") << refused << 0;
    QTest::newRow("view 1 DELE past the view") << 1 << int(pvDele) << QByteArray("DELE 4\r\n") << refused << 0;
    QTest::newRow("message 0") << 1 << int(pvRetr) << QByteArray("RETR 0\r\n") << refused << 0;
    QTest::newRow("huge number") << 3 << int(pvRetr) << QByteArray("RETR 99999999999\r\n") << refused << 0;
    QTest::newRow("not a whole number") << 1 << int(pvRetr) << QByteArray("RETR 2x\r\n") << refused << 0;
    // A run of blanks and tabs is one separator, and the word goes on as
    // POP3 writes it.
    QTest::newRow("blank and tab run before the number") << 1 << int(pvRetr) << QByteArray("retr \t 2\r\n")
                                                         << QByteArray("RETR 3\r\n") << 3;
    QTest::newRow("lower case TOP with blank runs") << 1 << int(pvTop) << QByteArray("top  2   10\r\n")
                                                    << QByteArray("TOP 3 10\r\n") << 3;
    QTest::newRow("negative number") << 3 << int(pvDele) << QByteArray("DELE -1\r\n") << refused << 0;
    // An empty line is one line, however it ends.
    QTest::newRow("bare LF") << 1 << int(pvNoop) << QByteArray("\n") << QByteArray("\r\n") << 0;
    QTest::newRow("bare CR LF") << 1 << int(pvNoop) << QByteArray("\r\n") << QByteArray("\r\n") << 0;
}

void TestRewriting::commands()
{
    QFETCH(int, msgHandling);
    QFETCH(int, index);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, forwarded);
    QFETCH(int, current);
    const TMessageList list = mailbox();
    Session session(list, msgHandling);
    const rCommandRewrite result = session.command(TPopVerb(index), line);
    QCOMPARE(result.Text, forwarded);
    QCOMPARE(result.Answer, forwarded.isEmpty() ? QByteArray("-ERR no such message\r\n") : QByteArray());
    QCOMPARE(session.rewriter.CurrentMessage, current);
}

void TestRewriting::pipelinedCommandsEachRenumbered()
{
    const TMessageList list = mailbox();
    Session session(list, 1);
    QCOMPARE(session.command(pvRetr, "RETR 2\r\n").Text, QByteArray("RETR 3\r\n"));
    QCOMPARE(session.command(pvDele, "DELE 3\r\n").Text, QByteArray("DELE 5\r\n"));
    QCOMPARE(session.command(pvRetr, "RETR 1\r\n").Text, QByteArray("RETR 1\r\n"));
}

void TestRewriting::listings_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("index");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<QByteArrayList>("expected");

    QTest::newRow("view 1 LIST") << 1 << int(pvList) << QByteArray("LIST\r\n") << QByteArrayList {FullList}
                                 << QByteArrayList {"+OK 3 messages:\r\n1 100\r\n2 300\r\n3 500\r\n.\r\n"};
    QTest::newRow("view 2 LIST") << 2 << int(pvList) << QByteArray("LIST\r\n") << QByteArrayList {FullList}
                                 << QByteArrayList {"+OK 2 messages:\r\n1 200\r\n2 400\r\n.\r\n"};
    QTest::newRow("view 0 LIST") << 3 << int(pvList) << QByteArray("LIST\r\n") << QByteArrayList {FullList}
                                 << QByteArrayList {FullList};
    QTest::newRow("view 1 LIST 2") << 1 << int(pvList) << QByteArray("LIST 2\r\n") << QByteArrayList {"+OK 3 300\r\n"}
                                   << QByteArrayList {"+OK 2 300\r\n"};
    QTest::newRow("view 2 UIDL 1") << 2 << int(pvUidl) << QByteArray("UIDL 1\r\n")
                                   << QByteArrayList {"+OK 2 uid-2\r\n"} << QByteArrayList {"+OK 1 uid-2\r\n"};
    QTest::newRow("view 0 UIDL 4") << 3 << int(pvUidl) << QByteArray("UIDL 4\r\n")
                                   << QByteArrayList {"+OK 4 uid-4\r\n"} << QByteArrayList {"+OK 4 uid-4\r\n"};
    QTest::newRow("error to LIST 2 passes once") << 1 << int(pvList) << QByteArray("LIST 2\r\n")
                                                 << QByteArrayList {"-ERR no such message\r\n"}
                                                 << QByteArrayList {"-ERR no such message\r\n"};
    QTest::newRow("view 1 UIDL in three blocks")
        << 1 << int(pvUidl) << QByteArray("UIDL\r\n")
        << QByteArrayList {"+OK\r\n1 uid-1\r\n", "2 uid-2\r\n4 uid-4\r\n", "3 uid-3\r\n5 uid-5\r\n.\r\n"}
        << QByteArrayList {"+OK\r\n1 uid-1\r\n", "(nothing)", "2 uid-3\r\n3 uid-5\r\n.\r\n"};
    // The held-mail view's numbers count on over the blocks.
    QTest::newRow("view 2 UIDL in three blocks")
        << 2 << int(pvUidl) << QByteArray("UIDL\r\n")
        << QByteArrayList {"+OK\r\n1 uid-1\r\n2 uid-2\r\n", "3 uid-3\r\n", "4 uid-4\r\n5 uid-5\r\n.\r\n"}
        << QByteArrayList {"+OK\r\n1 uid-2\r\n", "(nothing)", "2 uid-4\r\n.\r\n"};
    QTest::newRow("view 2 UIDL, status line in a block of its own")
        << 2 << int(pvUidl) << QByteArray("UIDL\r\n")
        << QByteArrayList {"+OK 5 messages:\r\n", "1 uid-1\r\n2 uid-2\r\n3 uid-3\r\n4 uid-4\r\n5 uid-5\r\n.\r\n"}
        << QByteArrayList {"+OK 2 messages:\r\n", "1 uid-2\r\n2 uid-4\r\n.\r\n"};
    // The status line of a full listing counts the view, never the mailbox.
    QTest::newRow("view 1 status line: count and size of the view")
        << 1 << int(pvList) << QByteArray("LIST\r\n") << QByteArrayList {"+OK 4 messages (1234 octets)\r\n.\r\n"}
        << QByteArrayList {"+OK 3 messages (900 octets)\r\n.\r\n"};
    QTest::newRow("view 2 status line: count and size of the view")
        << 2 << int(pvUidl) << QByteArray("UIDL\r\n") << QByteArrayList {"+OK 5 (1500 octets)\r\n.\r\n"}
        << QByteArrayList {"+OK 2 (600 octets)\r\n.\r\n"};
    QTest::newRow("status line without a count passes")
        << 1 << int(pvList) << QByteArray("LIST\r\n") << QByteArrayList {"+OK scan listing follows\r\n.\r\n"}
        << QByteArrayList {"+OK scan listing follows\r\n.\r\n"};
}

void TestRewriting::listings()
{
    QFETCH(int, msgHandling);
    QFETCH(int, index);
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QByteArrayList, expected);
    const TMessageList list = mailbox();
    Session session(list, msgHandling);
    QVERIFY(session.command(TPopVerb(index), command).Forwarded());
    QCOMPARE(session.answer(blocks), expected);
}

void TestRewriting::stat_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<bool>("allHeld");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("trayUpdated");

    QTest::newRow("view 1") << 1 << false << QByteArray("+OK 5 1500\r\n") << QByteArray("+OK 3 900\r\n") << true;
    QTest::newRow("view 2") << 2 << false << QByteArray("+OK 5 1500\r\n") << QByteArray("+OK 2 600\r\n") << true;
    QTest::newRow("view 0 as the server sent it") << 3 << false << QByteArray("+OK 5 1500\r\n")
                                                  << QByteArray("+OK 5 1500\r\n") << true;
    QTest::newRow("empty view") << 0 << true << QByteArray("+OK 5 1500\r\n") << QByteArray("+OK 0 0\r\n") << true;
    QTest::newRow("error passes") << 1 << false << QByteArray("-ERR locked\r\n") << QByteArray("-ERR locked\r\n")
                                  << false;
}

void TestRewriting::stat()
{
    QFETCH(int, msgHandling);
    QFETCH(bool, allHeld);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, expected);
    QFETCH(bool, trayUpdated);
    TMessageList list = mailbox();
    if (allHeld) {
        for (rMessage &m : list.MessageArray)
            m.ClientNumber = 0;
        list.Recount();
    }
    Session session(list, msgHandling);
    int trayUpdates = 0;
    session.rewriter.UpdateTrayIcon = [&] { ++trayUpdates; };
    QCOMPARE(session.command(pvStat, "STAT\r\n").Text, QByteArray("STAT\r\n"));
    QCOMPARE(session.answer({server}), QByteArrayList {expected});
    QCOMPARE(trayUpdates, trayUpdated ? 1 : 0);
}

void TestRewriting::statLeavesOutDeletedMail_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<QByteArray>("dele");
    QTest::addColumn<QByteArray>("deleAnswer");
    QTest::addColumn<QByteArray>("afterDele");
    QTest::addColumn<QByteArray>("afterRset");

    QTest::newRow("view 1") << 1 << QByteArray("DELE 3") << QByteArray("+OK\r\n") << QByteArray("+OK 2 400\r\n")
                            << QByteArray("+OK 3 900\r\n");
    QTest::newRow("view 2") << 2 << QByteArray("DELE 1") << QByteArray("+OK\r\n") << QByteArray("+OK 1 400\r\n")
                            << QByteArray("+OK 2 600\r\n");
    QTest::newRow("refused DELE") << 1 << QByteArray("DELE 3") << QByteArray("-ERR locked\r\n")
                                  << QByteArray("+OK 3 900\r\n") << QByteArray("+OK 3 900\r\n");
}

// As a POP server does, STAT leaves out what the mail program deleted, until
// RSET takes the deletions back.
void TestRewriting::statLeavesOutDeletedMail()
{
    QFETCH(int, msgHandling);
    QFETCH(QByteArray, dele);
    QFETCH(QByteArray, deleAnswer);
    QFETCH(QByteArray, afterDele);
    QFETCH(QByteArray, afterRset);
    const TMessageList list = mailbox();
    Session session(list, msgHandling);
    const auto stat = [&session] {
        session.command(pvStat, "STAT\r\n");
        return session.answer({"+OK 4 1300\r\n"}).value(0);
    };
    session.command(pvDele, dele);
    session.answer({deleAnswer});
    QCOMPARE(stat(), afterDele);
    session.command(pvRset, "RSET\r\n");
    session.answer({"+OK\r\n"});
    QCOMPARE(stat(), afterRset);
}

void TestRewriting::marks_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<bool>("addHeader");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QByteArray>("expected");

    const QByteArray tail = "\r\nbody\r\nSubject: in the body\r\n.\r\n";
    QTest::newRow("Good mail")
        << 1 << false << QByteArray("RETR 1") << QByteArray("+OK 100 octets\r\nFrom: a\r\nSubject: Hello\r\n" + tail)
        << QByteArray("+OK 100 octets\r\nFrom: a\r\nSubject: [G] Hello\r\n" + tail);
    QTest::newRow("Whitelist, old marks taken off")
        << 1 << false << QByteArray("RETR 2") << QByteArray("+OK\r\nSubject: [B] Re: [G] Hi\r\n" + tail)
        << QByteArray("+OK\r\nSubject:  [W] Re:  Hi\r\n" + tail);
    QTest::newRow("marker header instead")
        << 1 << true << QByteArray("RETR 3") << QByteArray("+OK\r\nFrom: a\r\nSubject: Hello\r\n" + tail)
        << QByteArray("+OK\r\nFrom: a\r\nx-KVNMarker: [C] \r\nSubject: Hello\r\n" + tail);
    QTest::newRow("view 0: stamped but held is [Q], its label taken off")
        << 3 << false << QByteArray("RETR 2")
        << QByteArray("+OK\r\nx-KESTRELVANE: KVS1:stamps.example (Friends)\r\nSubject: [Friends] Hi\r\n" + tail)
        << QByteArray("+OK\r\nx-KESTRELVANE: KVS1:stamps.example (Friends)\r\nSubject:  [Q] Hi\r\n" + tail);
    QTest::newRow("view 0: [Q] in the marker header")
        << 3 << true << QByteArray("RETR 4") << QByteArray("+OK\r\nX-KESTRELVANE: KVS1:h\r\nSubject: Hi\r\n" + tail)
        << QByteArray("+OK\r\nX-KESTRELVANE: KVS1:h\r\nx-KVNMarker: [Q]\r\nSubject: Hi\r\n" + tail);
    QTest::newRow("stamp header after the subject has no effect")
        << 3 << false << QByteArray("RETR 2") << QByteArray("+OK\r\nSubject: Hi\r\nx-KESTRELVANE: KVS1:h\r\n" + tail)
        << QByteArray("+OK\r\nSubject: [A] Hi\r\nx-KESTRELVANE: KVS1:h\r\n" + tail);
    QTest::newRow("item 2 leaves held mail unmarked")
        << 2 << false << QByteArray("RETR 1") << QByteArray("+OK\r\nSubject: Hello\r\n" + tail)
        << QByteArray("+OK\r\nSubject: Hello\r\n" + tail);
    QTest::newRow("bypass passes everything untouched")
        << 4 << true << QByteArray("RETR 1") << QByteArray("+OK\r\nx-KVNMarker: [G] \r\nSubject: Hello\r\n" + tail)
        << QByteArray("+OK\r\nx-KVNMarker: [G] \r\nSubject: Hello\r\n" + tail);
    QTest::newRow("forged marker renamed, folded line and all")
        << 1 << true << QByteArray("RETR 1")
        << QByteArray("+OK\r\nX-KVNMARKER: [G]\r\n  [W]\r\nSubject: Buy\r\n\r\nx-KVNMarker: body\r\n.\r\n")
        << QByteArray("+OK\r\nX-KVN-Untrusted-Marker: [G]\r\n  [W]\r\nx-KVNMarker: [G] \r\nSubject: Buy\r\n\r\n"
                      "x-KVNMarker: body\r\n.\r\n");
    QTest::newRow("forged marker renamed with item 2 too")
        << 2 << false << QByteArray("RETR 1") << QByteArray("+OK\r\nx-KVNMarker: [G] \r\nSubject: Buy\r\n" + tail)
        << QByteArray("+OK\r\nX-KVN-Untrusted-Marker: [G] \r\nSubject: Buy\r\n" + tail);
    QTest::newRow("empty lines of the body kept")
        << 1 << false << QByteArray("RETR 1")
        << QByteArray("+OK\r\nSubject: Hi\r\n\r\n\r\n\r\nthree empty lines above\r\n\r\n.\r\n")
        << QByteArray("+OK\r\nSubject: [G] Hi\r\n\r\n\r\n\r\nthree empty lines above\r\n\r\n.\r\n");
    QTest::newRow("only the first of two Subject lines is marked")
        << 1 << false << QByteArray("RETR 1") << QByteArray("+OK\r\nSubject: One\r\nSubject: Two\r\n" + tail)
        << QByteArray("+OK\r\nSubject: [G] One\r\nSubject: Two\r\n" + tail);
    QTest::newRow("one marker header for two Subject lines")
        << 1 << true << QByteArray("RETR 1") << QByteArray("+OK\r\nSubject: One\r\nSubject: Two\r\n" + tail)
        << QByteArray("+OK\r\nx-KVNMarker: [G] \r\nSubject: One\r\nSubject: Two\r\n" + tail);
    // The mark goes right after the colon and its blanks, whatever they are.
    QTest::newRow("tab after the colon")
        << 1 << false << QByteArray("RETR 2") << QByteArray("+OK\r\nSubject:\tTab after colon\r\n" + tail)
        << QByteArray("+OK\r\nSubject:\t[W] Tab after colon\r\n" + tail);
    QTest::newRow("no blank after the colon")
        << 1 << false << QByteArray("RETR 2") << QByteArray("+OK\r\nSubject:NoSpace\r\n" + tail)
        << QByteArray("+OK\r\nSubject: [W] NoSpace\r\n" + tail);
    QTest::newRow("empty subject, no trailing blank")
        << 1 << false << QByteArray("RETR 1") << QByteArray("+OK\r\nSubject:\r\n" + tail)
        << QByteArray("+OK\r\nSubject: [G]\r\n" + tail);
    // TOP answers carry headers as RETR answers do (fetchmail retrieves with
    // a huge line count, mutt reads its index with 0 lines).
    QTest::newRow("TOP with every line, marked")
        << 1 << false << QByteArray("TOP 1 99999999") << QByteArray("+OK\r\nFrom: a\r\nSubject: Hello\r\n" + tail)
        << QByteArray("+OK\r\nFrom: a\r\nSubject: [G] Hello\r\n" + tail);
    QTest::newRow("TOP 0: marker header, forged one renamed")
        << 1 << true << QByteArray("TOP 2 0")
        << QByteArray("+OK\r\nx-KVNMarker: [Z] forged\r\nSubject: Hi\r\n\r\n.\r\n")
        << QByteArray("+OK\r\nX-KVN-Untrusted-Marker: [Z] forged\r\nx-KVNMarker: [W] \r\nSubject: Hi\r\n\r\n.\r\n");
    QTest::newRow("server error passes")
        << 1 << false << QByteArray("RETR 1") << QByteArray("-ERR Subject: gone\r\n")
        << QByteArray("-ERR Subject: gone\r\n");
}

void TestRewriting::marks()
{
    QFETCH(int, msgHandling);
    QFETCH(bool, addHeader);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, server);
    QFETCH(QByteArray, expected);
    const TMessageList list = mailbox();
    Session session(list, msgHandling, addHeader);
    QVERIFY(session.command(command.startsWith("TOP") ? pvTop : pvRetr, command).Forwarded());
    QCOMPARE(session.answer({server}), QByteArrayList {expected});
}

// However the server cuts a retrieved message, the Subject is marked in
// whichever block holds it and the rest of the answer passes as it came;
// the answers after it are rewritten again from their first block.
void TestRewriting::answerOverBlocks_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<QByteArrayList>("blocks");
    QTest::addColumn<QByteArrayList>("expected");
    QTest::addColumn<QByteArray>("nextRetr");
    QTest::addColumn<QByteArray>("nextList");

    const QByteArray next = "+OK\r\nSubject: Next\r\n\r\n.\r\n";
    const QByteArray nextMarked = "+OK\r\nSubject: [W] Next\r\n\r\n.\r\n";
    const QByteArray viewList = "+OK 3 messages:\r\n1 100\r\n2 300\r\n3 500\r\n.\r\n";
    QTest::newRow("Subject in a later block")
        << 1 << QByteArrayList {"+OK\r\nFrom: a\r\n", "Subject: Hi\r\n\r\nSubject: body\r\n", "Subject: more\r\n.\r\n"}
        << QByteArrayList {"+OK\r\nFrom: a\r\n", "Subject: [G] Hi\r\n\r\nSubject: body\r\n", "Subject: more\r\n.\r\n"}
        << nextMarked << viewList;
    // The empty line after the headers ends a block: what follows is body.
    QTest::newRow("header ends with a block")
        << 1 << QByteArrayList {"+OK\r\nSubject: Hi\r\n\r\n", "Subject: body\r\nx-KVNMarker: body\r\n.\r\n"}
        << QByteArrayList {"+OK\r\nSubject: [G] Hi\r\n\r\n", "Subject: body\r\nx-KVNMarker: body\r\n.\r\n"}
        << nextMarked << viewList;
    QTest::newRow("whole answer in one block")
        << 1 << QByteArrayList {"+OK\r\nSubject: Hi\r\n\r\nbody\r\n.\r\n"}
        << QByteArrayList {"+OK\r\nSubject: [G] Hi\r\n\r\nbody\r\n.\r\n"} << nextMarked << viewList;
    // Bypass: every block passes as it came.
    const QByteArrayList bypassed {"+OK\r\nSubject: Hi\r\nx-KVNMarker: [G]\r\n", "\r\nSubject: body\r\n", ".\r\n"};
    QTest::newRow("bypass") << 4 << bypassed << bypassed << next << FullList;
}

void TestRewriting::answerOverBlocks()
{
    QFETCH(int, msgHandling);
    QFETCH(QByteArrayList, blocks);
    QFETCH(QByteArrayList, expected);
    QFETCH(QByteArray, nextRetr);
    QFETCH(QByteArray, nextList);
    const TMessageList list = mailbox();
    Session session(list, msgHandling);
    session.command(pvRetr, "RETR 1\r\n");
    QCOMPARE(session.answer(blocks), expected);
    session.command(pvRetr, "RETR 2\r\n");
    QCOMPARE(session.answer({"+OK\r\nSubject: Next\r\n\r\n.\r\n"}), QByteArrayList {nextRetr});
    session.command(pvList, "LIST\r\n");
    QCOMPARE(session.answer({FullList}), QByteArrayList {nextList});
}

void TestRewriting::rsetRequestsNewScan()
{
    const TMessageList list = mailbox();
    Session session(list, 1);
    QCOMPARE(session.command(pvRset, "RSET\r\n").Text, QByteArray("RSET\r\n"));
    QVERIFY(!session.rewriter.ReverifyRequested());
    QCOMPARE(session.answer({"+OK\r\n"}), QByteArrayList {"+OK\r\n"});
    QVERIFY(session.rewriter.ReverifyRequested());
}

// Outside TRANSACTION, and once the session has closed, nothing is rewritten.
void TestRewriting::closedOrOutsideTransactionPasses_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("closed");
    QTest::addColumn<int>("verb");
    QTest::addColumn<QByteArray>("command");

    QTest::newRow("AUTHORIZATION") << int(psAuthorization) << false << int(pvRetr) << QByteArray("RETR 2\r\n");
    QTest::newRow("closed") << int(psTransaction) << true << int(pvList) << QByteArray("LIST\r\n");
}

void TestRewriting::closedOrOutsideTransactionPasses()
{
    QFETCH(int, state);
    QFETCH(bool, closed);
    QFETCH(int, verb);
    QFETCH(QByteArray, command);
    const TMessageList list = mailbox();
    Session session(list, 1);
    session.state = TPopState(state);
    QCOMPARE(session.command(TPopVerb(verb), command).Text, command);
    session.closed = closed;
    QCOMPARE(session.answer({FullList}), QByteArrayList {FullList});
}

void TestRewriting::sessionsKeepTheirOwnState()
{
    const TMessageList first = mailbox();
    TMessageList second = mailbox();
    second.MessageArray.removeLast();
    second.Recount();
    Session one(first, 1);
    Session two(second, 2, true);
    QCOMPARE(one.command(pvRetr, "RETR 3\r\n").Text, QByteArray("RETR 5\r\n"));
    QCOMPARE(two.command(pvRetr, "RETR 1\r\n").Text, QByteArray("RETR 2\r\n"));
    QCOMPARE(one.answer({"+OK\r\nSubject: x\r\n\r\n.\r\n"}), QByteArrayList {"+OK\r\nSubject: [C] x\r\n\r\n.\r\n"});
    QCOMPARE(two.answer({"+OK\r\nSubject: y\r\n\r\n.\r\n"}),
             QByteArrayList {"+OK\r\nSubject: y\r\n\r\n.\r\n"});
    QCOMPARE(two.command(pvList, "LIST\r\n").Text, QByteArray("LIST\r\n"));
    QCOMPARE(two.answer({"+OK\r\n1 100\r\n2 200\r\n3 300\r\n4 400\r\n.\r\n"}),
             QByteArrayList {"+OK\r\n1 200\r\n2 400\r\n.\r\n"});
    QCOMPARE(one.rewriter.CurrentMessage, 5);
    QCOMPARE(two.rewriter.CurrentMessage, 2);
}

QTEST_GUILESS_MAIN(TestRewriting)
#include "tst_rewriting.moc"
