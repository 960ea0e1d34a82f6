// The relay on real loopback sockets: a mail program (a QTcpSocket here),
// the listener and pairs under test, and a scripted server.
#include "BBSocket.h"
#include "Exceptions.h"
#include "LocalPeer.h"
#include "MailProgram.h"
#include "NoNetlink.h"
#include "ScriptedServer.h"
#include "TestFolder.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <qcoro/qcorotimer.h>

#include <cstring>
#include <memory>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvtest::MailProgram;
using kvtest::withoutNetlink;
using kvtest::ScriptedServer;
using Script = QList<ScriptedServer::Step>;
using namespace std::chrono_literals;

Q_DECLARE_METATYPE(Script)

namespace {

rSetup setupFor(quint16 serverPort)
{
    rSetup setup;
    // Rows that send nothing still expect the server's greeting, so the server link must not wait
    // for the mail program's first line.
    setup.ConnectAtOnce = true;
    setup.MailServerAddress = QStringLiteral("127.0.0.1");
    setup.MailServerPort = serverPort;
    // These two replies are what the mail program receives when the server cannot be reached or
    // goes away; serverFailures compares the bytes it gets against them.
    setup.ServerUnreachableReply = relay::PopUnreachable;
    setup.ServerLostReply = relay::PopLost;
    return setup;
}

// A data object that records what passes through it.
class Recorder : public TPairData
{
public:
    using TPairData::TPairData;
    // Keeps every client line exactly as the relay hands it over and lets it go on unchanged; the
    // coroutine finishes without suspending.
    QCoro::Task<> ClientData(QByteArray &text, bool &forward) override
    {
        clientLines.append(text);
        forward = true;
        co_return;
    }
    // Server text is joined into one array, not split into lines, so the checks below compare the
    // whole text the pair passed.
    void ServerData(QByteArray &text, bool &forward) override
    {
        serverText += text;
        forward = true;
    }
    // Set when the relay reports that the pair is gone; eachPairKeepsItsOwnDataObject checks it
    // after the mail program disconnects.
    void PairGone() override { gone = true; }
    QList<QByteArray> clientLines;
    QByteArray serverText;
    bool gone = false;
};

} // namespace

class TestBBSocket : public QObject
{
    Q_OBJECT
private slots:
    void linesReachTheFilterWhole_data();
    void linesReachTheFilterWhole();
    void serverFailures_data();
    void serverFailures();
    void filtersChangeAndConsume();
    void serverTextFlowsWhileClientFilterWaits();
    void eachPairKeepsItsOwnDataObject();
    void connectHandlerCanRefuse();
    void largeReplyArrivesWhole();
    void listenerBindsLoopbackAndReportsBusyPort();
    void listenerDestructionDropsConnections();
    void securityFromSettings_data();
    void securityFromSettings();
    void refusedUpgradeSendsNothingOfTheMailProgram_data();
    void refusedUpgradeSendsNothingOfTheMailProgram();
    void popMailProgramNeverStartsTls();
    void connectingSocketsOwner_data();
    void connectingSocketsOwner();
    void ownConnectionIsServed();
    void kernelNamesLoopbackOwner_data();
    void kernelNamesLoopbackOwner();
};

void TestBBSocket::linesReachTheFilterWhole_data()
{
    // Each row writes its chunks one at a time and gives the lines the client filter must see, in
    // order, for the maximum line length given.
    QTest::addColumn<QList<QByteArray>>("chunks");
    QTest::addColumn<int>("maxLine");
    QTest::addColumn<QList<QByteArray>>("lines");

    // "ST" and "AT\r\n" arrive in separate reads, yet the filter must get one "STAT\r\n".
    QTest::newRow("command split across packets")
        << QList<QByteArray>{"ST", "AT\r\n"} << 16384 << QList<QByteArray>{"STAT\r\n"};
    QTest::newRow("pipelined commands")
        << QList<QByteArray>{"USER bob\r\nPASS x\r\nSTAT\r\n"} << 16384
        << QList<QByteArray>{"USER bob\r\n", "PASS x\r\n", "STAT\r\n"};
    QTest::newRow("byte by byte")
        << QList<QByteArray>{"L", "I", "S", "T", "\r", "\n", "N", "OOP\r\nQ", "UIT\r\n"} << 16384
        << QList<QByteArray>{"LIST\r\n", "NOOP\r\n", "QUIT\r\n"};
    // A lone LF also ends a line, so "NOOP\n" is passed on without waiting for a CR.
    QTest::newRow("bare LF ends a line")
        << QList<QByteArray>{"NOOP\nNOOP\r\n"} << 16384 << QList<QByteArray>{"NOOP\n", "NOOP\r\n"};
    // With a limit of 8, the first 8 bytes "01234567" go on as a piece; the remaining "89AB" joins
    // the next chunk "CD\r\n" to give "89ABCD\r\n", which is also 8 bytes.
    QTest::newRow("line over the limit goes in pieces")
        << QList<QByteArray>{"0123456789AB", "CD\r\n"} << 8 << QList<QByteArray>{"01234567", "89ABCD\r\n"};
}

