// The outgoing SMTP filter in the client, with no window over it, between
// real mail programs (swaks, Python's smtplib, or a raw socket where the
// exact bytes and their cuts matter) and a real server (aiosmtpd), with the
// central server's double answering: stamps, recipients, whitelist,
// pipelining, several messages and connections, and every way the central
// server can fail. The filter's two dialogs are tst_smtpdialogs.
#include "Account.h"
#include "Await.h"
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "NoticeScanner.h"
#include "ProgramFolder.h"
#include "ScriptedServer.h"
#include "SmtpFilter.h"
#include "RequestTimings.h"
#include "SmtpDialogs.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QTcpSocket>
#include <QTest>

#include <memory>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

// Every STAMP request is answered with this line (see init), and each delivered message is
// expected to begin with it followed by CR LF.
const QByteArray StampLine = "x-KESTRELVANE: S1:127.0.0.1";
// The ".dot line" is dot-stuffed by the sending program and unstuffed by the server, so the
// message arrives exactly as written. It has no Content-Type, so no notice is appended to it.
const QByteArray Message = "From: Bob <bob@example.org>\r\nTo: Ann <ann@example.org>\r\nSubject: Out\r\n"
                           "Message-ID: <out1@example.org>\r\n\r\nFirst line\r\n.dot line\r\nLast line\r\n";
// PlainMessage is declared text/plain, so noticeInPlainText expects NoticePlain() after it when
// the notice is on.
const QByteArray PlainMessage = "From: bob@example.org\r\nSubject: Notice\r\nMIME-Version: 1.0\r\n"
                                "Content-Type: text/plain; charset=us-ascii\r\n\r\nHello,\r\nBob\r\n";
// This is the dialog text that centralServerDown expects once for each outage.
const QString Unreachable = QStringLiteral("Internet Connection to Kestrelvane Server not currently available. "
                                           "This is probably temporary.\r\nCheck your internet connection then try again.");

// A mail program on a raw socket: exact bytes, pipelining by hand.
class RawSmtp
{
public:
    // The constructor only starts the connection; the first call to replies waits for the
    // greeting.
    explicit RawSmtp(quint16 port) { m_socket.connectToHost(QHostAddress::LocalHost, port); }
    void send(const QByteArray &text)
    {
        // Each send is written and flushed at once, so a pause between two sends lets them reach
        // the filter as separate blocks, as the split message in pipelinedRecipientsAndEhlo needs.
        m_socket.write(text);
        m_socket.flush();
    }
    // The next n whole replies (each up to its final line).
    QByteArray replies(int n = 1, int timeoutMs = 10000)
    {
        QByteArray got;
        int complete = 0;
        (void)QTest::qWaitFor(
            [&] {
                while (m_socket.canReadLine()) {
                    const QByteArray line = m_socket.readLine();
                    got += line;
                    if (line.size() < 4 || line.at(3) != '-')
                        ++complete;
                    if (complete == n)
                        return true;
                }
                // Stops waiting early when the peer has closed and no whole line remains.
                return m_socket.state() == QAbstractSocket::UnconnectedState && !m_socket.canReadLine();
            },
            timeoutMs);
        return got;
    }
    // closedByPeer is true once the socket has gone to UnconnectedState within the timeout, which
    // is how a 421 followed by a close is confirmed.
    bool closedByPeer(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    }

private:
    QTcpSocket m_socket;
};

// The result is the exit code's digits followed by swaks's standard output, so a success starts
// with '0'; a timeout returns a text that starts with no digit.
QByteArray swaks(quint16 port, const QString &dataFile, const QStringList &extra = {})
{
    QProcess process;
    QStringList arguments{QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                          QString::number(port), QStringLiteral("--from"), QStringLiteral("bob@example.org"),
                          QStringLiteral("--helo"), QStringLiteral("client.test"), QStringLiteral("--data"),
                          QLatin1Char('@') + dataFile};
    if (!kvtest::runProgram(process, QStringLiteral("swaks"), arguments + extra))
        return "swaks timed out";
    return QByteArray::number(process.exitCode()) + process.readAllStandardOutput();
}

// send returns one string per message naming its refused recipients, empty when none were refused.
// It returns an empty list when the connection itself was refused, in which case error holds
// smtplib's exception text.
QStringList send(quint16 port, const QList<QStringList> &to, const QList<QByteArray> &messages, QString *error)
{
    QProcess process;
    kvtest::startSmtplib(process, kv::programFolder(), port, QStringLiteral("bob@example.org"), to, messages);
    return kvtest::smtplibRefused(process, error);
}

