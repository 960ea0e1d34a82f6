#include "CentralServerDouble.h"
#include "UDPSocket.h"

#include <QElapsedTimer>
#include <qcoro/qcorotask.h>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using kvtest::Origin;
using Kind = CentralServerDouble::Kind;

Q_DECLARE_METATYPE(kvtest::Answer)

// The reply's text, or "<class>: <message>" of what Query raised.
static QByteArray outcome(TPlainUDPSocket &socket, const QByteArray &command, int timeout)
{
    try {
        return socket.Query(command, timeout);
    } catch (const kv::Exception &e) {
        return QByteArray(e.className()) + ": " + e.message().toLatin1();
    }
}

// The same through QueryAsync, the event loop running while it waits (the
// exception is caught inside: it must not cross waitFor).
static QCoro::Task<QByteArray> queryAsync(TPlainUDPSocket &socket, QByteArray command, int timeout)
{
    try {
        co_return co_await socket.QueryAsync(command, timeout);
    } catch (const kv::Exception &e) {
        co_return QByteArray(e.className()) + ": " + e.message().toLatin1();
    }
}

static QByteArray asyncOutcome(TPlainUDPSocket &socket, const QByteArray &command, int timeout)
{
    return QCoro::waitFor(queryAsync(socket, command, timeout));
}

static QByteArrayList datagrams(const CentralServerDouble &server, bool incoming)
{
    QByteArrayList result;
    for (const auto &entry : server.log()) {
        if (entry.incoming == incoming)
            result.append(entry.datagram);
    }
    return result;
}

// A UDP port of 127.0.0.1 where nobody listens.
static int closedPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

class TestUDPSocket : public QObject
{
    Q_OBJECT
private slots:
    void sequenceNumbersCountPerSocketAndSurviveClose();
    void replies_data();
    void replies();
    void lateReplyIsDroppedAndTheNextRequestGetsItsOwn();
    void staleRepliesStretchTheWaitAtMostToTwiceTheTimeOut_data();
    void staleRepliesStretchTheWaitAtMostToTwiceTheTimeOut();
    void requestOver512BytesIsRefusedBeforeSending();
    void refusedPortRaisesNoServer();
    void remoteHostAndPort();
};

void TestUDPSocket::sequenceNumbersCountPerSocketAndSurviveClose()
{
    CentralServerDouble server;
    QVERIFY(server.isListening());
    server.script(Kind::Auth, "AUTHORIZE", {Answer::silence()});
    TPlainUDPSocket socket(0, server.port(Kind::Auth));
    socket.setRemoteHost(server.host());
    QVERIFY(socket.Open());
    QCOMPARE(outcome(socket, "PORTTEST", 1000), QByteArray("OK"));
    QCOMPARE(outcome(socket, "AUTHORIZE", 100), QByteArray("ENoResponse: No Response from Server\r\nOn:AUTHORIZE"));
    socket.Close();
    QVERIFY(socket.Open());
    QCOMPARE(outcome(socket, "PORTTEST", 1000), QByteArray("OK"));

    TPlainUDPSocket second(0, server.port(Kind::Auth));
    second.SetRemote(server.host(), server.port(Kind::Auth));
    QVERIFY(second.Open());
    QCOMPARE(outcome(second, "PORTTEST", 1000), QByteArray("OK"));

    // Exactly the framed requests, the failed one's number used up.
    QCOMPARE(datagrams(server, true),
             QByteArrayList({"0 PORTTEST", "1 AUTHORIZE", "2 PORTTEST", "0 PORTTEST"}));
    QCOMPARE(server.framingErrors(), QStringList());
}