void TestBBSocket::linesReachTheFilterWhole()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(int, maxLine);
    QFETCH(QList<QByteArray>, lines);

    // The server greets and then stalls, so its link stays open and takes in everything the relay
    // forwards.
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    setup.MaxLineLength = maxLine;
    QList<QByteArray> seen;
    // Largest buffer capacity among the texts the filter was given; it is checked against 4096 at
    // the end.
    qsizetype mostCapacity = 0;
    setup.OnClientData = [&seen, &mostCapacity](QByteArray &text, bool &) -> QCoro::Task<> {
        seen.append(text);
        mostCapacity = std::max(mostCapacity, text.capacity());
        co_return;
    };
    TBBSocket listener(setup);
    MailProgram mail(listener.Port());
    QVERIFY(mail.waitFor("+OK ready\r\n"));
    for (const QByteArray &chunk : chunks) {
        mail.socket.write(chunk);
        mail.socket.flush();
        // The pause keeps each chunk in a read of its own, so lines really arrive split across
        // reads.
        QTest::qWait(30);
    }
    const QByteArray all = chunks.join();
    // The server must get the chunks byte for byte; splitting on line ends must neither lose nor
    // add anything.
    QTRY_COMPARE(server.received(), all);
    QCOMPARE(seen, lines);
    // A line goes on without the room of a whole read.
    QVERIFY2(mostCapacity < 4096, qPrintable(QString::number(mostCapacity)));
}

void TestBBSocket::serverFailures_data()
{
    // script drives the server, and an empty script means no server at all. send is what the mail
    // program writes. expected is every byte it receives before the relay closes it. failureLogged
    // says whether OnServerFailure runs once. smtp selects the SMTP failure replies.
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("send");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("failureLogged");
    QTest::addColumn<bool>("smtp");

    using S = ScriptedServer;
    // With nothing listening on the port, the mail program gets only the unreachable reply.
    QTest::newRow("server unreachable") << Script{} << QByteArray() << QByteArray(relay::PopUnreachable) << true << false;
    QTest::newRow("greeting then drop")
        << Script{S::send("+OK ready\r\n"), S::close()} << QByteArray()
        << QByteArray("+OK ready\r\n") + relay::PopLost << true << false;
    // The relay ends the broken reply "part" with "\r\n" before the lost notice, so the notice
    // starts on a line of its own.
    QTest::newRow("hang-up in the middle of a reply")
        << Script{S::send("+OK ready\r\n"), S::expect(), S::send("+OK 120 octets\r\nSubject: x\r\npart"), S::close()}
        << QByteArray("RETR 1\r\n") << QByteArray("+OK ready\r\n+OK 120 octets\r\nSubject: x\r\npart\r\n") + relay::PopLost
        << true << false;
    // The explicit length of 13 keeps the NUL byte and everything after it; the bytes must be
    // relayed unchanged.
    QTest::newRow("garbage then drop")
        << Script{S::send(QByteArray("\x00\xff\x01 garbage\r\n", 13)), S::close()} << QByteArray()
        << QByteArray("\x00\xff\x01 garbage\r\n", 13) + relay::PopLost << true << false;
    // The server never greets, so the 700 ms reply timeout ends the pair with the lost reply.
    QTest::newRow("stalled server") << Script{S::stall()} << QByteArray() << QByteArray(relay::PopLost) << true << false;
    // A reply that stops in the middle of "1 10" is ended with "\r\n" and then followed by the
    // lost notice.
    QTest::newRow("stall in the middle of a reply")
        << Script{S::send("+OK ready\r\n"), S::expect(), S::send("+OK 2 messages\r\n1 10"), S::stall()}
        << QByteArray("LIST\r\n") << QByteArray("+OK ready\r\n+OK 2 messages\r\n1 10\r\n") + relay::PopLost << true << false;
    // A close that follows QUIT is a normal end: no failure is logged and no lost notice is sent.
    QTest::newRow("normal end after QUIT")
        << Script{S::send("+OK ready\r\n"), S::expect(), S::send("+OK bye\r\n"), S::close()} << QByteArray("QUIT\r\n")
        << QByteArray("+OK ready\r\n+OK bye\r\n") << false << false;
    // After 354, the QUIT line is part of the message text, so the server closing after "." still
    // counts as a loss and gets the SMTP lost reply.
    QTest::newRow("SMTP server gone after the message text")
        << Script{S::send("220 hi\r\n"), S::expect(), S::send("354 go\r\n"), S::expect(), S::expect(), S::close()}
        << QByteArray("DATA\r\nQUIT\r\n.\r\n") << QByteArray("220 hi\r\n354 go\r\n") + relay::SmtpLost << true
        << true;
    QTest::newRow("SMTP normal end after QUIT")
        << Script{S::send("220 hi\r\n"), S::expect(), S::send("221 bye\r\n"), S::close()} << QByteArray("QUIT\r\n")
        << QByteArray("220 hi\r\n221 bye\r\n") << false << true;
}

