// TLS between the client and the real mail servers, against Dovecot with
// "ssl = required" and aiosmtpd that wants STARTTLS before AUTH, with
// certificates made for the test by openssl and a certificate authority that
// only this process trusts. A spy between the client and each server keeps
// every byte the server is sent: with TLS set, no login crosses in clear.
#include "Account.h"
#include "BBSocket.h"
#include "CentralServerDouble.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "ClientHarness.h"
#include "Controls.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "ProgramFolder.h"
#include "RecordingProxy.h"
#include "RequestTimings.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "TrayIcon.h"

#include <QCheckBox>
#include <QSslConfiguration>
#include <QSystemTrayIcon>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

// User and Password are the one login that all three POP servers are started with in initTestCase.
// Password is also searched for in each spy's captured bytes, both raw and in base64, so it must
// not appear in any other traffic.
const QString User = QStringLiteral("bob");
const QString Password = QStringLiteral("tls pw 7");

const QList<QByteArray> Mailbox{
    "From: Friend <friend@example.com>\r\nSubject: Lunch?\r\nMessage-ID: <m1@example>\r\n\r\nAt noon.\r\n",
    "From: stranger@example.org\r\nSubject: Hello\r\nMessage-ID: <m2@example>\r\n\r\nWho am I.\r\n",
    "From: Friend <friend@example.com>\r\nSubject: Photos\r\nMessage-ID: <m3@example>\r\n\r\nAttached.\r\n",
};

// The test's authorities join the system's store, in this process only.
void trust(const QString &caFile)
{
    // trust adds to the current default configuration rather than replacing it, so calls
    // accumulate: smtpStampedOverStartTls adds the sink's certificate on top of the test
    // authority. Only sockets that take the default configuration after the call are affected.
    QSslConfiguration trusted = QSslConfiguration::defaultConfiguration();
    trusted.addCaCertificates(caFile);
    QSslConfiguration::setDefaultConfiguration(trusted);
}

// The first line the local port sends, as a mail program reads it.
QByteArray firstLine(quint16 port)
{
    // firstLine returns one line with its CR LF, or an empty array after 20 seconds without a
    // whole line, so a caller's startsWith check fails instead of hanging.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!QTest::qWaitFor([&] { return socket.canReadLine(); }, 20000))
        return {};
    return socket.readLine();
}

} // namespace

// The three POP servers and the certificates are made once for the whole run. The folder and the
// central-server double are made again for each test function and each data row, because QTest
// calls init and cleanup around every one.
class TestServerTls : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void popSameViewOverTls_data();
    void popSameViewOverTls();
    void smtpStampedOverStartTls();
    void badCertificatesRefused_data();
    void badCertificatesRefused();
    void smtpWithoutStartTlsRefused();

private:
    std::unique_ptr<TClient> startClient(const kvtest::TestAccount &account);
    // An account whose SMTP server, on the port, wants STARTTLS.
    std::unique_ptr<TClient> startSmtpClient(quint16 serverPort, quint16 localPort);

    // m_certificates holds the test authority and three issued certificates, "good", "otherhost"
    // and "expired"; each server below is started with one of them.
    kvtest::TestCertificates m_certificates;
    kvtest::DovecotServer m_dovecot;
    kvtest::DovecotServer m_otherHost;
    kvtest::DovecotServer m_expired;
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_central;
};

