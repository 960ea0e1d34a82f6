// The client's main form in this process, from its start-up to its
// shutdown, against real servers (Dovecot, aiosmtpd) and real mail programs
// (poplib, smtplib, curl, swaks): under "Bypass" the mail program must get
// byte for byte what it gets from the server directly.
#include "Account.h"
#include "Await.h"
#include "BBSocket.h"
#include "ClientApp.h"
#include "ClientHarness.h"
#include "ClientForm.h"
#include "Controls.h"
#include "Dialogs.h"
#include "Exceptions.h"
#include "JXEditValue.h"
#include "LogRedact.h"
#include "MailServers.h"
#include "NamedEvents.h"
#include "PopData.h"
#include "ProgramFolder.h"
#include "ScriptedServer.h"
#include "TestFolder.h"
#include "TrayIcon.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

using kvtest::DovecotServer;
using kvtest::ScriptedServer;
using kvtest::SmtpSink;

namespace {

// A Configure beside the client: it runs the shell lines before, writes the
// accounts, says it has finished and runs the lines after.
bool writeConfigure(kvtest::TestFolder &folder, const QByteArray &before, const QList<kvtest::TestAccount> &accounts,
                    const QByteArray &after)
{
    // The before and after fragments are joined with no separator, so each must be empty or end in
    // a newline, as waitForFile's lines do. The CR LF pairs from accountsIni become literal \r\n
    // so that the single-quoted printf turns them back into CR LF when it writes WFAccounts.ini.
    // The ConfigureWait flag is touched only after the accounts file is complete.
    const QByteArray script = "#!/bin/sh\n" + before + "printf '" + kvtest::accountsIni(accounts).replace("\r\n", "\\r\\n")
                              + "' > WFAccounts.ini\ntouch \"$XDG_RUNTIME_DIR/kestrelvane/ConfigureWait.flag\"\n" + after;
    // Returns whether writeProgram succeeded; the tests check it before relying on the script.
    return folder.writeProgram(QStringLiteral("Configure"), script);
}

// A Configure script's wait until the test creates "release" in the program
// folder (Configure's working folder), so that what the test does while
// Configure runs never races the script. It also ends when the script
// itself is gone with the test's folders, so that no script outlives a
// failed test.
// Script lines that wait until the test creates the named file (or the
// script is gone), so no step of a test Configure races the test's checks.
QByteArray waitForFile(const QByteArray &name)
{
    // The file name goes into the test unquoted and relative to the script's working folder, so it
    // must be one word with no blanks. The second test, on "$0", ends the loop once the script
    // file is deleted. Otherwise the loop polls every 0.05 seconds.
    return "while [ ! -e " + name + " ] && [ -e \"$0\" ]; do sleep 0.05; done\n";
}
// Shared by tests that hold Configure open after it has signalled, or before it writes the
// accounts, until the test writes "release".
const QByteArray WaitForRelease = waitForFile("release");

// Three messages fill bob's mailbox on the shared server; MessageA is a plain message with a
// Message-ID.
const QByteArray MessageA = "From: Ann <ann@example.org>\r\nTo: bob@example.org\r\nSubject: Plain\r\n"
                            "Message-ID: <a1@example.org>\r\n\r\nHello Bob,\r\nsee you.\r\n";
const QByteArray MessageB = "From: Cy <cy@example.net>\r\nTo: bob@example.org\r\nSubject: Dots\r\n\r\n"
                            ".leading dot\r\n..two dots\r\n.\r\nafter a lone dot\r\n"
                            + QByteArray(3000, 'x') + "\r\nline 6\r\nline 7\r\n";
// An encoded-word subject and raw bytes above 127 in the body, so the relay must pass non-ASCII
// bytes through unchanged.
const QByteArray MessageC = "From: Dee <dee@example.com>\r\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\r\n"
                            "Content-Type: text/plain; charset=latin1\r\n\r\n\xe4\xf6\xfc 8-bit body\r\n";
// Its ".dot line" is dot-stuffed by each SMTP client during DATA;
// smtpThroughTheClientMatchesDirect expects it back unstuffed in the sink.
const QByteArray Outgoing = "From: Bob <bob@example.org>\r\nTo: Ann <ann@example.org>\r\nSubject: Out\r\n"
                            "Message-ID: <out1@example.org>\r\n\r\nFirst line\r\n.dot line\r\nLast line\r\n";

// The three secrets are distinct strings, so secretsNeverReachTheLogs can search the logs for each
// one.
const QString PopPassword = QStringLiteral("pop-S3cret!");
const QString SmtpUser = QStringLiteral("bob.smtp.user");
const QString SmtpPassword = QStringLiteral("Smtp-Pa55word");

// Sixteen commands that cover listing, TOP with and without body lines, each message, and the
// error reply to "RETR 9" on a three-message box. "DELE 1" is followed by RSET, so the session
// deletes nothing and the mailbox stays the same for later tests.
QStringList popCommands(const QString &user, const QString &password)
{
    return {QStringLiteral("USER ") + user, QStringLiteral("PASS ") + password, QStringLiteral("STAT"),
            QStringLiteral("UIDL"), QStringLiteral("LIST"), QStringLiteral("TOP 1 0"), QStringLiteral("TOP 2 5"),
            QStringLiteral("RETR 1"), QStringLiteral("RETR 2"), QStringLiteral("RETR 3"), QStringLiteral("LIST 2"),
            QStringLiteral("UIDL 3"), QStringLiteral("RETR 9"), QStringLiteral("DELE 1"), QStringLiteral("RSET"),
            QStringLiteral("QUIT")};
}

using Account = kvtest::TestAccount;

// "-s" silences progress output, and "--max-time 20" bounds each run. The exit code is appended as
// "|exit N", so it is part of the compared value. On a timeout the fixed text can never equal an
// expected value that ends in "|exit 0".
QByteArray curl(const QStringList &arguments)
{
    QProcess process;
    if (!kvtest::runProgram(process, QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("20")} + arguments))
        return "curl timed out";
    return process.readAllStandardOutput() + "|exit " + QByteArray::number(process.exitCode());
}