// The client as the filter sees it, without sockets: every request answered
// at once.
class FakeHost : public TSmtpFilterHost
{
public:
    bool BypassAll() override { return false; }
    bool AppendNotice() override { return false; }
    QCoro::Task<bool> CheckServerReachable() override { co_return true; }
    // The authorisation text is "C1,0", and the stamp requests then carry "C1" as their code (see
    // serverRepliesWhateverTheCuts).
    QCoro::Task<rAuthorization> Authorize() override { co_return rAuthorization{"C1,0", QStringLiteral("h")}; }
    void SetBackoffPause(int) override {}
    QCoro::Task<QByteArray> Stamp(QByteArray code, QByteArray recipients, QString) override
    {
        stamps.append(code + ':' + recipients);
        // This fixed line is what serverRepliesWhateverTheCuts expects inserted before the first
        // line of data.
        co_return "x-KESTRELVANE: S:h";
    }
    void AddToWhitelist(const QByteArray &address) override { whitelisted.append(address); }
    QCoro::Task<bool> AskBypassStamp(QObject *) override { co_return false; }
    QCoro::Task<bool> AskSendWithoutStamp(QString, bool, QObject *) override { co_return false; }
    void TrayNotice(const QString &) override {}
    void Log(const QString &) override {}
    void ErrorLog(const QString &) override {}
    QByteArrayList stamps;
    QByteArrayList whitelisted;
};

// The filter may clear forward to keep a line from the server, so only forwarded lines are added
// to sent.
QCoro::Task<> feedLine(TSmtpFilter &filter, QByteArray line, QByteArray &sent)
{
    bool forward = true;
    co_await filter.ClientLine(line, forward);
    if (forward)
        sent += line;
}

} // namespace

class TestSmtpFilter : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void stampFirstRestUnchanged();
    void pipelinedRecipientsAndEhlo();
    void twoMessagesOnOneConnection();
    void twoConnectionsAtOnce();
    void untouched_data();
    void untouched();
    void tryLater();
    void centralServerDown();
    void deniedAuthorization();
    void stampFailures_data();
    void stampFailures();
    void noticeInPlainText();
    void serverRepliesWhateverTheCuts();
    void endOfDataAsTheServerReadsIt_data();
    void endOfDataAsTheServerReadsIt();
    void pipelinedAfterAuthInitialResponse();
    void bigMessagesBackToBack();
    void controlCharacterRecipients_data();
    void controlCharacterRecipients();

private:
    bool startClient();
    // The sink lives for the whole run, so the count taken in init skips messages delivered by
    // earlier tests.
    QList<QByteArray> newMessages() const { return m_sink.messages().mid(m_before); }
    // Sends one message whose data is given as the bytes on the wire, then a
    // second, plain one on the same connection, and quits.
    void sendTwoRaw(const QByteArrayList &firstRecipients, const QByteArray &firstData, QByteArray *replies);

    kvtest::SmtpSink m_sink;
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_server;
    std::unique_ptr<kvtest::WindowlessClient> m_client;
    // m_dialogs does not own the dialogs; kv::setDialogs owns them, and the pointer is kept only
    // to script answers and read what was shown.
    kv::ScriptedDialogs *m_dialogs = nullptr;
    quint16 m_port = 0;
    int m_before = 0;
};

void TestSmtpFilter::initTestCase()
{
    QString error;
    kvtest::SmtpSink::Options options;
    // offerAll makes the sink advertise extensions, including AUTH, CHUNKING and STARTTLS, which
    // the filter must either pass or hide.
    options.offerAll = true;
    QVERIFY2(m_sink.start(options, &error), qPrintable(error));
}

void TestSmtpFilter::init()
{
    SetRequestTimings(TRequestTimings{300, 300, 100});
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_server = std::make_unique<CentralServerDouble>();
    m_server->writeClientIni(kv::programFile(QString(kv::files::ClientIni)));
    m_server->always(Kind::Auth, "AUTHORIZE", Answer::authorization("C7", 0, "127.0.0.1"));
    m_server->always(Kind::Foreward, "STAMP *", StampLine);
    // The raw pointer is taken before the unique_ptr is moved into setDialogs.
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
    // The message count is recorded here, before the test sends anything.
    m_before = int(m_sink.messages().size());
}

void TestSmtpFilter::cleanup()
{
    // The client goes first, while the double and the folder it uses still exist.
    m_client.reset();
    m_server.reset();
    m_folder.reset();
    SetRequestTimings(std::nullopt);
}

bool TestSmtpFilter::startClient()
{
    // m_port is the local port that the mail programs talk to; the SMTP server is the sink, and
    // the POP server port is 1 since POP is unused here.
    m_port = kvtest::unusedPort();
    m_client = kvtest::startClient<kvtest::WindowlessClient>({{QStringLiteral("Work"), kvtest::unusedPort(), m_port,
                                                               QStringLiteral("127.0.0.1"), 1, QStringLiteral("127.0.0.1"),
                                                               m_sink.port()}});
    if (!m_client)
        return false;
    m_client->Settings.AppendToOutgoing = false;
    // The log is cleared after start-up, so texts() and count() hold only the requests made by the
    // test's connections.
    m_server->clearLog();
    return true;
}