void TestServerTls::initTestCase()
{
    QString error;
    // The authority must be made before any certificate is issued from it.
    QVERIFY2(m_certificates.make(&error), qPrintable(error));
    QVERIFY2(m_certificates.issue(QStringLiteral("good"), QStringLiteral("IP:127.0.0.1,DNS:localhost"), 2, &error),
             qPrintable(error));
    QVERIFY2(m_certificates.issue(QStringLiteral("otherhost"), QStringLiteral("DNS:mail.other.example"), 2, &error),
             qPrintable(error));
    QVERIFY2(m_certificates.issue(QStringLiteral("expired"), QStringLiteral("IP:127.0.0.1"), -1, &error),
             qPrintable(error));
    // Trust is added before any client starts; without it even the "good" certificate would be
    // refused.
    trust(m_certificates.caFile());

    // All three servers get the same user and mailbox, so the only difference between them is the
    // certificate they present.
    const QList<kvtest::DovecotServer::User> users{{User, Password, Mailbox}};
    m_dovecot.setTls(m_certificates.certificateFile(QStringLiteral("good")), m_certificates.keyFile(QStringLiteral("good")));
    QVERIFY2(m_dovecot.start(users, &error), qPrintable(error));
    m_otherHost.setTls(m_certificates.certificateFile(QStringLiteral("otherhost")),
                       m_certificates.keyFile(QStringLiteral("otherhost")));
    QVERIFY2(m_otherHost.start(users, &error), qPrintable(error));
    m_expired.setTls(m_certificates.certificateFile(QStringLiteral("expired")),
                     m_certificates.keyFile(QStringLiteral("expired")));
    QVERIFY2(m_expired.start(users, &error), qPrintable(error));
    // Scripted dialogs answer in place of the user, so no dialog waits for input during the run.
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
}

void TestServerTls::init()
{
    // The client's request timings are shortened for each test; cleanup restores the defaults by
    // passing nullopt.
    SetRequestTimings(TRequestTimings{300, 300, 100});
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_central = std::make_unique<CentralServerDouble>();
    // The client settings file is written into the program folder before any client starts, so
    // each client started in the test uses this double as its central server.
    QVERIFY(m_central->writeClientIni(kv::programFile(QString(kv::files::ClientIni))));
    m_central->always(Kind::Auth, "AUTHORIZE", Answer::authorization("C7", 0, "127.0.0.1"));
    // Every STAMP request gets this stamp line, and smtpStampedOverStartTls expects exactly this
    // line at the head of the delivered message.
    m_central->always(Kind::Foreward, "STAMP *", "x-KESTRELVANE: TLS1:127.0.0.1");
}

void TestServerTls::cleanup()
{
    // Each test's client is a local of its test function and is already destroyed by now; only the
    // double, the folder and the timings remain to be reset.
    m_central.reset();
    m_folder.reset();
    SetRequestTimings(std::nullopt);
}

std::unique_ptr<TClient> TestServerTls::startClient(const kvtest::TestAccount &account)
{
    // A failed start returns null, which callers catch with QVERIFY(client).
    auto client = kvtest::startTestClient({account});
    if (!client)
        return nullptr;
    // Whitelisting the friend lets messages 1 and 3 through while the stranger's message 2 is
    // held, which is the view that popSameViewOverTls compares.
    client->AddToWhitelist("friend@example.com");
    client->UpdatingControls = true;
    // Held mail stays on the server and nobody is mailed.
    client->rgBadMessagehandling->SetItemIndex(1);
    client->rgResponseMsgs->SetItemIndex(0);
    client->UpdatingControls = false;
    // The notice is off by default so delivered text matches the sent text;
    // smtpStampedOverStartTls turns it back on.
    client->cbAppendToOutgoing->setChecked(false);
    return client;
}

std::unique_ptr<TClient> TestServerTls::startSmtpClient(quint16 serverPort, quint16 localPort)
{
    // The account's fields are the name, local POP port, local SMTP port, POP host, POP server
    // port (1 here, since POP is unused), SMTP host, SMTP server port, POP security (empty) and
    // SMTP security.
    return startClient({QStringLiteral("Work"), kvtest::unusedPort(), localPort, QStringLiteral("127.0.0.1"), 1,
                        QStringLiteral("127.0.0.1"), serverPort, {}, QStringLiteral("STARTTLS")});
}

void TestServerTls::popSameViewOverTls_data()
{
    // "TLS" connects to the server's TLS port; "STARTTLS" connects to its plain port and upgrades
    // with STLS, which the test checks at the end.
    QTest::addColumn<QString>("security");
    QTest::newRow("TLS from the first byte") << QStringLiteral("TLS");
    QTest::newRow("STLS") << QStringLiteral("STARTTLS");
}