// The message file is sent with "--data @file" from bob to ann. The result starts with the exit
// code's digits, followed by swaks' stderr, and callers compare only its first byte with "0".
QByteArray swaks(quint16 port, const QString &dataFile, const QStringList &extra = {})
{
    QProcess process;
    QStringList arguments{QStringLiteral("--server"), QStringLiteral("127.0.0.1"), QStringLiteral("--port"),
                          QString::number(port), QStringLiteral("--from"), QStringLiteral("bob@example.org"),
                          QStringLiteral("--to"), QStringLiteral("ann@example.org"), QStringLiteral("--helo"),
                          QStringLiteral("client.test"), QStringLiteral("--data"), QLatin1Char('@') + dataFile};
    if (!kvtest::runProgram(process, QStringLiteral("swaks"), arguments + extra))
        return "swaks timed out";
    return QByteArray::number(process.exitCode()) + process.readAllStandardError();
}

} // namespace

// Posting QEvent::User raises a kv::Exception, and QEvent::User + 1 raises a kv::EAbort.
// exceptionsGoToTheErrorLog expects the first in ErrorLog.txt under the class name "Thrower" and
// the second nowhere in it. All other events go to QObject.
class Thrower : public QObject
{
    Q_OBJECT
public:
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw kv::Exception(QStringLiteral("thrown in an event"));
        if (e->type() == QEvent::Type(QEvent::User + 1))
            throw kv::EAbort(QStringLiteral("silent"));
        return QObject::event(e);
    }
};

// The shared Dovecot server and SMTP sink start once in initTestCase and serve every test. Each
// test makes its own TestFolder and client, which are destroyed when the test returns.
class TestClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void popThroughTheClientMatchesDirect();
    void smtpThroughTheClientMatchesDirect();
    void twoAccountsAndConnectionsSideBySide();
    void secretsNeverReachTheLogs();
    void busyPortStopsOnlyItsAccount();
    void accountButtonRestartsTheAccounts();
    void editWhileConfigureRuns();
    void unreadableAccountsFileIsTold();
    void firstRunWithoutPortTestGoesOn();
    void exceptionsGoToTheErrorLog();
    void diagnosticLogOnlyWithShow();
    void redactionTable_data();
    void redactionTable();

private:
    // By default the client gets the upper-case "SHOW" word, which diagnosticLogOnlyWithShow shows
    // is needed for the on-screen log.
    std::unique_ptr<TClient> startClient(const QList<Account> &accounts, const QStringList &args = {QStringLiteral("SHOW")});
    // An account on free local ports that relays to the test's servers.
    Account newAccount(const QString &name) const
    {
        // The two unusedPort calls give the account's own POP and SMTP listening ports, in that
        // order.
        return {name, kvtest::unusedPort(), kvtest::unusedPort(), QStringLiteral("127.0.0.1"), m_dovecot.port(),
                QStringLiteral("127.0.0.1"), m_sink.port()};
    }
    // popThroughTheClientMatchesDirect deletes bob's third message, and QtTest runs the slots in
    // declaration order. Later tests therefore only use message 1, STAT or login.
    DovecotServer m_dovecot;
    // Messages pile up across tests, so each test records the count first and compares only what
    // it added.
    SmtpSink m_sink;
};

// A failed QVERIFY here aborts the whole run, since no test can work without both servers.
void TestClient::initTestCase()
{
    QString error;
    QVERIFY2(m_dovecot.start({{QStringLiteral("bob"), PopPassword, {MessageA, MessageB, MessageC}}}, &error),
             qPrintable(error));
    QVERIFY2(m_sink.start(&error), qPrintable(error));
}