// The stamp line comes first and every other byte is the mail program's; the
// stamp request names the accepted recipients as given, the whitelist has
// them lower-cased and sorted.
void TestSmtpFilter::stampFirstRestUnchanged()
{
    QVERIFY(startClient());
    QVERIFY(m_folder->write(QStringLiteral("out.eml"), Message));
    // A direct send to the sink gives, as the reference, the exact bytes swaks writes.
    const QByteArray direct = swaks(m_sink.port(), m_folder->file(QStringLiteral("out.eml")),
                                    {QStringLiteral("--to"), QStringLiteral("Zed@Example.org")});
    QVERIFY2(direct.startsWith('0'), direct.constData());
    const QByteArray relayed = swaks(m_port, m_folder->file(QStringLiteral("out.eml")),
                                     {QStringLiteral("--to"), QStringLiteral("Zed@Example.org")});
    QVERIFY2(relayed.startsWith('0'), relayed.constData());
    QString error;
    QCOMPARE(send(m_port, {{QStringLiteral("Ann@Example.org"), QStringLiteral("carl@example.NET")}}, {Message}, &error),
             QStringList{QString()});

    const QList<QByteArray> got = newMessages();
    QCOMPARE(got.size(), 3);
    // The relayed copy is the direct copy with only the stamp line added before it.
    QCOMPARE(got.at(1), StampLine + "\r\n" + got.at(0));
    QCOMPARE(got.at(2), StampLine + "\r\n" + Message);
    // Stamp requests keep the recipients' case as given, while the whitelist below lowers it.
    QCOMPARE(m_server->texts(Kind::Foreward),
             (QByteArrayList{"STAMP C7:Zed@Example.org", "STAMP C7:Ann@Example.org,carl@example.NET"}));
    // Each relayed connection, one from swaks and one from smtplib, makes one PORTTEST and one
    // AUTHORIZE.
    QCOMPARE(m_server->texts(Kind::Auth), (QByteArrayList{"PORTTEST", "AUTHORIZE", "PORTTEST", "AUTHORIZE"}));
    QVERIFY2(m_server->framingErrors().isEmpty(), qPrintable(m_server->framingErrors().join('\n')));
    // The first address wrote the file; the others were appended.
    QCOMPARE(m_folder->read(QStringLiteral("Whitelist.lst")),
             QByteArray("zed@example.org\r\nann@example.org\r\ncarl@example.net\r\n"));
}

// One block carries MAIL, three RCPT and DATA; the refused recipient is
// neither whitelisted nor stamped for. The mail program is never offered
// what would hide the mail from the filter, and STARTTLS is refused.
void TestSmtpFilter::pipelinedRecipientsAndEhlo()
{
    QVERIFY(startClient());
    RawSmtp mail(m_port);
    QVERIFY(mail.replies().startsWith("220 "));
    mail.send("EHLO client.test\r\n");
    const QByteArray ehlo = mail.replies();
    QVERIFY2(ehlo.contains("250-PIPELINING\r\n"), ehlo.constData());
    for (const char *hidden : {"STARTTLS", "CHUNKING", "BINARYMIME"})
        QVERIFY2(!ehlo.contains(hidden), ehlo.constData());
    // The last line of the EHLO reply must still be a final "250 " line even after lines have been
    // removed.
    QVERIFY2(ehlo.endsWith("\r\n") && ehlo.split('\n').at(ehlo.count('\n') - 1).startsWith("250 "), ehlo.constData());
    mail.send("STARTTLS\r\n");
    // The local port answers STARTTLS itself with 502, so the mail program's traffic stays
    // readable to the filter.
    QCOMPARE(mail.replies(), QByteArray("502 5.5.1 STARTTLS is not offered on this local port\r\n"));

    // The five commands arrive in one block. The lower-case "rcpt to" and the blank after the
    // colon in "RCPT TO: <dan…>" must both be recognised, since dan is stamped for.
    mail.send("MAIL FROM:<bob@example.org>\r\nRCPT TO:<Ann@Example.org>\r\n"
              "rcpt to:<refused.one@example.org>\r\nRCPT TO: <dan@example.com>\r\nDATA\r\n");
    // There are five replies: 250 for MAIL, 250, 550 and 250 for the three recipients, and 354 for
    // DATA.
    const QByteArray answers = mail.replies(5);
    QVERIFY2(answers.contains("550 5.1.1") && answers.endsWith("354 End data with <CR><LF>.<CR><LF>\r\n"),
             answers.constData());
    // The message itself cut in the middle of its lines.
    mail.send("Subject: piped\r\n\r\nbo");
    QTest::qWait(50);
    // The data ends in the same block as QUIT, and the two replies are 250 for the message and the
    // reply to QUIT.
    mail.send("dy\r\n.\r\nQUIT\r\n");
    QVERIFY(mail.replies(2).startsWith("250 "));

    QCOMPARE(newMessages(), QList<QByteArray>{StampLine + "\r\nSubject: piped\r\n\r\nbody\r\n"});
    QCOMPARE(m_server->texts(Kind::Foreward), QByteArrayList{"STAMP C7:Ann@Example.org,dan@example.com"});
    QCOMPARE(m_folder->read(QStringLiteral("Whitelist.lst")), QByteArray("ann@example.org\r\ndan@example.com\r\n"));

    // swaks pipelines the same way.
    QVERIFY(m_folder->write(QStringLiteral("out.eml"), Message));
    const QByteArray swaksOut = swaks(m_port, m_folder->file(QStringLiteral("out.eml")),
                                      {QStringLiteral("--pipeline"), QStringLiteral("--to"),
                                       QStringLiteral("eve@example.org,refused.two@example.org")});
    // The 550 for refused.two is shown to swaks, and the two RCPTs and DATA were sent back to
    // back.
    QVERIFY2(swaksOut.contains("<** 550 5.1.1"), swaksOut.constData());
    QVERIFY2(swaksOut.contains("-> RCPT TO:<eve@example.org>\n -> RCPT TO:<refused.two@example.org>\n -> DATA"),
             swaksOut.constData());
    QCOMPARE(newMessages().size(), 2);
    QVERIFY(newMessages().at(1).startsWith(StampLine + "\r\n"));
    QCOMPARE(m_server->texts(Kind::Foreward).last(), QByteArray("STAMP C7:eve@example.org"));
    QVERIFY(!m_folder->read(QStringLiteral("Whitelist.lst")).contains("refused"));
}

