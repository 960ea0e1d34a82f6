// A resolver that answers slowly or never holds up nothing but the requests
// that wait for its answer. The test runs in a private network and mount
// namespace of its own, where /etc/resolv.conf names a small name server on
// loopback (tests/support/dns_stub.py) that answers "slow..." names late and
// "dead..." names never. The central server's "Host" is such a name: the
// start's port test and a mail program's authorisation wait for it, and
// meanwhile another account's whole POP session over Dovecot must take
// less than a second.
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "IniFile.h"
#include "MailServers.h"
#include "ProgramFolder.h"
#include "RequestTimings.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

const QString Password = QStringLiteral("pop secret");
const QByteArray Outgoing = "From: bob@example.org\r\nTo: ann@example.org\r\nSubject: Out\r\n\r\nHello Ann.\r\n";
// How late the name server answers a "slow" name: longer than the checks
// below take, short enough to see the answer used.
constexpr int SlowSeconds = 4;
constexpr int PortTestMs = 8000;
// The validating server of the stamped mailbox.
const QByteArray Validator = "slowvalidator.test";

// Why the namespace could not be made; empty when the test runs in it.
QString &namespaceProblem()
{
    static QString problem;
    return problem;
}

// Enters a network and mount namespace of this process's own, with loopback
// up and /etc/resolv.conf naming 127.0.0.1. Runs before any thread starts.
QString enterPrivateNetwork(const char *resolvConf)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return QStringLiteral("no private network and mount namespace (needs root): %1").arg(strerror(errno));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return QStringLiteral("mounts cannot be made private: %1").arg(strerror(errno));
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0
        && (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (fd >= 0)
        close(fd);
    if (!up)
        return QStringLiteral("loopback cannot be brought up: %1").arg(strerror(errno));
    const int file = open(resolvConf, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const char text[] = "nameserver 127.0.0.1\n";
    const bool written = file >= 0 && write(file, text, sizeof text - 1) == ssize_t(sizeof text - 1);
    if (file >= 0)
        close(file);
    if (!written || mount(resolvConf, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        return QStringLiteral("/etc/resolv.conf cannot be replaced: %1").arg(strerror(errno));
    return {};
}

QByteArray incoming(int n)
{
    return "From: friend@example.com\r\nSubject: In " + QByteArray::number(n) + "\r\nMessage-ID: <in"
           + QByteArray::number(n) + "@example.com>\r\n\r\nBody " + QByteArray::number(n) + "\r\n";
}

// A mail program's POP session in this process, so that no program's start
// counts in its time: the greeting and each command's answer, a listing's
// up to its ".". Empty when an answer does not come within 5 seconds.
QByteArrayList popSession(quint16 port, const QStringList &commands)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    QByteArrayList answers;
    const auto answer = [&](bool listing) {
        QByteArray text;
        for (;;) {
            if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 5000))
                return false;
            const QByteArray line = socket.readLine();
            text += line;
            if (!listing || !text.startsWith("+OK") || line == ".\r\n")
                break;
        }
        answers.append(text);
        return true;
    };
    if (!answer(false))
        return {};
    for (const QString &command : commands) {
        socket.write(command.toLatin1() + "\r\n");
        const bool listing = command == QLatin1String("LIST") || command.startsWith(QLatin1String("RETR"));
        if (!answer(listing))
            return {};
    }
    return answers;
}

} // namespace

class TestNameLookups : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void othersServedWhileLookupWaits_data();
    void othersServedWhileLookupWaits();
    void stampsOfASlowValidatingServer();

private:
    QByteArray stubLog() const;
    QTemporaryDir m_stubDir;
    QProcess m_stub;
    kvtest::DovecotServer m_dovecot;
    kvtest::SmtpSink m_sink;
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_server;
    std::unique_ptr<kvtest::WindowlessClient> m_client;
    int m_names = 0;
};