// Under "Bypass" the client relays POP untouched, so the mail program must
// read exactly what the server sends.
std::unique_ptr<TClient> TestClient::startClient(const QList<Account> &accounts, const QStringList &args)
{
    // startTestClient may return no client; the callers' QVERIFY(client) then fails the test, and
    // the setting below is skipped.
    auto client = kvtest::startTestClient(accounts, args);
    if (client)
        client->rgBadMessagehandling->SetItemIndex(4);
    return client;
}

void TestClient::popThroughTheClientMatchesDirect()
{
    // The test's own folder, from which it later reads ErrorLog.txt and WFAccounts.ini, so files
    // from other tests do not mix in.
    kvtest::TestFolder folder;
    const quint16 popPort = kvtest::unusedPort();
    auto client = startClient({{QStringLiteral("Work"), popPort, kvtest::unusedPort(), QStringLiteral("127.0.0.1"),
                                m_dovecot.port(), QStringLiteral("127.0.0.1"), m_sink.port()}});
    QVERIFY(client);
    // A single configured account yields two list entries, and only the first has a TAccount.
    QCOMPARE(client->Engine->AccountList.size(), 2);
    TAccount *account = client->Engine->AccountList.at(0).Account;
    QVERIFY(account);
    QVERIFY(!client->Engine->AccountList.at(1).Account);
    // OldPOPPort holds the server port that the account relays to, not its own listening port.
    QCOMPARE(account->OldPOPPort, int(m_dovecot.port()));
    // Serials count from 1 in account order; twoAccountsAndConnectionsSideBySide expects {1, 2}
    // for two accounts.
    QCOMPARE(client->GetSerials(), QList<int>{1});

    QString error;
    const QStringList commands = popCommands(QStringLiteral("bob"), PopPassword);
    // The direct session is the reference. The check after it requires exactly one more answer
    // than there are commands.
    const QList<QByteArray> direct = kvtest::poplibSession(m_dovecot.port(), commands, &error);
    QVERIFY2(direct.size() == commands.size() + 1, qPrintable(error));
    // The messages really came, the dot-stuffed one too.
    QVERIFY(std::any_of(direct.begin(), direct.end(), [](const QByteArray &a) { return a.contains("\r\n..leading dot\r\n"); }));
    // The same commands go through the client's listening port.
    const QList<QByteArray> relayed = kvtest::poplibSession(popPort, commands, &error);
    QVERIFY2(!relayed.isEmpty(), qPrintable(error));
    // value(i) yields an empty array past the end, so a short relayed list fails at its first
    // missing answer instead of reading out of range.
    for (int i = 0; i < direct.size(); ++i)
        QCOMPARE(relayed.value(i), direct.at(i));

    // The session's data object is freed through the main form once its
    // pair is gone: the watchdog looks every 5 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(!account->PopSession, 7000);

    // curl as the mail program: listing, one message, a command of its own.
    const auto url = [](quint16 port, const QString &path) {
        // The password travels in the URL, and curl turns it into its own USER and PASS commands.
        return QStringLiteral("pop3://bob:") + PopPassword + QStringLiteral("@127.0.0.1:") + QString::number(port) + path;
    };
    // The three requests list the mailbox, fetch message 2, and send UIDL as a custom command.
    // Only the last element of each request is replaced by a URL for the direct or relayed port.
    for (const QStringList &request : {QStringList{QStringLiteral("/")}, QStringList{QStringLiteral("/2")},
                                       QStringList{QStringLiteral("-X"), QStringLiteral("UIDL"), QStringLiteral("/")}}) {
        QStringList directArgs = request;
        QStringList relayArgs = request;
        directArgs.last() = url(m_dovecot.port(), request.last());
        relayArgs.last() = url(popPort, request.last());
        // Checking the direct run first keeps a curl failure apart from a relay difference; on
        // failure only the last 200 bytes are shown.
        const QByteArray expected = curl(directArgs);
        QVERIFY2(expected.endsWith("|exit 0"), expected.right(200).constData());
        // The whole output, including the exit-code suffix, must be identical.
        QCOMPARE(curl(relayArgs), expected);
    }

    // DELE through the client is committed by the server at QUIT.
    const QList<QByteArray> dele = kvtest::poplibSession(
        popPort, {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword, QStringLiteral("DELE 3"), QStringLiteral("QUIT")});
    // With the one extra leading answer, index 3 is the reply to "DELE 3".
    QCOMPARE(dele.value(3), QByteArray("+OK Marked to be deleted.\r\n"));
    const QList<QByteArray> after = kvtest::poplibSession(
        m_dovecot.port(), {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword, QStringLiteral("STAT"), QStringLiteral("QUIT")});
    // After QUIT commits the deletion, the three-message box holds two messages, so STAT answers
    // "+OK 2 ".
    QVERIFY2(after.value(3).startsWith("+OK 2 "), after.value(3).constData());

    // Memo1 is the on-screen log. The POP password went through it several times but must not
    // appear, while the connection line must.
    QVERIFY(!client->Memo1->toPlainText().contains(PopPassword));
    QVERIFY(client->Memo1->toPlainText().contains(QStringLiteral("Connected to: 127.0.0.1:")));
}