void TestSmtpFilter::twoMessagesOnOneConnection()
{
    QVERIFY(startClient());
    QString error;
    const QStringList refused = send(m_port,
                                     {{QStringLiteral("ann@example.org"), QStringLiteral("refused.x@example.org")},
                                      {QStringLiteral("carl@example.net")}},
                                     {Message, PlainMessage}, &error);
    // smtplib reports refused.x for the first message and nothing for the second.
    QCOMPARE(refused, (QStringList{QStringLiteral("refused.x@example.org"), QString()}));
    QCOMPARE(newMessages(), (QList<QByteArray>{StampLine + "\r\n" + Message, StampLine + "\r\n" + PlainMessage}));
    QCOMPARE(m_server->texts(Kind::Foreward), (QByteArrayList{"STAMP C7:ann@example.org", "STAMP C7:carl@example.net"}));
    // One authorisation for the connection.
    QCOMPARE(m_server->count(Kind::Auth), 2);
}

// A connection waits in the middle of its message while another sends one
// whole: neither sees the other's recipients or stamp.
void TestSmtpFilter::twoConnectionsAtOnce()
{
    QVERIFY(startClient());
    // Rules for each recipient give each connection its own stamp, so a stamp that went to the
    // wrong message would show.
    m_server->always(Kind::Foreward, "STAMP C7:first@example.org", "x-KESTRELVANE: FIRST:127.0.0.1");
    m_server->always(Kind::Foreward, "STAMP C7:second@example.org", "x-KESTRELVANE: SECOND:127.0.0.1");
    RawSmtp first(m_port);
    QVERIFY(first.replies().startsWith("220 "));
    first.send("EHLO one.test\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<first@example.org>\r\n");
    // There are three replies: EHLO (counted once however many lines it has), MAIL and RCPT.
    QVERIFY(first.replies(3).endsWith("250 OK\r\n"));

    QString error;
    // The second connection sends a whole message while the first still holds its recipient.
    QCOMPARE(send(m_port, {{QStringLiteral("second@example.org")}}, {PlainMessage}, &error), QStringList{QString()});

    first.send("DATA\r\n");
    QVERIFY(first.replies().startsWith("354"));
    first.send("Subject: first\r\n\r\none\r\n.\r\n");
    QVERIFY(first.replies().startsWith("250"));
    // The second connection's message is delivered first, and each carries only its own stamp.
    QCOMPARE(newMessages(), (QList<QByteArray>{"x-KESTRELVANE: SECOND:127.0.0.1\r\n" + PlainMessage,
                                               "x-KESTRELVANE: FIRST:127.0.0.1\r\nSubject: first\r\n\r\none\r\n"}));
}

// "Bypass", and "DON'T STAMP" after a failed authorisation: nothing is
// changed, stamped or whitelisted.
void TestSmtpFilter::untouched_data()
{
    QTest::addColumn<bool>("bypass");
    QTest::newRow("Bypass") << true;
    QTest::newRow("DON'T STAMP") << false;
}

void TestSmtpFilter::untouched()
{
    QFETCH(bool, bypass);
    QVERIFY(startClient());
    // The notice is turned on, so an unchanged message shows that the notice was skipped as well.
    m_client->Settings.AppendToOutgoing = true;
    if (bypass)
        m_client->SetMsgHandling(mhBypass);
    else
        m_server->always(Kind::Auth, "AUTHORIZE", Answer::silence());
    // Answer 1 is "DON'T STAMP", which is btnCancel (result 2, minus 1). In the bypass row no
    // dialog appears, so the answer goes unused.
    m_dialogs->addAnswer(QStringLiteral("BypassStamp"), 1);
    QString error;
    QCOMPARE(send(m_port, {{QStringLiteral("ann@example.org")}}, {PlainMessage}, &error), QStringList{QString()});
    QCOMPARE(newMessages(), QList<QByteArray>{PlainMessage});
    QCOMPARE(m_server->count(Kind::Foreward), 0);
    // With AUTHORIZE unanswered, the client sends it three times before asking the user.
    QCOMPARE(m_server->texts(Kind::Auth),
             bypass ? QByteArrayList{} : (QByteArrayList{"PORTTEST", "AUTHORIZE", "AUTHORIZE", "AUTHORIZE"}));
    QVERIFY(!QFile::exists(m_folder->file(QStringLiteral("Whitelist.lst"))));
    QCOMPARE(m_dialogs->shown().size(), bypass ? 0 : 1);
}

