// The mail program's command lines as the session parses them, once each:
// the word, the arguments, the rest that a password keeps its blanks in, the
// table's row, and whether a "+OK" answer to it is a listing.
#include "PopCommand.h"

#include <QTest>


namespace {
// A row the table does not have.
constexpr int NoRow = -1;
} // namespace

class TestPopCommand : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void everyWordHasOneRow();
};

void TestPopCommand::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("word");
    QTest::addColumn<QByteArrayList>("args");
    QTest::addColumn<QByteArray>("rest");
    QTest::addColumn<int>("verb");
    QTest::addColumn<bool>("multiLine");
    QTest::addColumn<bool>("number");
    // Plain: a strict server reads the same word.
    QTest::addColumn<bool>("plain");
    QTest::addColumn<QByteArray>("normalised");

    QTest::newRow("USER") << QByteArray("USER bob\r\n") << QByteArray("USER") << QByteArrayList{"bob"}
                          << QByteArray("bob") << int(pvUser) << false << false << true << QByteArray("USER bob");
    QTest::newRow("password with blanks") << QByteArray("pass  secret word\r\n") << QByteArray("PASS")
                                          << QByteArrayList{"secret", "word"} << QByteArray("secret word")
                                          << int(pvPass) << false << false << true << QByteArray("PASS secret word");
    QTest::newRow("bare LIST is a listing") << QByteArray("LIST\r\n") << QByteArray("LIST") << QByteArrayList{}
                                            << QByteArray() << int(pvList) << true << false << true
                                            << QByteArray("LIST");
    QTest::newRow("LIST of one message") << QByteArray("list 2\r\n") << QByteArray("LIST") << QByteArrayList{"2"}
                                         << QByteArray("2") << int(pvList) << false << true << true
                                         << QByteArray("LIST 2");
    QTest::newRow("TOP with tab runs") << QByteArray("top\t \t3 10\r\n") << QByteArray("TOP")
                                       << QByteArrayList{"3", "10"} << QByteArray("3 10") << int(pvTop) << true
                                       << true << false << QByteArray("TOP 3 10");
    QTest::newRow("RETR without its line end") << QByteArray("RETR 1") << QByteArray("RETR") << QByteArrayList{"1"}
                                               << QByteArray("1") << int(pvRetr) << true << true << true
                                               << QByteArray("RETR 1");
    QTest::newRow("bare AUTH lists mechanisms") << QByteArray("AUTH\r\n") << QByteArray("AUTH") << QByteArrayList{}
                                                << QByteArray() << int(pvAuth) << true << false << true
                                                << QByteArray("AUTH");
    QTest::newRow("AUTH PLAIN") << QByteArray("AUTH PLAIN\r\n") << QByteArray("AUTH") << QByteArrayList{"PLAIN"}
                                << QByteArray("PLAIN") << int(pvAuth) << false << false << true
                                << QByteArray("AUTH PLAIN");
    QTest::newRow("CAPA") << QByteArray("CAPA\r\n") << QByteArray("CAPA") << QByteArrayList{} << QByteArray()
                          << int(pvCapa) << true << false << true << QByteArray("CAPA");
    QTest::newRow("word longer than a command") << QByteArray("RETRX 3\r\n") << QByteArray("RETRX")
                                                << QByteArrayList{"3"} << QByteArray("3") << NoRow << false << true
                                                << true << QByteArray("RETRX 3");
    // As a lenient server reads them: white space before the word skipped,
    // vertical tabs, form feeds and CRs separate like blanks.
    QTest::newRow("blank before the word") << QByteArray(" RETR 1\r\n") << QByteArray("RETR") << QByteArrayList{"1"}
                                           << QByteArray("1") << int(pvRetr) << true << true << false
                                           << QByteArray("RETR 1");
    QTest::newRow("tab before a bare LIST") << QByteArray("\tLIST\r\n") << QByteArray("LIST") << QByteArrayList{}
                                            << QByteArray() << int(pvList) << true << false << false
                                            << QByteArray("LIST");
    QTest::newRow("vertical tab after RETR") << QByteArray("RETR\v1\r\n") << QByteArray("RETR") << QByteArrayList{"1"}
                                             << QByteArray("1") << int(pvRetr) << true << true << false
                                             << QByteArray("RETR 1");
    QTest::newRow("form feed after LIST") << QByteArray("LIST\f1\r\n") << QByteArray("LIST") << QByteArrayList{"1"}
                                          << QByteArray("1") << int(pvList) << false << true << false
                                          << QByteArray("LIST 1");
    QTest::newRow("CR inside the line") << QByteArray("uidl\r2\r\n") << QByteArray("UIDL") << QByteArrayList{"2"}
                                        << QByteArray("2") << int(pvUidl) << false << true << false
                                        << QByteArray("UIDL 2");
    QTest::newRow("every kind before and between") << QByteArray("\v\f \ttop\f\v2\t\r0\v\r\n") << QByteArray("TOP")
                                                   << QByteArrayList{"2", "0"} << QByteArray("2\t\r0\v") << int(pvTop)
                                                   << true << true << false << QByteArray("TOP 2 0");
    QTest::newRow("blank before CAPA") << QByteArray(" CAPA\r\n") << QByteArray("CAPA") << QByteArrayList{}
                                       << QByteArray() << int(pvCapa) << true << false << false << QByteArray("CAPA");
    QTest::newRow("vertical tab after QUIT") << QByteArray("QUIT\v\r\n") << QByteArray("QUIT") << QByteArrayList{}
                                             << QByteArray() << int(pvQuit) << false << false << false
                                             << QByteArray("QUIT");
    // A NUL ends the line for a server written in C; a vertical tab or form
    // feed inside a plain-looking line would break it for a server that
    // breaks lines there. Such lines go on spelled anew.
    QTest::newRow("NUL after LIST") << QByteArray("LIST\0\r\n", 7) << QByteArray("LIST") << QByteArrayList{}
                                    << QByteArray() << int(pvList) << true << false << false << QByteArray("LIST");
    QTest::newRow("NUL inside STAT's line") << QByteArray("STAT\0 1\r\n", 9) << QByteArray("STAT")
                                            << QByteArrayList{"1"} << QByteArray("1") << int(pvStat) << false << true
                                            << false << QByteArray("STAT 1");
    QTest::newRow("vertical tab after a plain word") << QByteArray("NOOP a\vRETR 2\r\n") << QByteArray("NOOP")
                                                     << QByteArrayList{"a", "RETR", "2"} << QByteArray("a\vRETR 2")
                                                     << int(pvNoop) << false << true << false
                                                     << QByteArray("NOOP a RETR 2");
    QTest::newRow("unknown word keeps its letters") << QByteArray("xFoo\fLIST\r\n") << QByteArray("XFOO")
                                                    << QByteArrayList{"LIST"} << QByteArray("LIST") << NoRow << false
                                                    << false << false << QByteArray("xFoo LIST");
    // A login keeps its user name and password byte for byte.
    QTest::newRow("password after a vertical tab") << QByteArray("\tPASS\v a\vb c\r\n") << QByteArray("PASS")
                                                   << QByteArrayList{"a", "b", "c"} << QByteArray("a\vb c")
                                                   << int(pvPass) << false << false << false
                                                   << QByteArray("PASS a\vb c");
    QTest::newRow("only white space") << QByteArray(" \v\t\r\n") << QByteArray() << QByteArrayList{} << QByteArray()
                                      << NoRow << false << false << false << QByteArray();
}