void TestClient::smtpThroughTheClientMatchesDirect()
{
    kvtest::TestFolder folder;
    const quint16 smtpPort = kvtest::unusedPort();
    // The SMTP server is given as "localhost", so this account also needs name resolution, unlike
    // the POP side.
    auto client = startClient({{QStringLiteral("Work"), kvtest::unusedPort(), smtpPort, QStringLiteral("127.0.0.1"),
                                m_dovecot.port(), QStringLiteral("localhost"), m_sink.port()}});
    QVERIFY(client);
    QVERIFY(folder.write(QStringLiteral("out.eml"), Outgoing));
    // The sink keeps messages from earlier tests, so only those after this count are compared
    // below.
    const int before = int(m_sink.messages().size());

    // Each program sends first directly and then through the client, so the four new messages
    // arrive in the order swaks direct, swaks relayed, smtplib direct, smtplib relayed.
    QCOMPARE(swaks(m_sink.port(), folder.file(QStringLiteral("out.eml"))).left(1), QByteArray("0"));
    QCOMPARE(swaks(smtpPort, folder.file(QStringLiteral("out.eml"))).left(1), QByteArray("0"));
    QString error;
    QVERIFY2(kvtest::smtplibSend(m_sink.port(), QStringLiteral("bob@example.org"), {QStringLiteral("ann@example.org")},
                                 Outgoing, &error),
             qPrintable(error));
    QVERIFY2(kvtest::smtplibSend(smtpPort, QStringLiteral("bob@example.org"), {QStringLiteral("ann@example.org")},
                                 Outgoing, &error),
             qPrintable(error));
    // Indexes 0 and 1 are the swaks pair and 2 and 3 the smtplib pair. Only smtplib's copy is
    // compared with Outgoing byte for byte; swaks' copy is only searched for the body.
    const QList<QByteArray> messages = m_sink.messages().mid(before);
    QCOMPARE(messages.size(), 4);
    QVERIFY(messages.at(0).contains("First line\r\n.dot line\r\nLast line"));
    QCOMPARE(messages.at(1), messages.at(0));
    QCOMPARE(messages.at(3), messages.at(2));
    QCOMPARE(messages.at(2), Outgoing);
}

void TestClient::twoAccountsAndConnectionsSideBySide()
{
    kvtest::TestFolder folder;
    // A second server and sink, so each account's traffic can be told apart by where it arrives.
    DovecotServer home;
    SmtpSink homeSink;
    QString error;
    const QByteArray homeMail = "From: mum@example.net\r\nSubject: Home\r\n\r\nCome for dinner.\r\n";
    QVERIFY2(home.start({{QStringLiteral("carol"), QStringLiteral("carol-pw"), {homeMail}}}, &error), qPrintable(error));
    QVERIFY2(homeSink.start(&error), qPrintable(error));
    const Account work{QStringLiteral("Work"), kvtest::unusedPort(), kvtest::unusedPort(), QStringLiteral("127.0.0.1"),
                       m_dovecot.port(), QStringLiteral("127.0.0.1"), m_sink.port()};
    const Account homeAccount{QStringLiteral("Home"), kvtest::unusedPort(), kvtest::unusedPort(),
                              QStringLiteral("localhost"), home.port(), QStringLiteral("127.0.0.1"), homeSink.port()};
    auto client = startClient({work, homeAccount});
    QVERIFY(client);
    QCOMPARE(client->GetSerials(), (QList<int>{1, 2}));

    // The SLEEP step keeps each session open for half a second, so the three sessions below
    // overlap in time.
    const QStringList bobCommands{QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword,
                                  QStringLiteral("SLEEP 0.5"), QStringLiteral("UIDL"), QStringLiteral("RETR 1"),
                                  QStringLiteral("QUIT")};
    const QStringList carolCommands{QStringLiteral("USER carol"), QStringLiteral("PASS carol-pw"),
                                    QStringLiteral("SLEEP 0.5"), QStringLiteral("UIDL"), QStringLiteral("RETR 1"),
                                    QStringLiteral("QUIT")};
    // Reference answers taken directly, before the client carries any of these sessions.
    const QList<QByteArray> bobDirect = kvtest::poplibSession(m_dovecot.port(), bobCommands);
    const QList<QByteArray> carolDirect = kvtest::poplibSession(home.port(), carolCommands);
    QVERIFY(carolDirect.value(4).contains("Come for dinner."));

    // Three POP sessions and two SMTP sends at the same time.
    QProcess bob1, bob2, carol;
    // The three sessions run as separate processes; their answers are collected further down.
    kvtest::startPoplib(bob1, work.popPort, bobCommands);
    kvtest::startPoplib(bob2, work.popPort, bobCommands);
    kvtest::startPoplib(carol, homeAccount.popPort, carolCommands);
    // Waits until both bob sessions hold a pair on Work's POP listener, so the SMTP sends below
    // happen while those sessions are open.
    QTRY_VERIFY(client->Engine->AccountList.at(0).Account->PopListener->Pairs().size() == 2);
    const int workBefore = int(m_sink.messages().size());
    QVERIFY(kvtest::smtplibSend(work.smtpPort, QStringLiteral("bob@example.org"), {QStringLiteral("x@example.org")}, "Subject: to work\r\n\r\nW\r\n"));
    QVERIFY(kvtest::smtplibSend(homeAccount.smtpPort, QStringLiteral("carol@example.net"), {QStringLiteral("y@example.net")}, "Subject: to home\r\n\r\nH\r\n"));
    // Each concurrent session must read exactly what its direct reference read.
    QCOMPARE(kvtest::poplibAnswers(bob1), bobDirect);
    QCOMPARE(kvtest::poplibAnswers(bob2), bobDirect);
    QCOMPARE(kvtest::poplibAnswers(carol), carolDirect);
    // Each send must arrive only at its own account's sink: Work's message in the shared sink,
    // Home's in homeSink.
    QCOMPARE(m_sink.messages().mid(workBefore), QList<QByteArray>{"Subject: to work\r\n\r\nW\r\n"});
    QCOMPARE(homeSink.messages(), QList<QByteArray>{"Subject: to home\r\n\r\nH\r\n"});
}