void TestSmtpFilter::tryLater()
{
    QVERIFY(startClient());
    m_server->always(Kind::Auth, "AUTHORIZE", Answer::silence());
    // Answer 0 is "TRY LATER", which closes the connection with 421 and delivers nothing.
    m_dialogs->addAnswer(QStringLiteral("BypassStamp"), 0);
    RawSmtp mail(m_port);
    const QByteArray reply = mail.replies();
    QCOMPARE(reply, QByteArray("421 4.4.0 Server Not responding to Authorization Request "
                               "No Response from Server On:AUTHORIZE\r\n"));
    QVERIFY(mail.closedByPeer());
    QCOMPARE(m_dialogs->shown().size(), 1);
    QCOMPARE(m_dialogs->shown().at(0).title, QStringLiteral("Bypass Kestrelvane?"));
    QCOMPARE(newMessages().size(), 0);
}

// The central server does not answer the port test: every connection is
// refused for now (421: the mail program keeps the mail and tries again
// later), the user told once until the server is back.
void TestSmtpFilter::centralServerDown()
{
    QVERIFY(startClient());
    // With PORTTEST unanswered, each new connection is refused with 421 before any command.
    m_server->always(Kind::Auth, "PORTTEST", Answer::silence());
    for (int i = 0; i < 2; ++i) {
        RawSmtp mail(m_port);
        QCOMPARE(mail.replies(), QByteArray("421 Wrenfold Client Disconnected\r\n"));
        QVERIFY(mail.closedByPeer());
    }
    QString refusal;
    // smtplib is refused at connect time, so no message gets through and the list is empty.
    QCOMPARE(send(m_port, {{QStringLiteral("ann@example.org")}}, {PlainMessage}, &refusal), QStringList());
    QVERIFY2(refusal.contains(QStringLiteral("SMTPConnectError: (421, b'Wrenfold Client Disconnected')")),
             qPrintable(refusal));
    // Three refused connections produce only one dialog.
    QCOMPARE(m_dialogs->shownTexts(), QStringList{Unreachable});
    QCOMPARE(m_client->TrayIcon->CurrentIcon(), QStringLiteral("nointernet"));
    QCOMPARE(m_server->count(Kind::Foreward), 0);

    // Once the server answers again, a send succeeds and the tray returns to normal. A new outage
    // then shows the dialog a second time.
    m_server->always(Kind::Auth, "PORTTEST", "OK");
    QString error;
    QCOMPARE(send(m_port, {{QStringLiteral("ann@example.org")}}, {PlainMessage}, &error), QStringList{QString()});
    QCOMPARE(m_client->TrayIcon->CurrentIcon(), QStringLiteral("normal"));
    m_server->always(Kind::Auth, "PORTTEST", Answer::silence());
    RawSmtp again(m_port);
    QCOMPARE(again.replies(), QByteArray("421 Wrenfold Client Disconnected\r\n"));
    QVERIFY(again.closedByPeer());
    QCOMPARE(m_dialogs->shownTexts(), (QStringList{Unreachable, Unreachable}));
    QCOMPARE(newMessages(), QList<QByteArray>{StampLine + "\r\n" + PlainMessage});
}

void TestSmtpFilter::deniedAuthorization()
{
    QVERIFY(startClient());
    // An AUTHORIZE answered with DENIED is tried three times. It ends in 421 with no dialog,
    // unlike silence, which asks about bypassing.
    m_server->always(Kind::Auth, "AUTHORIZE", "DENIED");
    RawSmtp mail(m_port);
    QCOMPARE(mail.replies(), QByteArray("421 4.7.0 No Authorization Received\r\n"));
    QVERIFY(mail.closedByPeer());
    QCOMPARE(m_server->texts(Kind::Auth), (QByteArrayList{"PORTTEST", "AUTHORIZE", "AUTHORIZE", "AUTHORIZE"}));
    QCOMPARE(m_client->TrayIcon->CurrentIcon(), QStringLiteral("notice"));
    QCOMPARE(m_client->TrayIcon->CurrentTip(), QStringLiteral("No Authorization Received"));
    QVERIFY(m_folder->read(QStringLiteral("ErrorLog.txt")).contains("TClient: No Authorization Received"));
    QVERIFY(m_dialogs->shown().isEmpty());
}

void TestSmtpFilter::stampFailures_data()
{
    QTest::addColumn<Answer>("reply");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("shownText");
    QTest::addColumn<bool>("delivered");
    // The first two characters of the explanation for an empty reply are dropped; each row puts
    // its own reply and CR LF before the rest.
    const QString down = TTooManyAdrs::Explanation(QString(), true).mid(2);
    const QString many = TTooManyAdrs::Explanation(QString(), false).mid(2);
    // A stamp reply that contains CR LF is rejected, and the dialog shows it with the break turned
    // into a space. Answer 0 sends the message without a stamp.
    QTest::newRow("reply with CR LF, send now")
        << Answer("x-KESTRELVANE: S1:127.0.0.1\r\nBcc: evil@example.com") << 0
        << "x-KESTRELVANE: S1:127.0.0.1 Bcc: evil@example.com\r\n" + down << true;
    // A stamp reply that starts with a capital X is also rejected; answer 1 quits.
    QTest::newRow("capital X, quit") << Answer("X-KESTRELVANE: S1:127.0.0.1") << 1
                                     << "X-KESTRELVANE: S1:127.0.0.1\r\n" + down << false;
    QTest::newRow("too many recipients, send now") << Answer("550 too many") << 0 << "550 too many\r\n" + many << true;
    // When the stamp request goes unanswered, the dialog names the request that was sent.
    QTest::newRow("no answer, quit") << Answer::silence() << 1
                                     << "No response to Stamp Request\r\nNo Response from Server\r\nOn:STAMP "
                                        "C7:ann@example.org\r\n"
                                            + down
                                     << false;
}

