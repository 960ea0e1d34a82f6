// The central-server double is what every later test of the server requests
// relies on: its answers, its scripts, its framing check and its log.
#include "CentralServerDouble.h"
#include "IniFile.h"
#include "TestFolder.h"
#include "UDPSocket.h"

#include <QProcess>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

static QByteArray ask(const CentralServerDouble &server, Kind kind, const QByteArray &command)
{
    TPlainUDPSocket socket(0, server.port(kind));
    socket.SetRemote(server.host(), server.port(kind));
    socket.Open();
    try {
        return socket.Query(command, 300);
    } catch (const ENoResponse &) {
        return "<none>";
    }
}

class TestCentralDouble : public QObject
{
    Q_OBJECT
private slots:
    void answersLikeAWorkingServer_data();
    void answersLikeAWorkingServer();
    void scriptsThenStandingAnswers();
    void flagsFramingFaults();
    void writesItsPortsIntoTheClientIni();
    void runsAsAProcess();
};

void TestCentralDouble::answersLikeAWorkingServer_data()
{
    // Each row is one port kind, a request, and the answer the double gives when nothing is
    // scripted.
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("port test on the trust port") << Kind::Trust << QByteArray("PORTTEST") << QByteArray("OK");
    QTest::newRow("authorisation") << Kind::Auth << QByteArray("AUTHORIZE") << QByteArray("KV1,0 127.0.0.1");
    QTest::newRow("stamp") << Kind::Foreward << QByteArray("STAMP KV1:a@b,c@d")
                           << QByteArray("x-KESTRELVANE: KVS1:127.0.0.1");
    QTest::newRow("validation") << Kind::Verify << QByteArray("VALIDATE KVS1:me@here") << QByteArray("OK");
    QTest::newRow("trusted host") << Kind::Trust << QByteArray("LocalHost") << QByteArray("OK");
    QTest::newRow("unknown host") << Kind::Trust << QByteArray("mail.example.net") << QByteArray("NO");
    QTest::newRow("unknown request") << Kind::Auth << QByteArray("HELLO") << QByteArray("ERROR");
}

void TestCentralDouble::answersLikeAWorkingServer()
{
    QFETCH(Kind, kind);
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, reply);
    CentralServerDouble server;
    QVERIFY(server.isListening());
    QCOMPARE(ask(server, kind, command), reply);
    // The double logs the request text exactly once, under the kind of port it came to.
    QCOMPARE(server.texts(kind), QByteArrayList{command});
}

void TestCentralDouble::scriptsThenStandingAnswers()
{
    CentralServerDouble server;
    // The first AUTHORIZE gets DENIED and the second gets no reply; after that the script is used
    // up.
    server.script(Kind::Auth, "AUTHORIZE", {"DENIED", Answer::silence()});
    // The standing answer matches by wildcard and applies once the script for the same text is
    // spent.
    server.always(Kind::Auth, "AUTH*", Answer::authorization("C9", 30, "127.0.0.1"));
    server.always(Kind::Trust, "evil.example", "NO");
    server.always(Kind::Trust, "evil.example", "MAYBE"); // replaces
    // PORTTEST matches neither the script nor the pattern, so the built-in OK comes back.
    QCOMPARE(ask(server, Kind::Auth, "PORTTEST"), QByteArray("OK")); // matches neither
    QCOMPARE(ask(server, Kind::Auth, "AUTHORIZE"), QByteArray("DENIED"));
    QCOMPARE(ask(server, Kind::Auth, "AUTHORIZE"), QByteArray("<none>"));
    QCOMPARE(ask(server, Kind::Auth, "AUTHORIZE"), QByteArray("C9,30 127.0.0.1"));
    // Scripts and standing answers belong to one kind; the verify port still gives the built-in
    // answer.
    QCOMPARE(ask(server, Kind::Verify, "AUTHORIZE"), QByteArray("KV1,0 127.0.0.1")); // other kind
    QCOMPARE(ask(server, Kind::Trust, "evil.example"), QByteArray("MAYBE"));
    server.clearScripts();
    // After clearScripts the built-in answer for an unknown host comes back instead of MAYBE.
    QCOMPARE(ask(server, Kind::Trust, "evil.example"), QByteArray("NO"));
    // Four requests reached the auth port: PORTTEST and three AUTHORIZE, counting the one that got
    // no reply.
    QCOMPARE(server.count(Kind::Auth), 4);
    QVERIFY(server.waitForRequests(Kind::Trust, 2, 100));
    // Only two trust requests were made, so waiting for a third times out after 100 ms.
    QVERIFY(!server.waitForRequests(Kind::Trust, 3, 100));
    server.clearLog();
    QCOMPARE(server.log().size(), 0);
}