void TestClient::secretsNeverReachTheLogs()
{
    kvtest::TestFolder folder;
    const Account work{QStringLiteral("Work"), kvtest::unusedPort(), kvtest::unusedPort(), QStringLiteral("127.0.0.1"),
                       m_dovecot.port(), QStringLiteral("127.0.0.1"), m_sink.port()};
    auto client = startClient({work});
    QVERIFY(client);
    // POP sessions log only for the account chosen on the Advanced page.
    client->Engine->SelectedAccount = 0;
    // A plain login and STAT, so USER and PASS lines reach the session log.
    QVERIFY(kvtest::poplibSession(work.popPort, {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword,
                                                 QStringLiteral("STAT"), QStringLiteral("QUIT")})
                .value(2)
                .startsWith("+OK"));
    QString error;
    // smtplib authenticates with SmtpUser and SmtpPassword, and swaks below uses AUTH PLAIN with
    // the same pair.
    QVERIFY2(kvtest::smtplibSend(work.smtpPort, QStringLiteral("bob@example.org"), {QStringLiteral("ann@example.org")},
                                 Outgoing, &error, SmtpUser, SmtpPassword),
             qPrintable(error));
    QVERIFY(folder.write(QStringLiteral("out.eml"), Outgoing));
    QCOMPARE(swaks(work.smtpPort, folder.file(QStringLiteral("out.eml")),
                   {QStringLiteral("--auth"), QStringLiteral("PLAIN"), QStringLiteral("--auth-user"), SmtpUser,
                    QStringLiteral("--auth-password"), SmtpPassword})
                 .left(1),
             QByteArray("0"));
    // Something of the secrets reaches the error log too.
    client->WriteErrorLog(QStringLiteral("while sending PASS ") + PopPassword);

    const QString memo = client->Memo1->toPlainText();
    // User names are kept, so the line is present while its password is not.
    QVERIFY(memo.contains(QStringLiteral("USER bob")));
    // No line of an SMTP AUTH exchange is logged, not even its command.
    QVERIFY(memo.contains(QStringLiteral("AUTH (not logged)")));
    // With MultilineOption, ^ matches at every line start, so no line may begin with "AUTH LOGIN"
    // or "AUTH PLAIN".
    QVERIFY(!memo.contains(QRegularExpression(QStringLiteral("^AUTH (LOGIN|PLAIN)"), QRegularExpression::MultilineOption)));
    const QByteArray errorLog = folder.read(QStringLiteral("ErrorLog.txt"));
    QVERIFY(errorLog.contains("PASS ****"));
    // The passwords are checked in plain form and the user and password also in base64, the form
    // in which AUTH exchanges carry them.
    const QList<QByteArray> secrets{PopPassword.toUtf8(), SmtpPassword.toUtf8(), SmtpUser.toUtf8().toBase64(),
                                    SmtpPassword.toUtf8().toBase64(),
                                    ("\0" + SmtpUser.toUtf8() + "\0" + SmtpPassword.toUtf8()).toBase64()};
    for (const QByteArray &secret : secrets) {
        // The memo is searched as Latin-1 text, the error log as bytes.
        QVERIFY2(!memo.contains(QString::fromLatin1(secret)), secret.constData());
        QVERIFY2(!errorLog.contains(secret), secret.constData());
    }
}