void TestSmtpFilter::stampFailures()
{
    QFETCH(Answer, reply);
    QFETCH(int, answer);
    QFETCH(QString, shownText);
    QFETCH(bool, delivered);
    QVERIFY(startClient());
    // With the notice on, a delivered message that equals PlainMessage shows that the notice is
    // skipped along with the stamp.
    m_client->Settings.AppendToOutgoing = true;
    m_server->always(Kind::Foreward, "STAMP *", reply);
    m_dialogs->addAnswer(QStringLiteral("StampFailure"), answer);
    RawSmtp mail(m_port);
    QVERIFY(mail.replies().startsWith("220"));
    mail.send("HELO client.test\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n");
    // There are four replies: HELO, MAIL, RCPT and DATA's 354.
    QVERIFY(mail.replies(4).contains("354"));
    mail.send(PlainMessage + ".\r\n");
    const QByteArray end = mail.replies();
    QCOMPARE(m_dialogs->shown().size(), 1);
    QCOMPARE(m_dialogs->shown().at(0).title, QStringLiteral("Failure Issuing Stamp"));
    QCOMPARE(m_dialogs->shown().at(0).text, shownText);
    if (delivered) {
        QVERIFY2(end.startsWith("250"), end.constData());
        // Unstamped, and without the notice: the rest passes untouched.
        QCOMPARE(newMessages(), QList<QByteArray>{PlainMessage});
    } else {
        // Quitting ends the connection with 421, and nothing is delivered.
        QCOMPARE(end, QByteArray("421 Wrenfold Client Disconnected\r\n"));
        QVERIFY(mail.closedByPeer());
        QVERIFY(newMessages().isEmpty());
    }
}

void TestSmtpFilter::noticeInPlainText()
{
    QVERIFY(startClient());
    m_client->Settings.AppendToOutgoing = true;
    QString error;
    // The same recipient is used for each message, and the refused list has one empty entry per
    // message.
    QCOMPARE(send(m_port, {{QStringLiteral("ann@example.org")}, {QStringLiteral("ann@example.org")}}, {PlainMessage, Message}, &error),
             (QStringList{QString(), QString()}));
    // The second message has no Content-Type: no notice.
    QCOMPARE(newMessages(), (QList<QByteArray>{StampLine + "\r\n" + PlainMessage + NoticePlain(),
                                               StampLine + "\r\n" + Message}));
}

// The server's replies read line by line: every cut of its text gives the
// mail program the same bytes, the same recipients and the same stamp.
void TestSmtpFilter::serverRepliesWhateverTheCuts()
{
    const QByteArrayList commands{"EHLO c\r\n", "MAIL FROM:<b@x>\r\n", "RCPT TO:<A@x>\r\n", "RCPT TO:<refused@x>\r\n",
                                  "RCPT TO:<c@x>\r\n", "DATA\r\n"};
    // The EHLO reply has four lines, CHUNKING and STARTTLS among them. The 550 refuses refused@x,
    // while 251 accepts c@x.
    const QByteArray replies = "220 hi\r\n250-s.test\r\n250-PIPELINING\r\n250-CHUNKING\r\n250 STARTTLS\r\n"
                               "250 OK\r\n250 OK\r\n550 no\r\n251 forwarded\r\n354 go\r\n";
    // The filter drops the CHUNKING and STARTTLS lines and turns PIPELINING into the final "250 "
    // line.
    const QByteArray expected = "220 hi\r\n250-s.test\r\n250 PIPELINING\r\n250 OK\r\n250 OK\r\n550 no\r\n"
                                "251 forwarded\r\n354 go\r\n";
    // Every piece size from 1 byte up to the whole text is tried, so each reply is cut at every
    // position.
    for (qsizetype size = 1; size <= replies.size(); ++size) {
        auto host = std::make_shared<FakeHost>();
        QByteArray toClient;
        // The first callback gathers what the filter itself sends to the mail program; the second
        // discards what it sends to the server.
        TSmtpFilter filter(host, {[&](const QByteArray &t) { toClient += t; }, [](const QByteArray &) {}});
        // The filter's connection coroutine is started before any command is fed.
        kv::spawn(filter.Connect());
        QByteArray toServer;
        // Pipelined: every command is on its way before any reply.
        for (const QByteArray &command : commands)
            kv::spawn(feedLine(filter, command, toServer));
        for (qsizetype at = 0; at < replies.size(); at += size) {
            QByteArray piece = replies.mid(at, size);
            bool forward = true;
            // ServerText edits piece in place, and the test appends whatever remains, so the
            // dropped EHLO lines must be removed from piece itself.
            filter.ServerText(piece, forward);
            toClient += piece;
        }
        // The first data line after the 354 gets the stamp line inserted before it.
        kv::spawn(feedLine(filter, "Subject: s\r\n", toServer));
        QCOMPARE(toServer, commands.join() + "x-KESTRELVANE: S:h\r\nSubject: s\r\n");
        QCOMPARE(toClient, expected);
        QCOMPARE(host->whitelisted, (QByteArrayList{"A@x", "c@x"}));
        // Only accepted recipients are stamped and whitelisted, in the order they were given.
        QCOMPARE(host->stamps, QByteArrayList{"C1:A@x,c@x"});
    }
}

