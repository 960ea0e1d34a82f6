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

    QTest::newRow("USER") << QByteArray("USER bob\r\n") << QByteArray("USER") << QByteArrayList{"bob"}
                          << QByteArray("bob") << int(pvUser) << false << false;
    QTest::newRow("password with blanks") << QByteArray("pass  secret word\r\n") << QByteArray("PASS")
                                          << QByteArrayList{"secret", "word"} << QByteArray("secret word")
                                          << int(pvPass) << false << false;
    QTest::newRow("bare LIST is a listing") << QByteArray("LIST\r\n") << QByteArray("LIST") << QByteArrayList{}
                                            << QByteArray() << int(pvList) << true << false;
    QTest::newRow("LIST of one message") << QByteArray("list 2\r\n") << QByteArray("LIST") << QByteArrayList{"2"}
                                         << QByteArray("2") << int(pvList) << false << true;
    QTest::newRow("TOP with tab runs") << QByteArray("top\t \t3 10\r\n") << QByteArray("TOP")
                                       << QByteArrayList{"3", "10"} << QByteArray("3 10") << int(pvTop) << true
                                       << true;
    QTest::newRow("RETR without its line end") << QByteArray("RETR 1") << QByteArray("RETR") << QByteArrayList{"1"}
                                               << QByteArray("1") << int(pvRetr) << true << true;
    QTest::newRow("bare AUTH lists mechanisms") << QByteArray("AUTH\r\n") << QByteArray("AUTH") << QByteArrayList{}
                                                << QByteArray() << int(pvAuth) << true << false;
    QTest::newRow("AUTH PLAIN") << QByteArray("AUTH PLAIN\r\n") << QByteArray("AUTH") << QByteArrayList{"PLAIN"}
                                << QByteArray("PLAIN") << int(pvAuth) << false << false;
    QTest::newRow("CAPA") << QByteArray("CAPA\r\n") << QByteArray("CAPA") << QByteArrayList{} << QByteArray()
                          << int(pvCapa) << true << false;
    QTest::newRow("word longer than a command") << QByteArray("RETRX 3\r\n") << QByteArray("RETRX")
                                                << QByteArrayList{"3"} << QByteArray("3") << NoRow << false << true;
    // A line that begins with a blank has no word; its answer is judged by
    // its first word all the same.
    QTest::newRow("blank before the word") << QByteArray(" RETR 1\r\n") << QByteArray() << QByteArrayList{"RETR", "1"}
                                           << QByteArray("RETR 1") << NoRow << true << true;
    QTest::newRow("blank before a bare LIST") << QByteArray("\tLIST\r\n") << QByteArray() << QByteArrayList{"LIST"}
                                              << QByteArray("LIST") << NoRow << true << false;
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
    const rCommandLine command = SplitCommandLine(line);
    QCOMPARE(command.Text, line);
    QCOMPARE(command.Word, word);
    QCOMPARE(command.Args, args);
    QCOMPARE(command.Rest, rest);
    QCOMPARE(command.Entry ? int(command.Entry->Verb) : NoRow, verb);
    QCOMPARE(command.MultiLineAnswer(), multiLine);
    QCOMPARE(command.HasNumberArgument(), number);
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