void TestClient::busyPortStopsOnlyItsAccount()
{
    kvtest::TestFolder folder;
    // Port 0 lets the system pick a free port. The squatter then holds it, so First cannot listen
    // on its POP port.
    QTcpServer squatter;
    QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
    const Account first{QStringLiteral("First"), squatter.serverPort(), kvtest::unusedPort(), QStringLiteral("127.0.0.1"),
                        m_dovecot.port(), QStringLiteral("127.0.0.1"), m_sink.port()};
    const Account second{QStringLiteral("Second"), kvtest::unusedPort(), kvtest::unusedPort(),
                         QStringLiteral("127.0.0.1"), m_dovecot.port(), QStringLiteral("127.0.0.1"), m_sink.port()};
    auto client = startClient({first, second});
    QVERIFY(client);
    // The failure is logged with the account's name.
    QVERIFY(folder.read(QStringLiteral("ErrorLog.txt")).contains("TClient: Account \"First\": Cannot listen on 127.0.0.1:"));
    // Second still answers a login, so one busy port stops only its own account.
    QVERIFY(kvtest::poplibSession(second.popPort, {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword,
                                                   QStringLiteral("QUIT")})
                .value(2)
                .startsWith("+OK"));
}

void TestClient::accountButtonRestartsTheAccounts()
{
    kvtest::TestFolder folder;
    const Account work = newAccount(QStringLiteral("Work"));
    const Account added = newAccount(QStringLiteral("Added"));
    auto client = startClient({work});
    QVERIFY(client);
    // A Configure that installs one more account, says it has finished,
    // and stays until the test lets it go.
    QVERIFY(writeConfigure(folder, waitForFile("go"), {work, added}, WaitForRelease));
    // On any early return, both files are written so that the script ends and does not outlive the
    // test.
    auto release = qScopeGuard([&folder] {
        folder.write(QStringLiteral("go"), {});
        folder.write(QStringLiteral("release"), {});
    });
    // The test expects {1, 2} once bInstall is enabled again. A flag set before Configure starts,
    // taken as its finish, would restart with only Work in the accounts file.
    kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigureWait)); // left over from an earlier run
    // QPointer turns null when the TAccount is destroyed, which shows the listener is gone.
    QPointer<TAccount> before = client->Engine->AccountList.at(0).Account;
    // The test expects the old account already destroyed and bInstall disabled by the time spawn
    // returns.
    kv::spawn(client->bInstallClick());
    // No listener is open while Configure runs.
    QVERIFY(!before);
    QVERIFY(!client->bInstall->isEnabled());
    QVERIFY(folder.write(QStringLiteral("go"), {}));
    // bInstall comes back only when the click's handling has finished; this waits up to 30
    // seconds.
    QTRY_VERIFY_WITH_TIMEOUT(client->bInstall->isEnabled(), 30000);
    // Both accounts from the new file now run, with serials in file order.
    QCOMPARE(client->GetSerials(), (QList<int>{1, 2}));
    QVERIFY(kvtest::poplibSession(added.popPort, {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword,
                                                  QStringLiteral("QUIT")})
                .value(2)
                .startsWith("+OK"));
    // Nothing was logged under "Account button" during the restart.
    QVERIFY(!folder.read(QStringLiteral("ErrorLog.txt")).contains("Account button"));
}

// An Advanced-page edit saved while Configure runs opens no listener, and
// once Configure has finished every account of the old list is gone: each
// new one gets its port.
void TestClient::editWhileConfigureRuns()
{
    kvtest::TestFolder folder;
    const Account work = newAccount(QStringLiteral("Work"));
    const Account added = newAccount(QStringLiteral("Added"));
    auto client = startClient({work});
    QVERIFY(client);
    // Configure finishes only once the test has made its edit.
    QVERIFY(writeConfigure(folder, WaitForRelease, {work, added}, ""));
    // Writes "release" if the test returns early, so the script ends.
    auto release = qScopeGuard([&folder] { folder.write(QStringLiteral("release"), {}); });
    kv::spawn(client->bInstallClick());
    QVERIFY(!client->bInstall->isEnabled());

    // The sequence mirrors a user's moves: open the list, pick the first account, edit its
    // address, mark the settings changed and leave the page, which saves.
    client->cbAccountsDropDown();
    client->cbAccounts->setCurrentIndex(0);
    client->cbAccountsClick();
    client->evEmailAddress->SetValueText(QStringLiteral("new@example.org"));
    client->IndicateSettingsChanged();
    client->TabSheet2Exit();
    // The edit was saved to WFAccounts.ini even while Configure runs.
    QVERIFY(folder.read(QStringLiteral("WFAccounts.ini")).contains("new@example.org"));
    // A refused or timed-out connection within 500 ms shows that saving did not reopen Work's
    // listener.
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, work.popPort);
    QVERIFY(!probe.waitForConnected(500));

    // The release is now written by hand, so the guard is dismissed and does not write it again.
    release.dismiss();
    QVERIFY(folder.write(QStringLiteral("release"), {}));
    QTRY_VERIFY_WITH_TIMEOUT(client->bInstall->isEnabled(), 30000);
    // Exactly two TAccount objects remain, so no account from the old list survived beside the new
    // ones.
    QCOMPARE(client->findChildren<TAccount *>().size(), 2);
    for (const Account &account : {work, added}) {
        QString error;
        const QList<QByteArray> answers = kvtest::poplibSession(
            account.popPort, {QStringLiteral("USER bob"), QStringLiteral("PASS ") + PopPassword, QStringLiteral("QUIT")},
            &error);
        QVERIFY2(answers.value(2).startsWith("+OK"), qPrintable(error + QString::fromUtf8(answers.join('|'))));
    }
    // On failure the whole error log is shown.
    QVERIFY2(!folder.read(QStringLiteral("ErrorLog.txt")).contains("Cannot listen"),
             folder.read(QStringLiteral("ErrorLog.txt")).constData());
}