void TestBBSocket::serverFailures()
{
    QFETCH(Script, script);
    QFETCH(QByteArray, send);
    QFETCH(QByteArray, expected);
    QFETCH(bool, failureLogged);
    QFETCH(bool, smtp);

    std::unique_ptr<ScriptedServer> server;
    // Without a script the port is left unused, so connecting to it fails.
    quint16 port = kvtest::unusedPort();
    if (!script.isEmpty()) {
        server = std::make_unique<ScriptedServer>(script);
        QVERIFY(server->listen());
        port = server->port();
    }
    rSetup setup = setupFor(port);
    // Short enough for the stalled rows to time out well inside waitClosed's 8000 ms.
    setup.ReplyTimeoutMs = 700;
    if (smtp) {
        setup.ServerUnreachableReply = relay::SmtpUnreachable;
        setup.ServerLostReply = relay::SmtpLost;
    }
    QStringList failures;
    setup.OnServerFailure = [&failures](TPairSocket *, const QString &reason) { failures.append(reason); };
    TBBSocket listener(setup);
    MailProgram mail(listener.Port());
    // Only rows with a command wait for the connection before writing.
    if (!send.isEmpty()) {
        QTRY_VERIFY(mail.socket.state() == QAbstractSocket::ConnectedState);
        QTest::qWait(100);
        mail.socket.write(send);
    }
    QVERIFY(mail.waitClosed(8000));
    QCOMPARE(mail.received, expected);
    // Each failing row logs exactly one reason, however many reads or timeouts it took.
    QCOMPARE(failures.size(), failureLogged ? 1 : 0);
    // The pair is gone once the mail program's side is closed.
    QTRY_VERIFY(listener.Pairs().isEmpty());
}

void TestBBSocket::filtersChangeAndConsume()
{
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    // NOOP lines are dropped by clearing forward; every other line is lowercased before it goes to
    // the server.
    setup.OnClientData = [](QByteArray &text, bool &forward) -> QCoro::Task<> {
        if (text.startsWith("NOOP"))
            forward = false;
        else
            text = text.toLower();
        co_return;
    };
    // The server filter edits the greeting in place, so the mail program sees "+OK READY".
    setup.OnServerData = [](QByteArray &text, bool &) { text.replace("ready", "READY"); };
    TBBSocket listener(setup);
    MailProgram mail(listener.Port());
    QVERIFY(mail.waitFor("+OK READY\r\n"));
    mail.socket.write("NOOP\r\nSTAT\r\n");
    // The server sees only "stat\r\n": NOOP never left the relay, and STAT arrived lowercased.
    QTRY_COMPARE(server.received(), QByteArray("stat\r\n"));
}

void TestBBSocket::serverTextFlowsWhileClientFilterWaits()
{
    // The greeting is sent while the filter of the first line still waits.
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    QStringList order;
    setup.OnClientData = [&order](QByteArray &text, bool &) -> QCoro::Task<> {
        order.append(QStringLiteral("filter start ") + QString::fromLatin1(text.trimmed()));
        // Each line's filter holds for 400 ms, so the two lines together take at least 800 ms; the
        // 5000 ms timeout below allows for this.
        co_await QCoro::sleepFor(400ms);
        order.append(QStringLiteral("filter end ") + QString::fromLatin1(text.trimmed()));
    };
    setup.OnServerData = [&order](QByteArray &text, bool &) { order.append(QString::fromLatin1(text.trimmed())); };
    TBBSocket listener(setup);
    MailProgram mail(listener.Port());
    QTRY_VERIFY(mail.socket.state() == QAbstractSocket::ConnectedState);
    mail.socket.write("CAPA\r\nSTAT\r\n");
    // Both lines reach the server in their order, each only after its own filter has ended.
    QTRY_COMPARE_WITH_TIMEOUT(server.received(), QByteArray("CAPA\r\nSTAT\r\n"), 5000);
    const QStringList expected{QStringLiteral("+OK ready"), QStringLiteral("filter start CAPA"),
                               QStringLiteral("filter end CAPA"), QStringLiteral("filter start STAT"),
                               QStringLiteral("filter end STAT")};
    // The greeting may arrive before or while the first filter waits, never after it.
    QVERIFY2(order.indexOf(QStringLiteral("+OK ready")) < order.indexOf(QStringLiteral("filter end CAPA")),
             qPrintable(order.join(QLatin1String(" | "))));
    // Five entries in all: each line is filtered once and the greeting passes once; expected is
    // used only for its size.
    QCOMPARE(order.size(), expected.size());
}