void TestUDPSocket::replies_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray none = "ENoResponse: No Response from Server\r\nOn:PORTTEST";
    const QByteArray longest(510, 'r'); // "0 " + 510 bytes = 512

    QTest::newRow("OK") << Answer("OK") << QByteArray("OK");
    QTest::newRow("blanks in the text are kept") << Answer(" a  b ") << QByteArray(" a  b ");
    QTest::newRow("DENIED is a reply") << Answer("DENIED") << QByteArray("DENIED");
    QTest::newRow("authorisation") << Answer::authorization("C7x", 30, "127.0.0.1")
                                   << QByteArray("C7x,30 127.0.0.1");
    QTest::newRow("stamp line") << Answer(kvtest::stampLine("S1", "127.0.0.1"))
                                << QByteArray("x-KESTRELVANE: S1:127.0.0.1");
    QTest::newRow("550") << Answer("550 Too many recipients") << QByteArray("550 Too many recipients");
    QTest::newRow("512 bytes in all") << Answer(longest) << longest;
    QTest::newRow("over 512 bytes is no reply") << Answer::raw("0 " + QByteArray(511, 'r')) << none;
    QTest::newRow("sequence number alone") << Answer::sequenceOnly() << none;
    QTest::newRow("sequence number and blank") << Answer::sequenceAndBlank() << none;
    QTest::newRow("silence") << Answer::silence() << none;
    QTest::newRow("too late") << Answer("OK").after(500) << none;
    QTest::newRow("from another port") << Answer("OK").from(Origin::OtherPort) << none;
    QTest::newRow("from another address") << Answer("OK").from(Origin::OtherAddress) << none;
    QTest::newRow("forged first, then the server")
        << Answer("BAD").from(Origin::OtherPort).then(Answer("OK").after(50)) << QByteArray("OK");
    QTest::newRow("older number, then right") << Answer("old").withSequence(-1).then("OK") << QByteArray("OK");
    QTest::newRow("newer number, then right") << Answer("new").withSequence(1).then("OK") << QByteArray("OK");
    QTest::newRow("oversized, then right")
        << Answer::raw("0 " + QByteArray(600, 'r')).then(Answer("OK").after(50)) << QByteArray("OK");
}

// Query and QueryAsync take the same datagrams as the reply.
void TestUDPSocket::replies()
{
    QFETCH(Answer, answer);
    QFETCH(QByteArray, expected);
    for (const auto query : {&outcome, &asyncOutcome}) {
        CentralServerDouble server;
        server.script(Kind::Auth, {answer});
        TPlainUDPSocket socket(0, server.port(Kind::Auth));
        socket.SetRemote(server.host(), server.port(Kind::Auth));
        QVERIFY(socket.Open());
        QCOMPARE(query(socket, "PORTTEST", 300), expected);
        // Every scripted datagram really went out.
        QTRY_COMPARE(datagrams(server, false).size(), answer.datagrams().size());
    }
}

void TestUDPSocket::lateReplyIsDroppedAndTheNextRequestGetsItsOwn()
{
    CentralServerDouble server;
    server.script(Kind::Verify, {Answer("first").after(250), Answer("second").after(250)});
    TPlainUDPSocket socket(0, server.port(Kind::Verify));
    socket.SetRemote(server.host(), server.port(Kind::Verify));
    QVERIFY(socket.Open());
    QCOMPARE(outcome(socket, "VALIDATE a:b", 150), QByteArray("ENoResponse: No Response from Server\r\nOn:VALIDATE a:b"));
    QCOMPARE(outcome(socket, "VALIDATE c:d", 2000), QByteArray("second"));
    // The late reply came in while the second request waited.
    QTRY_COMPARE(datagrams(server, false), QByteArrayList({"0 first", "1 second"}));
}

void TestUDPSocket::staleRepliesStretchTheWaitAtMostToTwiceTheTimeOut_data()
{
    QTest::addColumn<int>("replyAfter"); // -1: no right reply
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");
    // Time-out 200 ms; a stale datagram every 100 ms for 1.2 s.
    QTest::newRow("flood without reply ends at twice the time-out")
        << -1 << QByteArray("ENoResponse: No Response from Server\r\nOn:STAMP c:a@b") << 300 << 650;
    QTest::newRow("reply after the time-out but within the stretch") << 330 << QByteArray("x-stamp") << 300 << 650;
}