QByteArray TestNameLookups::stubLog() const
{
    QFile file(m_stubDir.filePath(QStringLiteral("queries.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestNameLookups::initTestCase()
{
    if (!namespaceProblem().isEmpty())
        QSKIP(qPrintable(namespaceProblem()));
    m_stub.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_stub.start(kvtest::pythonExecutable(),
                 {kvtest::supportScript(QStringLiteral("dns_stub.py")), m_stubDir.filePath(QStringLiteral("queries.log")),
                  QString::number(SlowSeconds)});
    QVERIFY(QTest::qWaitFor([this] { return m_stub.canReadLine() || m_stub.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(m_stub.readLine().trimmed(), QByteArray("ready"));
    QString error;
    QVERIFY2(m_sink.start(&error), qPrintable(error));
    QList<QByteArray> stamped;
    for (int n = 1; n <= 3; ++n)
        stamped.append("From: stranger@example.net\r\n" + kvtest::stampLine("S" + QByteArray::number(n), Validator)
                       + "\r\nSubject: Stamped\r\nMessage-ID: <s" + QByteArray::number(n)
                       + "@example.net>\r\n\r\nBody\r\n");
    QVERIFY2(m_dovecot.start({{QStringLiteral("reader"), Password, {incoming(1), incoming(2)}},
                              {QStringLiteral("stamped"), Password, stamped}},
                             &error),
             qPrintable(error));
    // Dovecot's first login starts its processes, which is not what the
    // measured session shows.
    QCOMPARE(popSession(m_dovecot.port(),
                        {QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password, QStringLiteral("QUIT")})
                 .size(),
             4);
}

void TestNameLookups::cleanupTestCase()
{
    m_stub.kill();
    m_stub.waitForFinished();
}

void TestNameLookups::init()
{
    // Longer than the slow answer takes.
    SetRequestTimings(TRequestTimings{PortTestMs, PortTestMs, 100});
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_server = std::make_unique<CentralServerDouble>();
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
}

void TestNameLookups::cleanup()
{
    m_client.reset();
    m_server.reset();
    m_folder.reset();
    SetRequestTimings(std::nullopt);
}

void TestNameLookups::othersServedWhileLookupWaits_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("slow resolver") << QStringLiteral("slow");
    QTest::newRow("dead resolver") << QStringLiteral("dead");
}

void TestNameLookups::othersServedWhileLookupWaits()
{
    QFETCH(QString, kind);
    // A name of its own each time: nothing kept of an earlier answer counts.
    const QString name = kind + QString::number(++m_names) + QStringLiteral(".central.test");
    const QString ini = kv::programFile(QString(kv::files::ClientIni));
    QVERIFY(m_server->writeClientIni(ini));
    QVERIFY(kv::IniFile(ini).writeString(QStringLiteral("SERVER"), QStringLiteral("Host"), name));

    const quint16 sendPort = kvtest::unusedPort();
    const quint16 readPort = kvtest::unusedPort();
    QVERIFY(kvtest::writeAccountsIni({
        {QStringLiteral("Sender"), kvtest::unusedPort(), sendPort, QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
        {QStringLiteral("Reader"), readPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
    }));
    // The start: its port test looks the name up, and the listeners open
    // meanwhile.
    QElapsedTimer clock;
    clock.start();
    m_client = std::make_unique<kvtest::WindowlessClient>();
    kv::spawn(m_client->FormCreate({QStringLiteral("SHOW")}));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QStringLiteral("the start held on for %1 ms").arg(clock.elapsed())));
    QVERIFY(QTest::qWaitFor([&] { return stubLog().contains("query " + name.toLatin1()); }, 5000));
    m_client->Settings.AppendToOutgoing = false;
    m_client->AddToWhitelist("friend@example.com");

    // A mail program sends through one account: its authorisation waits
    // for the same name.
    QProcess sender;
    kvtest::startSmtplib(sender, m_folder->path(), sendPort, QStringLiteral("bob@example.org"),
                         {{QStringLiteral("ann@example.org")}}, {Outgoing});

    // Another account's whole session, start to QUIT.
    clock.restart();
    const QByteArrayList session
        = popSession(readPort, {QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password,
                                QStringLiteral("STAT"), QStringLiteral("LIST"), QStringLiteral("RETR 2"),
                                QStringLiteral("QUIT")});
    const qint64 took = clock.elapsed();
    QCOMPARE(session.size(), 7);
    for (const QByteArray &answer : session)
        QVERIFY2(answer.startsWith("+OK"), answer.constData());
    QVERIFY(session.at(5).contains("Body 2"));
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("the POP session took %1 ms").arg(took)));
    // The name server has still not answered.
    QVERIFY(!stubLog().contains("answer " + name.toLatin1()));
    QVERIFY(m_server->texts(Kind::Auth).isEmpty());

    QString error;
    if (kind == QLatin1String("slow")) {
        // Once the answer comes, the waiting requests use it: the mail goes
        // out stamped.
        QCOMPARE(kvtest::smtplibRefused(sender, &error), QStringList{QString()});
        QVERIFY(m_server->texts(Kind::Auth).contains("AUTHORIZE"));
        QCOMPARE(m_server->texts(Kind::Foreward).size(), 1);
        const QByteArray sent = m_sink.messages().last();
        QVERIFY(sent.startsWith("x-KESTRELVANE: "));
        QVERIFY(sent.endsWith(Outgoing));
    } else {
        // The port test gave up within its own time-out, the lookup's wait
        // counted in it.
        QVERIFY(QTest::qWaitFor([this] { return m_client->LogText().contains("PORTTEST: No Response from Server"); },
                                PortTestMs + 1000));
        sender.kill();
        sender.waitForFinished();
    }
}

// A scan whose three stamps name a validating server with a slow name
// holds up only its own session: another account's whole session goes on
// meanwhile, and once the answer comes the stamps are validated.
void TestNameLookups::stampsOfASlowValidatingServer()
{
    QVERIFY(m_server->writeClientIni(kv::programFile(QString(kv::files::ClientIni))));
    m_server->always(Kind::Trust, Validator, kvtest::Answer::reply("OK"));
    const quint16 readPort = kvtest::unusedPort();
    const quint16 stampedPort = kvtest::unusedPort();
    m_client = kvtest::startClient<kvtest::WindowlessClient>({
        {QStringLiteral("Reader"), readPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
        {QStringLiteral("Stamped"), stampedPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
         QStringLiteral("127.0.0.1"), m_sink.port()},
    });
    QVERIFY(m_client);
    m_client->AddToWhitelist("friend@example.com");

    QProcess checker;
    kvtest::startPoplib(checker, stampedPort,
                        {QStringLiteral("USER stamped"), QStringLiteral("PASS ") + Password, QStringLiteral("STAT"),
                         QStringLiteral("QUIT")});
    QVERIFY(QTest::qWaitFor([&] { return stubLog().contains("query " + Validator); }, 15000));

    QElapsedTimer clock;
    clock.start();
    const QByteArrayList session
        = popSession(readPort, {QStringLiteral("USER reader"), QStringLiteral("PASS ") + Password,
                                QStringLiteral("STAT"), QStringLiteral("RETR 1"), QStringLiteral("QUIT")});
    const qint64 took = clock.elapsed();
    QCOMPARE(session.size(), 6);
    QVERIFY(session.at(4).contains("Body 1"));
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("the POP session took %1 ms").arg(took)));
    QVERIFY(!stubLog().contains("answer " + Validator));
    QVERIFY(m_server->texts(Kind::Verify).isEmpty());

    // The checked session waited for its own stamps, which all passed.
    QString error;
    const QList<QByteArray> checked = kvtest::poplibAnswers(checker, &error);
    QVERIFY2(checked.size() == 5, qPrintable(error));
    QVERIFY2(checked.at(3).startsWith("+OK 3 "), checked.at(3).constData());
    QCOMPARE(m_server->texts(Kind::Verify).size(), 3);
}

int main(int argc, char *argv[])
{
    QTemporaryDir scratch;
    if (scratch.isValid())
        namespaceProblem() = enterPrivateNetwork(qPrintable(scratch.filePath(QStringLiteral("resolv.conf"))));
    else
        namespaceProblem() = QStringLiteral("no scratch folder for resolv.conf");
    TClientCoreApplication app(argc, argv);
    TestNameLookups test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_namelookups.moc"