void TestSmtpFilter::sendTwoRaw(const QByteArrayList &firstRecipients, const QByteArray &firstData, QByteArray *replies)
{
    RawSmtp mail(m_port);
    *replies = mail.replies();
    mail.send("EHLO client.test\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<" + firstRecipients.join(">\r\nRCPT TO:<")
              + ">\r\nDATA\r\n");
    *replies += mail.replies(3 + int(firstRecipients.size()));
    // firstData must contain its own end of data for the second envelope to be read as commands.
    mail.send(firstData);
    *replies += mail.replies();
    mail.send("MAIL FROM:<bob@example.org>\r\nRCPT TO:<carl@example.net>\r\nDATA\r\n");
    *replies += mail.replies(3);
    mail.send("Subject: two\r\n\r\nsecond\r\n.\r\nQUIT\r\n");
    *replies += mail.replies(2);
}

// The message data ends only at CR LF "." CR LF, as the server reads it:
// whatever comes before that is message text, never a command, and the
// next message is stamped with its own recipients.
void TestSmtpFilter::endOfDataAsTheServerReadsIt_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<bool>("notice");
    // If the end of data were found too early, these lines would act as commands; the expected
    // text shows them arriving as message text.
    const QByteArray smuggled = "RCPT TO:<smuggled@evil.example>\r\nDATA\r\n";
    const QByteArray head = "Subject: one\r\n\r\n";
    // The server drops the leading dot of the line ".\r\r\n", which leaves "\r\r\n". The data ends
    // only at the final ".\r\n" after the smuggled lines.
    QTest::newRow(". CR CR LF") << head + "a\r\n.\r\r\n" + smuggled + ".\r\n"
                                << head + "a\r\n\r\r\n" + smuggled << false;
    // A dot between bare LFs does not start a line, so it stays.
    QTest::newRow("dot between bare LFs") << head + "a\n.\n" + smuggled + ".\r\n" << head + "a\n.\n" + smuggled
                                          << false;
    QTest::newRow("CR LF . LF") << head + "a\r\n.\n" + smuggled + ".\r\n" << head + "a\r\n\n" + smuggled << false;
    QTest::newRow("LF . CR LF") << head + "a\n.\r\n" + smuggled + ".\r\n" << head + "a\n.\r\n" + smuggled << false;
    QTest::newRow("CR . CR LF") << head + "a\r.\r\n" + smuggled + ".\r\n" << head + "a\r.\r\n" + smuggled << false;
    // The server turns the dot-stuffed ".." into ".", and the line does not end the data.
    QTest::newRow("dot-stuffed ..") << head + "a\r\n..\r\n" + smuggled + ".\r\n" << head + "a\r\n.\r\n" + smuggled
                                    << false;
    QTest::newRow(". and a blank") << head + "a\r\n. \r\n" + smuggled + ".\r\n" << head + "a\r\n \r\n" + smuggled
                                   << false;
    // The notice goes before "</body>" on a line whose first character is the
    // dot that the server takes away: it must not leave a line ".".
    const QByteArray html = "Content-Type: text/html\r\n\r\n<html><body>\r\n";
    QTest::newRow("notice on a dot-stuffed line") << html + ".</body></html>\r\n.\r\n"
                                                  << html + NoticeHtml() + "</body></html>\r\n" << true;
}

void TestSmtpFilter::endOfDataAsTheServerReadsIt()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, received);
    QFETCH(bool, notice);
    QVERIFY(startClient());
    m_client->Settings.AppendToOutgoing = notice;
    QByteArray replies;
    sendTwoRaw({"ann@example.org"}, data, &replies);
    // Both messages must be accepted. Each acceptance follows a newline, because the greeting
    // comes first.
    QCOMPARE(replies.count("\n250 Message accepted"), 2);
    // Not one reply may start with 5, which rules out any of the smuggled lines having been read
    // as commands.
    QVERIFY2(!replies.contains("\n5"), replies.constData());
    QCOMPARE(newMessages(), (QList<QByteArray>{StampLine + "\r\n" + received,
                                               StampLine + "\r\nSubject: two\r\n\r\nsecond\r\n"}));
    // The smuggled recipient is never stamped for or whitelisted.
    QCOMPARE(m_server->texts(Kind::Foreward),
             (QByteArrayList{"STAMP C7:ann@example.org", "STAMP C7:carl@example.net"}));
    QCOMPARE(m_folder->read(QStringLiteral("Whitelist.lst")), QByteArray("ann@example.org\r\ncarl@example.net\r\n"));
}