// The mail program's view (scan, renumbering, marks) is byte for byte the
// same as over plain text, its CAPA shows no STLS, and the server never
// sees the login in clear; over plain text the spy does see it.
void TestServerTls::popSameViewOverTls()
{
    QFETCH(QString, security);
    // There are nine commands; poplibSession returns the greeting plus one answer per command, ten
    // entries in all. Index 1 is CAPA, 4 is STAT, and 7 and 8 are the two RETRs.
    const QStringList commands{QStringLiteral("CAPA"),   QStringLiteral("USER ") + User,
                               QStringLiteral("PASS ") + Password,
                               QStringLiteral("STAT"),   QStringLiteral("LIST"),
                               QStringLiteral("UIDL"),   QStringLiteral("RETR 1"),
                               QStringLiteral("RETR 2"), QStringLiteral("QUIT")};
    // The spy is cleared first so that its bytes belong to this session only. Both local ports are
    // 0, and the POP listener's actual port is read back from the client afterwards.
    const auto session = [&](const QString &mode, kvtest::RecordingProxy &spy) {
        spy.clear();
        auto client = startClient({QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), spy.port(),
                                   QStringLiteral("127.0.0.1"), kvtest::unusedPort(), mode});
        // An empty list makes the caller's size check fail with a clear count.
        if (!client)
            return QList<QByteArray>();
        QString error;
        const QList<QByteArray> answers =
            kvtest::poplibSession(client->Engine->AccountList.at(0).Account->PopListener->Port(), commands, &error);
        // The partial answers are still returned so that the size comparison reports the failure;
        // the warning carries poplib's own error text.
        if (answers.size() != commands.size() + 1)
            qWarning("poplib: %s", qPrintable(error));
        return answers;
    };

    // The plain session is the reference view, and its spy shows that a login sent in clear is
    // visible, which gives meaning to the later checks that it is absent.
    kvtest::RecordingProxy plainSpy(m_dovecot.port());
    QVERIFY(plainSpy.listen());
    const QList<QByteArray> plain = session(QStringLiteral("None"), plainSpy);
    QCOMPARE(plain.size(), commands.size() + 1);
    QVERIFY(plainSpy.bytes().contains(("PASS " + Password).toUtf8()));
    QVERIFY2(plain.at(4).startsWith("+OK 2 "), plain.at(4).constData());
    // Dovecot offers STLS on its plain port; the mail program never sees it.
    QVERIFY2(plain.at(1).startsWith("+OK") && plain.at(1).contains("\r\nUSER\r\n") && !plain.at(1).contains("STLS"),
             plain.at(1).constData());

    // The STARTTLS row reaches the same plain port as the reference session; only the client's
    // security mode differs.
    const quint16 port = security == QLatin1String("TLS") ? m_dovecot.tlsPort() : m_dovecot.port();
    kvtest::RecordingProxy spy(port);
    QVERIFY(spy.listen());
    const QList<QByteArray> secure = session(security, spy);
    QCOMPARE(secure.size(), commands.size() + 1);
    // The whole answer list is compared, including CAPA, so the TLS mode must not change a byte of
    // what the mail program sees.
    QCOMPARE(secure, plain);
    QVERIFY(secure.at(7).contains("Subject: [W] Lunch?"));
    QVERIFY(secure.at(8).contains("Subject: [W] Photos"));

    // The spy must have seen traffic, otherwise the absence checks below would pass without
    // proving anything. Over TLS nothing is readable; over STARTTLS only the STLS command precedes
    // the handshake.
    const QByteArray sent = spy.bytes();
    QVERIFY(!sent.isEmpty());
    for (const QByteArray &secret : {QByteArray("USER"), QByteArray("PASS"), Password.toUtf8(), QByteArray("RETR")})
        QVERIFY2(!sent.contains(secret), secret.constData());
    if (security == QLatin1String("STARTTLS"))
        QVERIFY(sent.startsWith("STLS\r\n"));
}