void TestPopCommand::parse()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, word);
    QFETCH(QByteArrayList, args);
    QFETCH(QByteArray, rest);
    QFETCH(int, verb);
    QFETCH(bool, multiLine);
    QFETCH(bool, number);
    QFETCH(bool, plain);
    QFETCH(QByteArray, normalised);
    const rCommandLine command = SplitCommandLine(line);
    QCOMPARE(command.Text, line);
    QCOMPARE(command.Word, word);
    QCOMPARE(command.Args, args);
    QCOMPARE(command.Rest, rest);
    QCOMPARE(command.Entry ? int(command.Entry->Verb) : NoRow, verb);
    QCOMPARE(command.MultiLineAnswer(), multiLine);
    QCOMPARE(command.HasNumberArgument(), number);
    QCOMPARE(command.Plain, plain);
    QCOMPARE(command.Normalised(), normalised);
}

// Each verb finds its own row, and each row its word.
void TestPopCommand::everyWordHasOneRow()
{
    for (const rPopCommandEntry &entry : PopCommandTable) {
        const rCommandLine command = SplitCommandLine(QByteArray(entry.Word) + "\r\n");
        QCOMPARE(command.Entry, &entry);
        QCOMPARE(&CommandRow(entry.Verb), &entry);
    }
}

QTEST_GUILESS_MAIN(TestPopCommand)
#include "tst_popcommand.moc"