void TestCentralDouble::flagsFramingFaults()
{
    CentralServerDouble server;
    // A raw datagram socket sends bytes the client classes would never frame this way.
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port(Kind::Verify));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the first datagram is well formed; each of the other seven has one fault, in the order
    // the checks below expect.
    const QByteArrayList sent = {"0 PORTTEST",   "PORTTEST",      "0 PORTTEST\r\n", "07 PORTTEST",
                                 "0  PORTTEST",  "x1 PORTTEST",   "3 ",             "4 " + QByteArray(520, 'a')};
    for (const QByteArray &datagram : sent)
        sendto(fd, datagram.constData(), size_t(datagram.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    ::close(fd);
    QVERIFY(server.waitForRequests(Kind::Verify, int(sent.size())));
    const QStringList faults = server.framingErrors();
    QCOMPARE(faults.size(), 7);
    // The first fault names the port kind and the request text.
    QCOMPARE(faults.at(0), QStringLiteral("Verify PORTTEST: no blank after the sequence number"));
    QVERIFY(faults.at(1).endsWith(QLatin1String(": line end")));
    QVERIFY(faults.at(2).endsWith(QLatin1String(": sequence number with a leading zero")));
    QVERIFY(faults.at(3).endsWith(QLatin1String(": more than one blank")));
    QVERIFY(faults.at(4).endsWith(QLatin1String(": sequence number not decimal")));
    QVERIFY(faults.at(5).endsWith(QLatin1String(": no request text")));
    QVERIFY(faults.at(6).endsWith(QLatin1String(": over 512 bytes")));
    // Logged as they came, and the first answered.
    QTRY_VERIFY(server.log().size() > sent.size());
    QCOMPARE(server.log().first().datagram, QByteArray("0 PORTTEST"));
    QVERIFY(CentralServerDouble::describe(server.log().first()).contains(QLatin1String("\"0 PORTTEST\"")));
}

void TestCentralDouble::writesItsPortsIntoTheClientIni()
{
    kvtest::TestFolder folder;
    // Writes an ini that already has a LOCAL section, so the test can check that it survives.
    QVERIFY(folder.write(QStringLiteral("KestrelvaneClient.Ini"), "[LOCAL]\r\nHoldtime=5\r\n"));
    CentralServerDouble server;
    QVERIFY(server.writeClientIni(QString()));
    kv::IniFile ini(folder.file(QStringLiteral("KestrelvaneClient.Ini")));
    QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("Host")), QStringLiteral("127.0.0.1"));
    QCOMPARE(ini.readInteger(QStringLiteral("SERVER"), QStringLiteral("AuthPort"), 0), int(server.port(Kind::Auth)));
    QCOMPARE(ini.readInteger(QStringLiteral("SERVER"), QStringLiteral("ForewardPort"), 0),
             int(server.port(Kind::Foreward)));
    QCOMPARE(ini.readInteger(QStringLiteral("SERVER"), QStringLiteral("Verify Port"), 0),
             int(server.port(Kind::Verify)));
    QCOMPARE(ini.readInteger(QStringLiteral("SERVER"), QStringLiteral("Trust Port"), 0), int(server.port(Kind::Trust)));
    // Entries outside SERVER are kept when the double writes its ports.
    QCOMPARE(ini.readInteger(QStringLiteral("LOCAL"), QStringLiteral("Holdtime"), 0), 5);
}

void TestCentralDouble::runsAsAProcess()
{
    kvtest::TestFolder folder;
    const QString iniPath = folder.file(QStringLiteral("KestrelvaneClient.Ini"));
    QProcess process;
    // Starts the double as a program that writes its ports into the ini and answers every trust
    // request with NO.
    process.start(kvtest::testBinDir() + QStringLiteral("/kv_centralserver"),
                  {QStringLiteral("--ini"), iniPath, QStringLiteral("--always"), QStringLiteral("Trust"),
                   QStringLiteral("*"), QStringLiteral("NO")});
    QVERIFY(process.waitForStarted());
    QVERIFY(process.waitForReadyRead(5000));
    // The first output line is the word "ports" followed by four port numbers, and the fifth field
    // is the trust port.
    const QList<QByteArray> ports = process.readLine().trimmed().split(' ');
    QCOMPARE(ports.size(), 5);
    QCOMPARE(ports.at(0), QByteArray("ports"));
    kv::IniFile ini(iniPath);
    QCOMPARE(ini.readInteger(QStringLiteral("SERVER"), QStringLiteral("Trust Port"), 0), ports.at(4).toInt());

    TPlainUDPSocket socket(0, ports.at(4).toInt());
    socket.SetRemote(QStringLiteral("127.0.0.1"), ports.at(4).toInt());
    QVERIFY(socket.Open());
    // The standing "*" answer wins over the built-in OK for a trusted host, so localhost gets NO.
    QCOMPARE(socket.Query("localhost", 2000), QByteArray("NO"));
    QByteArray output;
    // The program's output shows the framed reply, with sequence number 0.
    QTRY_VERIFY((output += process.readAll()).contains("\"0 NO\""));
    // Closing the program's input is what the test relies on to end it with exit code 0.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestCentralDouble)
#include "tst_centraldouble.moc"