// aiosmtpd offers AUTH only after STARTTLS: the client secures the link
// itself, the mail program's login and message pass, and the message
// arrives with its stamp first and the notice at its end.
void TestServerTls::smtpStampedOverStartTls()
{
    kvtest::SmtpSink sink;
    kvtest::SmtpSink::Options options;
    // With authRequiresTls set, the sink refuses AUTH until STARTTLS has completed, so the login
    // can succeed only if the client upgraded the link itself.
    options.tls = true;
    options.authRequiresTls = true;
    QString error;
    QVERIFY2(sink.start(options, &error), qPrintable(error));
    // The sink presents its own certificate, so it is added to the trust already set up in
    // initTestCase.
    trust(sink.certificateFile());
    kvtest::RecordingProxy spy(sink.port());
    QVERIFY(spy.listen());
    // smtpPort is where the client listens for the mail program; the spy's port is the client's
    // SMTP server.
    const quint16 smtpPort = kvtest::unusedPort();
    auto client = startSmtpClient(spy.port(), smtpPort);
    QVERIFY(client);
    // With the notice on, the delivered message must be longer than the sent one.
    client->cbAppendToOutgoing->setChecked(true);
    const QByteArray message = "From: bob@example.org\r\nTo: ann@example.org\r\nSubject: Secure\r\nMIME-Version: 1.0\r\n"
                               "Content-Type: text/plain; charset=us-ascii\r\n\r\nOver TLS.\r\n";
    QVERIFY2(kvtest::smtplibSend(smtpPort, QStringLiteral("bob@example.org"), {QStringLiteral("ann@example.org")},
                                 message, &error, QStringLiteral("bob"), Password),
             qPrintable(error));
    // The stamp first, the notice after the text.
    QCOMPARE(sink.messages().size(), 1);
    const QByteArray got = sink.messages().first();
    // The 31-byte stamp line is followed by the message. A size greater than the message plus 40
    // therefore leaves at least 10 more bytes after the text, which is the notice.
    QVERIFY2(got.startsWith("x-KESTRELVANE: TLS1:127.0.0.1\r\n" + message) && got.size() > message.size() + 40,
             got.constData());
    QCOMPARE(sink.logins().size(), 1);
    // The sink records each login with a trailing " tls" when it happened over TLS.
    QVERIFY2(sink.logins().first().endsWith(" tls"), sink.logins().first().constData());

    // In clear: the client's own EHLO and STARTTLS, nothing of the mail program.
    const QList<QByteArray> lines = spy.lines();
    QVERIFY(lines.size() >= 2);
    QVERIFY(lines.at(0).startsWith("EHLO "));
    QCOMPARE(lines.at(1), QByteArray("STARTTLS\r\n"));
    const QByteArray sent = spy.bytes();
    // The password is searched for both raw and in base64, because SMTP AUTH carries credentials
    // in base64.
    for (const QByteArray &secret : {QByteArray("AUTH"), QByteArray("MAIL FROM"), Password.toUtf8(),
                                     Password.toUtf8().toBase64(), QByteArray("Over TLS.")})
        QVERIFY2(!sent.contains(secret), secret.constData());
}

void TestServerTls::badCertificatesRefused_data()
{
    // "server" selects the POP server (0 is m_otherHost, 1 is m_expired), and "reason" is the
    // substring expected in the greeting and in the error log. The expired certificate is tried
    // only over TLS.
    QTest::addColumn<int>("server");
    QTest::addColumn<QString>("security");
    QTest::addColumn<QString>("reason");
    QTest::newRow("another host's certificate") << 0 << QStringLiteral("TLS") << QStringLiteral("host name did not match");
    QTest::newRow("another host's certificate, STLS") << 0 << QStringLiteral("STARTTLS")
                                                       << QStringLiteral("host name did not match");
    QTest::newRow("expired certificate") << 1 << QStringLiteral("TLS") << QStringLiteral("certificate has expired");
}