// An accounts file that cannot be read starts no account, and says so.
void TestClient::unreadableAccountsFileIsTold()
{
    kvtest::TestFolder folder;
    // A folder named WFAccounts.ini occupies the file's name, so the client cannot read it as a
    // file.
    QVERIFY(QDir(folder.path()).mkdir(QStringLiteral("WFAccounts.ini")));
    auto client = startClient({});
    QVERIFY(client);
    // No serials means no account started.
    QVERIFY(client->GetSerials().isEmpty());
    const QByteArray log = folder.read(QStringLiteral("ErrorLog.txt"));
    QVERIFY2(log.contains("No account started: ") && log.contains("WFAccounts.ini cannot be read"), log.constData());
    // The tray tip gives the same reason as the error log.
    QCOMPARE(client->TrayIcon->CurrentTip(), QStringLiteral("WFAccounts.ini cannot be read: no account started."));
}

// A mail program may already point at the client when the first run's port
// test did not pass: the client goes on and says so, on screen and in the
// error log.
void TestClient::firstRunWithoutPortTestGoesOn()
{
    kvtest::TestFolder folder;
    // An empty accounts file is present, so only the start-up path is tested, not a missing file.
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"), QByteArray()));
    // ScriptedDialogs records the texts it is asked to show. The raw pointer stays usable until
    // the guard below clears the dialogs at the end of the test.
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    kv::ScriptedDialogs *screen = dialogs.get();
    kv::setDialogs(std::move(dialogs));
    // Resets the dialogs at test end so later tests do not use this scripted one.
    auto restore = qScopeGuard([] { kv::setDialogs(nullptr); });
    // Built directly rather than through startClient, with no command-line words, so FormCreate
    // runs its whole first start-up here.
    TClient client({});
    // terminateRequested must never fire: the start-up goes on despite both failures.
    QSignalSpy terminate(&client, &TClient::terminateRequested);
    kv::spawn(client.FormCreate());
    QTRY_VERIFY(client.StartupDone());
    QCOMPARE(terminate.size(), 0);
    const QByteArray log = folder.read(QStringLiteral("ErrorLog.txt"));
    // Configure could not be started: logged, and the start-up went on.
    QVERIFY(log.contains("Start-up: Configure could not be started"));
    QVERIFY2(log.contains("The first run's port test did not pass: the client goes on"), log.constData());
    // Exactly one dialog was shown, and it names "Test Ports".
    QCOMPARE(screen->shownTexts().size(), 1);
    QVERIFY2(screen->shownTexts().first().contains("Test Ports"), qPrintable(screen->shownTexts().first()));
}