// A mail program may pipeline its commands after AUTH with the login in the
// same line: the server answers the login at once, and what follows is
// commands, not answers to a challenge.
void TestSmtpFilter::pipelinedAfterAuthInitialResponse()
{
    QVERIFY(startClient());
    RawSmtp mail(m_port);
    QVERIFY(mail.replies().startsWith("220"));
    mail.send("EHLO client.test\r\n");
    QVERIFY(mail.replies().contains("AUTH"));
    // The explicit length of 11 (NUL, bob, NUL, secret) keeps the leading NUL in the array.
    mail.send("AUTH PLAIN " + QByteArray("\0bob\0secret", 11).toBase64()
              + "\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n");
    // There are four replies: 235 for the login, then MAIL, RCPT and the 354.
    const QByteArray answers = mail.replies(4);
    QVERIFY2(answers.startsWith("235") && answers.endsWith("354 End data with <CR><LF>.<CR><LF>\r\n"),
             answers.constData());
    mail.send("Subject: after login\r\n\r\nbody\r\n.\r\nQUIT\r\n");
    QVERIFY(mail.replies(2).startsWith("250"));
    QCOMPARE(newMessages(), QList<QByteArray>{StampLine + "\r\nSubject: after login\r\n\r\nbody\r\n"});
    QCOMPARE(m_server->texts(Kind::Foreward), QByteArrayList{"STAMP C7:ann@example.org"});
    QCOMPARE(m_folder->read(QStringLiteral("Whitelist.lst")), QByteArray("ann@example.org\r\n"));
    // The sink records the mechanism, user and password, and ends the entry with "plain" because
    // there was no TLS.
    QCOMPARE(m_sink.logins().last(), QByteArray("PLAIN bob secret plain"));
}

// Megabytes of message data, bare CRs and LFs in its lines, with the next
// message's envelope right behind the end: the data goes on in blocks, whole
// and stamped, and the end is where the server reads it.
void TestSmtpFilter::bigMessagesBackToBack()
{
    QVERIFY(startClient());
    QByteArray body;
    // Lines are added until the body reaches 3 MiB (3,145,728 bytes).
    for (int i = 0; body.size() < 3 * 1024 * 1024; ++i)
        body += "Line " + QByteArray::number(i) + " of a big message, with .dots. and \r or \n inside.\r\n";
    const QByteArray first = "Subject: big one\r\n\r\n" + body;
    const QByteArray second = "Subject: big two\r\n\r\n" + body;
    RawSmtp mail(m_port);
    QVERIFY(mail.replies().startsWith("220"));
    mail.send("EHLO client.test\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<ann@example.org>\r\nDATA\r\n");
    QVERIFY(mail.replies(4).endsWith("354 End data with <CR><LF>.<CR><LF>\r\n"));
    // The second envelope follows the end of data in the same write.
    mail.send(first + ".\r\nMAIL FROM:<bob@example.org>\r\nRCPT TO:<carl@example.net>\r\nDATA\r\n");
    // Four replies are expected, 250 for the message, then MAIL, RCPT and the 354, with a longer
    // timeout for the large transfer.
    const QByteArray answers = mail.replies(4, 30000);
    QVERIFY2(answers.startsWith("250 Message accepted") && answers.endsWith("354 End data with <CR><LF>.<CR><LF>\r\n"),
             answers.constData());
    mail.send(second + ".\r\nQUIT\r\n");
    QVERIFY(mail.replies(2, 30000).startsWith("250 Message accepted"));
    QCOMPARE(newMessages().size(), 2);
    QVERIFY(newMessages().at(0) == StampLine + "\r\n" + first);
    QVERIFY(newMessages().at(1) == StampLine + "\r\n" + second);
    QCOMPARE(m_server->texts(Kind::Foreward), (QByteArrayList{"STAMP C7:ann@example.org", "STAMP C7:carl@example.net"}));
}

// A recipient with a control character in it is never written to the
// whitelist, whether the server takes it (NUL, ESC, DEL) or not (CR, which
// would make two entries of it).
void TestSmtpFilter::controlCharacterRecipients_data()
{
    QTest::addColumn<QByteArray>("address");
    // A CR in the address would split it into two whitelist lines; NUL, ESC and DEL are accepted
    // by the server but must still be kept out of the whitelist.
    QTest::newRow("CR") << QByteArray("c@x.example\rd@evil.example");
    // The explicit length of 12 keeps the bytes after the embedded NUL.
    QTest::newRow("NUL") << QByteArray("c@x.exa\0mple", 12);
    QTest::newRow("escape") << QByteArray("c@x.exa\x1bmple");
    QTest::newRow("DEL") << QByteArray("c@x.exa\x7fmple");
}

void TestSmtpFilter::controlCharacterRecipients()
{
    QFETCH(QByteArray, address);
    QVERIFY(startClient());
    QByteArray replies;
    // Both messages go through, and only ann and carl are written to the whitelist.
    sendTwoRaw({address, "ann@example.org"}, "Subject: one\r\n\r\nfirst\r\n.\r\n", &replies);
    QVERIFY2(replies.count("\n250 Message accepted") == 2, replies.constData());
    QCOMPARE(m_folder->read(QStringLiteral("Whitelist.lst")), QByteArray("ann@example.org\r\ncarl@example.net\r\n"));
}

int main(int argc, char *argv[])
{
    // The client's application object without widgets is built before the slots run.
    TClientCoreApplication app(argc, argv);
    TestSmtpFilter test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_smtpfilter.moc"