// The mail program gets "-ERR" naming the reason, ErrorLog.txt and the tray
// say so, and nothing of the login reaches the server.
void TestServerTls::badCertificatesRefused()
{
    QFETCH(int, server);
    QFETCH(QString, security);
    QFETCH(QString, reason);
    kvtest::DovecotServer &dovecot = server == 0 ? m_otherHost : m_expired;
    // The spy sits in front of either the TLS port or the plain port, which matches how the client
    // will approach the server in each mode.
    kvtest::RecordingProxy spy(security == QLatin1String("TLS") ? dovecot.tlsPort() : dovecot.port());
    QVERIFY(spy.listen());
    auto client = startClient({QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), spy.port(),
                               QStringLiteral("127.0.0.1"), kvtest::unusedPort(), security});
    QVERIFY(client);

    // The client tries TLS to the server before greeting the mail program, and on failure it
    // greets with a single -ERR line instead of passing on the server's greeting.
    const QByteArray greeting = firstLine(client->Engine->AccountList.at(0).Account->PopListener->Port());
    QVERIFY2(greeting.startsWith("-ERR TLS to the mail server failed: "), greeting.constData());
    QVERIFY2(greeting.contains(reason.toUtf8()), greeting.constData());
    // The greeting has exactly one newline, so the failure is one line.
    QVERIFY(greeting.endsWith("\r\n") && greeting.count('\n') == 1);
    // poplib gives up at that greeting: its login is never sent.
    QString error;
    // poplib gives up at the -ERR greeting and returns an empty list, so USER and PASS never leave
    // the mail program.
    QVERIFY(kvtest::poplibSession(client->Engine->AccountList.at(0).Account->PopListener->Port(),
                                  {QStringLiteral("USER ") + User, QStringLiteral("PASS ") + Password}, &error)
                .isEmpty());

    // QTRY_VERIFY polls for up to its default timeout, because the log file may be written after
    // the greeting has been sent.
    QTRY_VERIFY(m_folder->read(QStringLiteral("ErrorLog.txt")).contains("TLS to the mail server failed: "));
    QVERIFY(m_folder->read(QStringLiteral("ErrorLog.txt")).contains(reason.toUtf8()));
    QVERIFY(client->TrayIcon->NoticePending);
    QVERIFY2(client->TrayIcon->SystemIcon()->toolTip().contains(QStringLiteral("TLS to the mail server failed")),
             qPrintable(client->TrayIcon->SystemIcon()->toolTip()));
    // The spy shows that nothing of the login reached the server, not even the command names.
    const QByteArray sent = spy.bytes();
    for (const QByteArray &secret : {QByteArray("USER"), QByteArray("PASS"), Password.toUtf8()})
        QVERIFY2(!sent.contains(secret), secret.constData());
}

// A server that offers no STARTTLS gets neither the login nor the mail.
void TestServerTls::smtpWithoutStartTlsRefused()
{
    kvtest::SmtpSink sink;
    QString error;
    // Started without options, the sink offers no STARTTLS, so the client's required upgrade
    // fails.
    QVERIFY2(sink.start(&error), qPrintable(error));
    kvtest::RecordingProxy spy(sink.port());
    QVERIFY(spy.listen());
    const quint16 smtpPort = kvtest::unusedPort();
    auto client = startSmtpClient(spy.port(), smtpPort);
    QVERIFY(client);
    // The client answers the mail program with a 421 greeting, and the failure reason is carried
    // in the text.
    const QByteArray greeting = firstLine(smtpPort);
    QCOMPARE(greeting, QByteArray("421 4.7.0 TLS to the mail server failed: the server does not offer STARTTLS\r\n"));
    // smtplib must fail at the 421 greeting, and the sink must record neither a login nor a
    // message.
    QVERIFY(!kvtest::smtplibSend(smtpPort, QStringLiteral("bob@example.org"), {QStringLiteral("ann@example.org")},
                                 "Subject: x\r\n\r\nx\r\n", &error, QStringLiteral("bob"), Password));
    QVERIFY(sink.messages().isEmpty());
    QVERIFY(sink.logins().isEmpty());
    QTRY_VERIFY(m_folder->read(QStringLiteral("ErrorLog.txt")).contains("does not offer STARTTLS"));
    // The tooltip names the protocol first, which sets this failure apart from the POP failures in
    // badCertificatesRefused.
    QVERIFY2(client->TrayIcon->SystemIcon()->toolTip().contains(QStringLiteral("SMTP: TLS to the mail server failed")),
             qPrintable(client->TrayIcon->SystemIcon()->toolTip()));
    const QByteArray sent = spy.bytes();
    QVERIFY(!sent.contains("AUTH") && !sent.contains("MAIL FROM"));
}

int main(int argc, char *argv[])
{
    // The client's own application object is built before the test object, then QTest runs the
    // slots with the command-line arguments.
    TClientApplication app(argc, argv);
    TestServerTls test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_servertls.moc"