void TestClient::exceptionsGoToTheErrorLog()
{
    kvtest::TestFolder folder;
    // No command-line words, so the memo stays off; only ErrorLog.txt is checked.
    auto client = startClient({}, {});
    QVERIFY(client);
    Thrower thrower;
    // Posted events run when the event loop next turns, which the QTRY_VERIFY below drives.
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::User));
    QCoreApplication::postEvent(&thrower, new QEvent(QEvent::Type(QEvent::User + 1)));
    // A detached coroutine and a relay filter report the same way.
    kv::spawn([]() -> QCoro::Task<> {
        throw std::runtime_error("from a coroutine");
        co_return;
    }());
    // The server sends its greeting and then stalls, so the only server data the filter sees is
    // that greeting.
    ScriptedServer server({ScriptedServer::send("+OK ready\r\n"), ScriptedServer::stall()});
    QVERIFY(server.listen());
    // ConnectAtOnce opens the server side as soon as the mail program connects, so the greeting
    // arrives without any client command.
    rSetup setup;
    setup.ConnectAtOnce = true;
    setup.MailServerAddress = QStringLiteral("127.0.0.1");
    setup.MailServerPort = server.port();
    // The filter throws on the first server data, which is the greeting, and the log must show
    // this under "TPairSocket".
    setup.OnServerData = [](QByteArray &, bool &) { throw kv::Exception(QStringLiteral("server filter failed")); };
    TBBSocket listener(setup);
    QTcpSocket mail;
    mail.connectToHost(QHostAddress::LocalHost, listener.Port());

    // Waits for the last of the four reports to be written; the others are checked after it.
    QTRY_VERIFY(folder.read(QStringLiteral("ErrorLog.txt")).contains("TPairSocket: server filter failed"));
    const QString log = QString::fromUtf8(folder.read(QStringLiteral("ErrorLog.txt")));
    // One line each: "mm/dd hh:mm:ss:zzz", a blank, the sender's class, ": ", the message.
    const auto logged = [&log](const QString &text) {
        // Each line must match from its start to a CR just before the line end, so lines end in CR
        // LF.
        return QRegularExpression(QStringLiteral("^\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d\\d\\d ")
                                      + QRegularExpression::escape(text) + QStringLiteral("\r$"),
                                  QRegularExpression::MultilineOption)
            .match(log)
            .hasMatch();
    };
    QVERIFY2(logged(QStringLiteral("Thrower: thrown in an event")), qPrintable(log));
    // An exception from a detached coroutine is logged under "TClient".
    QVERIFY(logged(QStringLiteral("TClient: from a coroutine")));
    // EAbort is meant to be silent: not even its text reaches the log.
    QVERIFY(!log.contains(QStringLiteral("silent")));
}

void TestClient::diagnosticLogOnlyWithShow()
{
    kvtest::TestFolder folder;
    {
        // Command-line words count only as written.
        auto quiet = startClient({}, {QStringLiteral("show")});
        QVERIFY(quiet);
        // With the memo off, Log writes nothing.
        quiet->Log(QStringLiteral("dropped"));
        QVERIFY(quiet->Memo1->toPlainText().isEmpty());
        // All five log controls stay hidden without SHOW.
        for (QWidget *control : std::initializer_list<QWidget *>{quiet->Memo1, quiet->bAuthorize, quiet->Label1,
                                                                  quiet->bClear, quiet->bSave})
            QVERIFY(control->isHidden());
    }
    auto client = startClient({}, {QStringLiteral("SHOW")});
    QVERIFY(client);
    for (QWidget *control : std::initializer_list<QWidget *>{client->Memo1, client->bAuthorize, client->Label1,
                                                              client->bClear, client->bSave})
        QVERIFY(!control->isHidden());
    client->Memo1->clear();
    // Fills the cleared memo until it holds exactly 5001 blocks. The loop checks the block count
    // rather than counting lines, so an empty first block after clear does not throw the count
    // off.
    for (int i = 0; client->Memo1->blockCount() < 5001; ++i)
        client->Log(QStringLiteral("line %1").arg(i));
    QCOMPARE(client->Memo1->blockCount(), 5001);
    // The 5002nd line clears the memo and stands alone.
    client->Log(QStringLiteral("fresh"));
    // The next line after 5001 clears the memo, so the memo then holds only "fresh".
    QCOMPARE(client->Memo1->toPlainText(), QStringLiteral("fresh"));
}

void TestClient::redactionTable_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("logged");
    // Everything after PASS up to the line end becomes "****", and the next line is kept.
    QTest::newRow("PASS") << "PASS my secret pw\r\nSTAT" << "PASS ****\r\nSTAT";
    // A session line whose command is the lower-case "pass" is masked too, and its prefix is kept.
    QTest::newRow("POP session line") << "C:Work3-pass hunter2" << "C:Work3-pass ****";
    // APOP keeps the user name and masks the digest.
    QTest::newRow("APOP") << "APOP bob c4c9334bac560ecc979e58001b3e22fb" << "APOP bob ****";
    // AUTH with an initial response keeps the mechanism and masks the response.
    QTest::newRow("AUTH PLAIN with initial response") << "AUTH PLAIN AGJvYgBzZWNyZXQ=" << "AUTH PLAIN ****";
    // AUTH with only a mechanism carries no secret and is kept as written.
    QTest::newRow("AUTH alone is kept") << "AUTH LOGIN" << "AUTH LOGIN";
    QTest::newRow("other commands are kept") << "USER bob\r\nSTAT" << "USER bob\r\nSTAT";
}

void TestClient::redactionTable()
{
    QFETCH(QString, line);
    QFETCH(QString, logged);
    // RedactLogText is checked on its own, apart from any log that calls it.
    QCOMPARE(RedactLogText(line), logged);
}

int main(int argc, char *argv[])
{
    // The client's own application object is used, so the client code runs under the application
    // type it expects.
    TClientApplication app(argc, argv);
    TestClient test;
    // qExec runs the private slots in declaration order, so state left on the shared servers
    // carries from one test to the next.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_client.moc"