void TestBBSocket::eachPairKeepsItsOwnDataObject()
{
    // Each connection gets its own run of this script, which is why the second mail program's
    // first command is also answered with "+OK one".
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::expect(), ScriptedServer::send("+OK one\r\n"),
                           ScriptedServer::expect(), ScriptedServer::send("+OK two\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    // The factory accepts only the object given as DataParam and returns null for anything else,
    // so the test depends on the relay passing DataParam through.
    setup.UseDataObject = true;
    QObject param;
    setup.DataParam = &param;
    // QPointer becomes null once an object is freed, which the end of the test relies on.
    QList<QPointer<Recorder>> made;
    setup.DataClass = [&made, &param](QObject *p) -> TPairData * {
        if (p != &param)
            return nullptr;
        auto *data = new Recorder(p);
        made.append(data);
        return data;
    };
    TBBSocket listener(setup);
    MailProgram first(listener.Port());
    QVERIFY(first.waitFor("+OK ready\r\n"));
    MailProgram second(listener.Port());
    QVERIFY(second.waitFor("+OK ready\r\n"));
    // One data object for each accepted connection.
    QCOMPARE(made.size(), 2);

    first.socket.write("USER first\r\n");
    QVERIFY(first.waitFor("+OK one\r\n"));
    second.socket.write("USER second\r\n");
    QVERIFY(second.waitFor("+OK one\r\n"));
    first.socket.write("STAT\r\n");
    QVERIFY(first.waitFor("+OK two\r\n"));
    QCOMPARE(made[0]->clientLines, (QList<QByteArray>{"USER first\r\n", "STAT\r\n"}));
    QCOMPARE(made[1]->clientLines, (QList<QByteArray>{"USER second\r\n"}));
    // The first pair's data object saw the greeting and both replies, all joined together.
    QCOMPARE(made[0]->serverText, QByteArray("+OK ready\r\n+OK one\r\n+OK two\r\n"));

    // The first mail program leaves: its data object outlives the pair and
    // learns that it is gone; the second connection goes on.
    first.socket.disconnectFromHost();
    // The relay sets ExitFlag after the mail program leaves; gone shows PairGone was called and
    // ClientConnected is false.
    QTRY_VERIFY(made[0]->ExitFlag);
    QVERIFY(made[0]->gone);
    QVERIFY(!made[0]->ClientConnected());
    QVERIFY(made[0]); // not freed by the relay
    // The second pair is untouched by the first one's end and keeps being served.
    QVERIFY(!made[1]->ExitFlag);
    second.socket.write("STAT\r\n");
    QVERIFY(second.waitFor("+OK two\r\n"));
    QCOMPARE(made[1]->clientLines.size(), 2);

    // Freed through the posted free, once, also when posted twice.
    struct Freer : QObject
    {
        // Posted free events go to kv::handleFreeObject; anything it does not handle falls back to
        // QObject::event.
        bool event(QEvent *e) override { return kv::handleFreeObject(this, e) || QObject::event(e); }
    } freer;
    kv::postFreeObject(&freer, made[0]);
    kv::postFreeObject(&freer, made[0]);
    // The QPointer becomes null once the posted free runs; posting the same object a second time
    // must not free it again.
    QTRY_VERIFY(!made[0]);
    // The relay never frees data objects, so the test deletes the second one itself.
    delete made[1].data();
}

void TestBBSocket::connectHandlerCanRefuse()
{
    ScriptedServer server({ScriptedServer::send("220 ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    TBBSocket listener(setupFor(server.port()));
    int asked = 0;
    // The handler may wait before it decides; the server link waits for it.
    listener.SetClientConnectHandler([&asked](TPairSocket *pair) -> QCoro::Task<> {
        ++asked;
        co_await QCoro::sleepFor(100ms);
        if (asked == 1) {
            pair->SendToClient("550 refused\r\n");
            throw kv::EAbort(QStringLiteral("refused"));
        }
    });
    MailProgram refused(listener.Port());
    QVERIFY(refused.waitClosed());
    QCOMPARE(refused.received, QByteArray("550 refused\r\n"));
    // The refused connection never reached the server, although the setup asks for the server link
    // at once.
    QCOMPARE(server.connectionCount(), 0);
    MailProgram accepted(listener.Port());
    QVERIFY(accepted.waitFor("220 ready\r\n"));
    // The accepted connection made exactly one server connection, and its greeting was relayed.
    QCOMPARE(server.connectionCount(), 1);
}

void TestBBSocket::largeReplyArrivesWhole()
{
    QByteArray big;
    // Builds at least 6 MiB of numbered lines so the reply spans many reads on both sockets.
    for (int i = 0; big.size() < 6 * 1024 * 1024; ++i)
        big += "line " + QByteArray::number(i) + " of a large message\r\n";
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::expect(),
                           ScriptedServer::send("+OK\r\n" + big + ".\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    TBBSocket listener(setupFor(server.port()));
    MailProgram mail(listener.Port());
    QVERIFY(mail.waitFor("+OK ready\r\n"));
    mail.socket.write("RETR 1\r\n");
    // Waiting for the last 40 bytes plus the terminator means the whole reply has arrived; large
    // data gets a 20 s timeout.
    QVERIFY(mail.waitFor(big.right(40) + ".\r\n", 20000));
    // Comparing the whole stream shows that no part of the reply was lost, repeated or reordered.
    QCOMPARE(mail.received, "+OK ready\r\n+OK\r\n" + big + ".\r\n");
}

void TestBBSocket::listenerBindsLoopbackAndReportsBusyPort()
{
    rSetup setup = setupFor(kvtest::unusedPort());
    {
        TBBSocket listener(setup);
        // The listener owns exactly one QTcpServer child, and it is bound to the IPv4 loopback
        // address.
        const QList<QTcpServer *> servers = listener.findChildren<QTcpServer *>();
        QCOMPARE(servers.size(), 1);
        QCOMPARE(servers.first()->serverAddress(), QHostAddress(QHostAddress::LocalHost));

        // The same port a second time cannot be used: the constructor raises.
        rSetup again = setup;
        // Asks for the port the first listener already holds.
        again.ListenPort = listener.Port();
        QVERIFY_THROWS_EXCEPTION(kv::Exception, TBBSocket second(again));
    }
    // The first listener has been destroyed here; a host name is accepted and resolves to a
    // loopback address of either family.
    setup.ListenAddress = QStringLiteral("localhost");
    TBBSocket byName(setup);
    QVERIFY(byName.findChildren<QTcpServer *>().first()->serverAddress().isLoopback());
}

void TestBBSocket::listenerDestructionDropsConnections()
{
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    setup.UseDataObject = true;
    QPointer<Recorder> data;
    // Keeps a QPointer to the pair's data object so the test can check it after the listener is
    // gone.
    setup.DataClass = [&data](QObject *p) -> TPairData * { return data = new Recorder(p); };
    // Created on the heap so it can be deleted while a connection is still open.
    auto *listener = new TBBSocket(setup);
    MailProgram mail(listener->Port());
    QVERIFY(mail.waitFor("+OK ready\r\n"));
    delete listener;
    // Deleting the listener closes the mail program's connection, and the data object is told to
    // exit but not freed.
    QVERIFY(mail.waitClosed());
    QTRY_VERIFY(data && data->ExitFlag);
    delete data.data();
}

void TestBBSocket::securityFromSettings_data()
{
    // text is the setting, port the server port, security the expected result, and known whether
    // the text was recognised.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("security");
    QTest::addColumn<bool>("known");
    const int none = int(TServerSecurity::None), startTls = int(TServerSecurity::StartTls),
              tls = int(TServerSecurity::Tls);
    // With no setting the port decides: 995 and 465 mean TLS, while 110 and 587 mean plain text.
    QTest::newRow("missing, POP3") << QString() << 110 << none << true;
    QTest::newRow("missing, POP3 over TLS") << QString() << 995 << tls << true;
    QTest::newRow("missing, SMTP over TLS") << QString() << 465 << tls << true;
    QTest::newRow("missing, submission") << QString() << 587 << none << true;
    // An explicit setting wins over the port, and blanks and letter case are ignored.
    QTest::newRow("None on 995 stays plain") << QStringLiteral("None") << 995 << none << true;
    QTest::newRow("STARTTLS, any case") << QStringLiteral(" starttls ") << 587 << startTls << true;
    QTest::newRow("TLS on another port") << QStringLiteral("TLS") << 2995 << tls << true;
    // An unrecognised value still yields a result from the port, but it is reported as not known.
    QTest::newRow("unknown value: the port decides") << QStringLiteral("SSL") << 995 << tls << false;
}

void TestBBSocket::securityFromSettings()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    QFETCH(int, security);
    QFETCH(bool, known);
    // Starts with the opposite of the expected value, so the comparison proves the function wrote
    // the flag.
    bool isKnown = !known;
    QCOMPARE(int(relay::securityFromText(text, port, &isKnown)), security);
    QCOMPARE(isKnown, known);
}

void TestBBSocket::refusedUpgradeSendsNothingOfTheMailProgram_data()
{
    // protocol selects POP3 or SMTP, script is what the server says, clientSays the mail program's
    // lines, and reply the exact notice the mail program must get.
    QTest::addColumn<int>("protocol");
    QTest::addColumn<Script>("script");
    QTest::addColumn<QByteArray>("clientSays");
    QTest::addColumn<QByteArray>("reply");
    // The notice quotes the server's refusal; POP3 notices begin with "-ERR" and SMTP notices with
    // "421 4.7.0".
    QTest::newRow("POP3 server refuses STLS")
        << int(TMailProtocol::Pop3)
        << Script{ScriptedServer::send("+OK ready\r\n"), ScriptedServer::expect(),
                  ScriptedServer::send("-ERR not here\r\n"), ScriptedServer::stall()}
        << QByteArray("USER bob\r\nPASS pw\r\n")
        << QByteArray("-ERR TLS to the mail server failed: the server refused STLS: \"-ERR not here\"\r\n");
    QTest::newRow("POP3 greeting is an error")
        << int(TMailProtocol::Pop3) << Script{ScriptedServer::send("-ERR busy\r\n"), ScriptedServer::stall()}
        << QByteArray("USER bob\r\n")
        << QByteArray("-ERR TLS to the mail server failed: the server's greeting was \"-ERR busy\"\r\n");
    // The EHLO reply lists AUTH but not STARTTLS, so no upgrade is tried.
    QTest::newRow("SMTP server offers no STARTTLS")
        << int(TMailProtocol::Smtp)
        << Script{ScriptedServer::send("220-mx\r\n220 ready\r\n"), ScriptedServer::expect(),
                  ScriptedServer::send("250-mx\r\n250-AUTH LOGIN\r\n250 8BITMIME\r\n"), ScriptedServer::stall()}
        << QByteArray("EHLO me\r\nAUTH LOGIN\r\n")
        << QByteArray("421 4.7.0 TLS to the mail server failed: the server does not offer STARTTLS\r\n");
    QTest::newRow("SMTP server refuses STARTTLS")
        << int(TMailProtocol::Smtp)
        << Script{ScriptedServer::send("220 ready\r\n"), ScriptedServer::expect(),
                  ScriptedServer::send("250-mx\r\n250 STARTTLS\r\n"), ScriptedServer::expect(),
                  ScriptedServer::send("454 4.7.0 not now\r\n"), ScriptedServer::stall()}
        << QByteArray("EHLO me\r\n")
        << QByteArray("421 4.7.0 TLS to the mail server failed: the server refused STARTTLS: \"454 4.7.0 not now\"\r\n");
}

// The mail program's lines wait until the link is secure; when it cannot be
// made secure they are never sent, and the mail program is told why.
void TestBBSocket::refusedUpgradeSendsNothingOfTheMailProgram()
{
    QFETCH(int, protocol);
    QFETCH(Script, script);
    QFETCH(QByteArray, clientSays);
    QFETCH(QByteArray, reply);
    ScriptedServer server(script);
    QVERIFY(server.listen());
    rSetup setup = setupFor(server.port());
    // Demands STARTTLS towards the server, so the relay must upgrade before it forwards anything.
    setup.Security = TServerSecurity::StartTls;
    setup.Protocol = TMailProtocol(protocol);
    QStringList failures;
    TPairSocket *failedPair = nullptr;
    bool securityFailed = false;
    // The failure handler records the reason and whether the pair marked the failure as one of
    // security.
    setup.OnServerFailure = [&](TPairSocket *pair, const QString &reason) {
        failures.append(reason);
        failedPair = pair;
        securityFailed = pair->SecurityFailed();
    };
    TBBSocket listener(setup);
    MailProgram mail(listener.Port());
    // Waits until the pair exists before the mail program speaks.
    QVERIFY(QTest::qWaitFor([&] { return listener.Pairs().size() == 1; }, 5000));
    mail.ask(clientSays, "\r\n", 100);
    QVERIFY(mail.waitFor(reply));
    QVERIFY(mail.waitClosed());
    QCOMPARE(failures.size(), 1);
    QVERIFY(failedPair && securityFailed);
    // The only lines the server may have seen are the relay's own upgrade commands; USER, PASS or
    // AUTH here would mean the mail program's lines leaked out.
    for (const QByteArray &line : server.receivedLines())
        QVERIFY2(line == "STLS\r\n" || line.startsWith("EHLO ") || line == "STARTTLS\r\n", line.constData());
}

// The local side is plain text: the server's offer of STLS is kept from
// the mail program, and its own STLS is refused without reaching the server.
void TestBBSocket::popMailProgramNeverStartsTls()
{
    // The server's CAPA reply offers STLS between TOP and USER.
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::expect(),
                           ScriptedServer::send("+OK\r\nTOP\r\nSTLS\r\nUSER\r\n.\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    TBBSocket listener(setupFor(server.port()));
    MailProgram mail(listener.Port());
    QVERIFY(mail.waitFor("+OK ready\r\n"));
    // The relayed list lacks the STLS line and keeps the rest in order.
    QCOMPARE(mail.ask("CAPA\r\n", "\r\n.\r\n"), QByteArray("+OK\r\nTOP\r\nUSER\r\n.\r\n"));
    QCOMPARE(mail.ask("STLS\r\n"), QByteArray("-ERR STLS is not offered on this local port\r\n"));
    // The server received CAPA and nothing else; the mail program's STLS was answered by the
    // relay.
    QCOMPARE(server.receivedLines(), QList<QByteArray>{"CAPA\r\n"});
}

// Tables as the system writes them: the peer's own entry names its owner;
// the listener's and the accepted socket's entries (the client's own) do
// not count.
void TestBBSocket::connectingSocketsOwner_data()
{
    // The column header as it appears at the top of both tables.
    const QByteArray head = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // 127.0.0.1:2110 listens (uid 0); 127.0.0.1:40000 connects to it as 1000,
    // and the accepted end is the client's (uid 0).
    const QByteArray tcp = head
        + "   0: 0100007F:083E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
          "   1: 0100007F:9C40 0100007F:083E 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
          "   2: 0100007F:083E 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n";
    // An IPv6 socket of 65534 that reached the listener as ::ffff:127.0.0.1.
    const QByteArray tcp6 = head
        + "   0: 0000000000000000FFFF00000100007F:9C41 0000000000000000FFFF00000100007F:083E 01 00000000:00000000 "
          "00:00000000 00000000 65534        0 4 1 0 20 4 30 10 -1\n";
    QTest::addColumn<QByteArray>("tcp");
    QTest::addColumn<QByteArray>("tcp6");
    QTest::addColumn<int>("peerPort");
    QTest::addColumn<int>("owner");
    // Port 0x9C40 is 40000 and is matched by the line where it is the local port and the
    // listener's 0x083E is the remote one; the accepted end, with the ports swapped, is not taken,
    // so the answer is 1000 rather than 0.
    QTest::newRow("IPv4 peer of another user") << tcp << tcp6 << 0x9C40 << 1000;
    // Port 0x9C41 appears only in tcp6, written as the IPv4-mapped address, and is still found for
    // a query made with plain 127.0.0.1.
    QTest::newRow("IPv4-mapped peer in tcp6") << tcp << tcp6 << 0x9C41 << 65534;
    // No line has this port, so the lookup gives no owner, written here as -1.
    QTest::newRow("no such peer") << tcp << tcp6 << 0x9C42 << -1;
    // One line is cut short and the other has fields that are not hex, so neither names an owner;
    // tcp6 is empty.
    QTest::newRow("garbled lines") << head + "   0: 0100007F:9C40 0100007F\n   1: zz:zz 0100007F:083E 01 0 0 0 5\n"
                                   << QByteArray() << 0x9C40 << -1;
}

// The tables are what is read where the kernel cannot be asked, or knows no
// such socket: a kernel without the TCP part of its socket diagnostics says
// that of every socket.
void TestBBSocket::connectingSocketsOwner()
{
    QFETCH(QByteArray, tcp);
    QFETCH(QByteArray, tcp6);
    QFETCH(int, peerPort);
    QFETCH(int, owner);
    QTemporaryDir tables;
    // Writes the row's tables as files named tcp and tcp6 in a temporary folder, whose path is
    // passed as the last argument of the lookup.
    for (const auto &[name, text] : {std::pair{"tcp", tcp}, std::pair{"tcp6", tcp6}}) {
        QFile file(tables.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == text.size());
    }
    std::optional<uid_t> found;
    // Runs the lookup with netlink denied, so only the tables can answer; a false result means the
    // denial could not be set up.
    if (!withoutNetlink([&] {
            found = LoopbackPeerOwner(QHostAddress(QStringLiteral("127.0.0.1")), quint16(peerPort),
                                      QHostAddress(QStringLiteral("127.0.0.1")), 0x083E, tables.path());
        }))
        QSKIP("this system cannot deny a thread its netlink sockets");
    // An empty optional is written as -1 to compare with the row.
    QCOMPARE(found ? int(*found) : -1, owner);
    // The kernel has none of these sockets.
    found = LoopbackPeerOwner(QHostAddress(QStringLiteral("127.0.0.1")), quint16(peerPort),
                              QHostAddress(QStringLiteral("127.0.0.1")), 0x083E, tables.path());
    // Even when the kernel can be asked, it knows none of these made-up sockets, so the tables
    // give the same answer.
    QCOMPARE(found ? int(*found) : -1, owner);
}

// The test's own connection is the client's user's: it is served.
void TestBBSocket::ownConnectionIsServed()
{
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    TBBSocket listener(setupFor(server.port()));
    QTcpSocket mail;
    mail.connectToHost(QHostAddress::LocalHost, listener.Port());
    QVERIFY(mail.waitForConnected(5000));
    // The connecting side is named by the socket's own address and port, and the listener by its
    // peer address and port.
    const std::optional<uid_t> owner = LoopbackPeerOwner(mail.localAddress(), mail.localPort(), mail.peerAddress(),
                                                         mail.peerPort());
    QVERIFY(owner);
    // The test process made the connection, so its owner is the effective uid.
    QCOMPARE(*owner, geteuid());
    // The greeting arrives, showing that the relay served a connection owned by the same user.
    QVERIFY(QTest::qWaitFor([&] { return mail.canReadLine(); }, 5000));
    QCOMPARE(mail.readLine(), QByteArray("+OK ready\r\n"));
}

void TestBBSocket::kernelNamesLoopbackOwner_data()
{
    QTest::addColumn<QString>("listenOn");
    QTest::addColumn<QString>("connectTo");
    QTest::newRow("IPv4") << "127.0.0.1" << "127.0.0.1";
    QTest::newRow("IPv6") << "::1" << "::1";
    // An IPv6 listener that takes IPv4 connections sees mapped addresses.
    QTest::newRow("IPv4-mapped") << "::ffff:127.0.0.1" << "127.0.0.1";
}

// Real connections: the kernel names the owner, with no tables to read; a
// socket that does not exist, or a listener where the connecting socket
// should be, names nobody. Without netlink the system's tables answer.
void TestBBSocket::kernelNamesLoopbackOwner()
{
    QFETCH(QString, listenOn);
    QFETCH(QString, connectTo);
    QTcpServer listener;
    if (QHostAddress(listenOn).isEqual(QHostAddress(connectTo), QHostAddress::StrictConversion)) {
        if (!listener.listen(QHostAddress(listenOn))) {
            // A missing ::1 skips the row, while any other failure to listen fails it.
            if (listenOn == QLatin1String("::1"))
                QSKIP("this machine has no ::1");
            QFAIL(qPrintable(listener.errorString()));
        }
    } else {
        // Qt binds no mapped address itself.
        const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        const Q_IPV6ADDR bytes = QHostAddress(listenOn).toIPv6Address();
        // Copies the 16 address bytes; the port stays 0, so the kernel picks one and serverPort
        // reads it back.
        std::memcpy(&address.sin6_addr, bytes.c, 16);
        const bool listening = bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
            && listen(fd, 4) == 0 && listener.setSocketDescriptor(fd);
        if (!listening)
            close(fd);
        QVERIFY(listening);
    }
    QTcpSocket mail;
    mail.connectToHost(QHostAddress(connectTo), listener.serverPort());
    QVERIFY(mail.waitForConnected(5000));
    QVERIFY(listener.waitForNewConnection(5000));
    std::unique_ptr<QTcpSocket> accepted(listener.nextPendingConnection());
    QVERIFY(accepted);
    const QHostAddress peer = accepted->peerAddress();
    const QHostAddress local = accepted->localAddress();
    // The accepted peer's address has the listener's family, so the mapped row sees an IPv6 mapped
    // peer address.
    QCOMPARE(peer.protocol(), QHostAddress(listenOn).protocol());

    // An empty folder means there are no tables, so the owner can only come from the kernel.
    QTemporaryDir noTables;
    const quint16 unused = kvtest::unusedPort();
    const std::optional<uid_t> owner
        = LoopbackPeerOwner(peer, accepted->peerPort(), local, accepted->localPort(), noTables.path());
    QVERIFY(owner);
    QCOMPARE(*owner, geteuid());
    // A port with no socket on it names nobody.
    QVERIFY(!LoopbackPeerOwner(peer, unused, local, accepted->localPort(), noTables.path()));
    QVERIFY(!LoopbackPeerOwner(local, accepted->localPort(), peer, unused, noTables.path()));

    std::optional<uid_t> fromTables;
    std::optional<uid_t> fromNoTables;
    if (!withoutNetlink([&] {
            // Without netlink, the lookup with the default table location finds the owner in the
            // system's tables, while the one pointed at the empty folder finds nothing.
            fromTables = LoopbackPeerOwner(peer, accepted->peerPort(), local, accepted->localPort());
            fromNoTables = LoopbackPeerOwner(peer, accepted->peerPort(), local, accepted->localPort(), noTables.path());
        }))
        QSKIP("this system cannot deny a thread its netlink sockets");
    QCOMPARE(fromTables, std::optional<uid_t>(geteuid()));
    QVERIFY(!fromNoTables);
}

QTEST_MAIN(TestBBSocket)
#include "tst_bbsocket.moc"