void TestUDPSocket::staleRepliesStretchTheWaitAtMostToTwiceTheTimeOut()
{
    QFETCH(int, replyAfter);
    QFETCH(QByteArray, expected);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);
    CentralServerDouble server;
    Answer flood;
    for (int ms = 100; ms <= 1200; ms += 100)
        flood.then(Answer("stale").withSequence(-1).after(ms));
    if (replyAfter >= 0)
        flood.then(Answer("x-stamp").after(replyAfter));
    server.script(Kind::Foreward, {flood});
    TPlainUDPSocket socket(0, server.port(Kind::Foreward));
    socket.SetRemote(server.host(), server.port(Kind::Foreward));
    QVERIFY(socket.Open());
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(outcome(socket, "STAMP c:a@b", 200), expected);
    const qint64 elapsed = clock.elapsed();
    QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QString::number(elapsed)));
}

void TestUDPSocket::requestOver512BytesIsRefusedBeforeSending()
{
    CentralServerDouble server;
    TPlainUDPSocket socket(0, server.port(Kind::Foreward));
    socket.SetRemote(server.host(), server.port(Kind::Foreward));
    QVERIFY(socket.Open());
    const QByteArray fits = "STAMP c:" + QByteArray(502, 'a'); // "0 " + 510 = 512
    QCOMPARE(outcome(socket, fits, 1000).left(15), QByteArray("x-KESTRELVANE: "));
    const QByteArray tooLong = "STAMP c:" + QByteArray(503, 'a'); // "1 " + 511 = 513
    QCOMPARE(outcome(socket, tooLong, 1000),
             QByteArray("ERequestTooLong: Request too long for the server: 513 bytes, at most 512"));
    QCOMPARE(outcome(socket, "PORTTEST", 1000), QByteArray("OK"));
    QCOMPARE(datagrams(server, true), QByteArrayList({"0 " + fits, "2 PORTTEST"}));
}

void TestUDPSocket::refusedPortRaisesNoServer()
{
    const int port = closedPort();
    TPlainUDPSocket socket(0, port);
    socket.SetRemote(QStringLiteral("127.0.0.1"), port);
    QVERIFY(socket.Open());
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(outcome(socket, "PORTTEST", 150), QByteArray("ENoServer: Server Unavailable"));
        // A refusal is believed only when no reply follows within the time-out.
        QVERIFY(clock.elapsed() >= 140);
        QVERIFY(clock.elapsed() < 1000);
    }
}

void TestUDPSocket::remoteHostAndPort()
{
    QCOMPARE(TPlainUDPSocket::LookupHostAddress(QStringLiteral("localhost")), QStringLiteral("127.0.0.1"));
    QCOMPARE(TPlainUDPSocket::LookupHostAddress(QStringLiteral("127.0.0.1")), QStringLiteral("127.0.0.1"));
    QCOMPARE(TPlainUDPSocket::LookupHostAddress(QString()), QString());

    CentralServerDouble server;
    TPlainUDPSocket socket(0, server.port(Kind::Auth));
    QCOMPARE(outcome(socket, "PORTTEST", 100), QByteArray("Exception: Error: the request socket is not open"));
    QVERIFY(socket.Open());
    QCOMPARE(outcome(socket, "PORTTEST", 100), QByteArray("Exception: Host not found: "));
    socket.SetRemote(QStringLiteral("localhost"), server.port(Kind::Trust));
    QCOMPARE(outcome(socket, "localhost", 1000), QByteArray("OK"));
    // Pointed elsewhere while open, the socket follows.
    socket.setRemotePort(server.port(Kind::Verify));
    QCOMPARE(outcome(socket, "VALIDATE s:a@b", 1000), QByteArray("OK"));
    QCOMPARE(server.texts(Kind::Trust), QByteArrayList({"localhost"}));
    QCOMPARE(server.texts(Kind::Verify), QByteArrayList({"VALIDATE s:a@b"}));
    QCOMPARE(socket.sequence(), 4);
}

QTEST_GUILESS_MAIN(TestUDPSocket)
#include "tst_udpsocket.moc"
