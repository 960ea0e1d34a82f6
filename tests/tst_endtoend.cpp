// The product's main job, end to end: Dovecot holds a mailbox of stamped,
// return-postage, whitelisted, unknown, bounced, own-address and no-address
// mail; the central-server double answers the stamps; Python's poplib, as the
// mail program, reads the mailbox through the client's POP port. Each message
// handling choice must show exactly its view, renumbered and marked, and the
// held mail must be on the server untouched afterwards.
#include "Account.h"
#include "BBSocket.h"
#include "CentralServerDouble.h"
#include "ClientExceptions.h"
#include "Dialogs.h"
#include "MailServers.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QTest>

#include <memory>

using kvtest::CentralServerDouble;
using Kind = CentralServerDouble::Kind;

namespace {

const QString Password = QStringLiteral("secret pw");

// The mailbox, in server order. Stamp headers come before the subject, so
// that a stamped message that is held is marked "[Q]".
struct rMail
{
    QByteArray from;
    QByteArray stamp; // a header line, or empty
    QByteArray subject;
    QByteArray body;
};

const QList<rMail> Mailbox{
    {"Alice <alice@example.com>", "x-KESTRELVANE: KVSOK1:127.0.0.1", "valid stamp", "Hi.\r\n"},
    {"bob@example.com", "x-KESTRELVANE: KVSBAD1:127.0.0.1", "invalid stamp", "Buy.\r\n"},
    {"shop@example.com", "x-KESTRELVANE: KVSC1:127.0.0.1", "commercial stamp", "Sale.\r\n"},
    {"eve@example.com", "x-KESTRELVANE: KVSOK2:evil.example", "stamp of an untrusted host", "Trust me.\r\n"},
    {"carol@example.net", "x-KVNReturnPost: KVR1:127.0.0.1", "return postage", "Postage paid.\r\n"},
    {"answerer@example.net", "x-KVNReturnPost: KVR2:127.0.0.1", "answer to a challenge", "Here I am.\r\n"},
    {"Friend <friend@example.com>", {}, "whitelisted", "Lunch?\r\n"},
    {"stranger@example.org", {}, "unknown sender", "Hello.\r\n"},
    {"MAILER-DAEMON@mx.example.com", {}, "Mail Delivery Failed: returning message to sender",
     "This message was created automatically.\r\n\r\n  <challenged@example.com>: mailbox unavailable\r\n"},
    {"work@example.org", {}, "from my own address", "Note to self.\r\n"},
    {"undisclosed-recipients:;", {}, "no address", "Nobody.\r\n"},
    {"\"A Very Long Display Name\"\r\n <folded@example.com>", {}, "folded From", "Folded.\r\n"},
    {"list-bounces+work=example.org@lists.example.com", {}, "list mail", "Digest.\r\n"},
};

QByteArray messageText(const rMail &mail)
{
    QByteArray text = "From: " + mail.from + "\r\n";
    if (!mail.stamp.isEmpty())
        text += mail.stamp + "\r\n";
    return text + "Subject: " + mail.subject + "\r\nMessage-ID: <" + QByteArray::number(qHash(mail.subject))
           + "@example>\r\n\r\n" + mail.body;
}

// What the scan makes of message n (1-based) under the settings.
struct rFate
{
    char cls;
    bool accepted;
    bool deleted; // on the server at the end of the session
};

rFate fateOf(int n, int msgHandling, int responseMsgs)
{
    const char unknown = msgHandling >= 3 ? 'B' : responseMsgs == 1 ? 'a' : 'A';
    // Under "Bypass" nothing is deleted on the server.
    const bool deletes = msgHandling != 4;
    // With challenges the scan reads the body of a report and finds the
    // challenged address that bounced.
    const bool bodyRead = responseMsgs == 2;
    switch (n) {
    case 1: return {'G', true, false};
    case 3: return {'C', true, false};
    case 5: return {'R', true, false};
    case 6: return {'R', false, deletes}; // the sender was challenged: whitelisted now
    case 7: return {'W', true, false};
    case 9: return {'I', !bodyRead, bodyRead && deletes};
    case 10: return {'S', false, deletes};
    case 11: return {unknown, false, deletes};
    case 12: return {'W', true, false}; // a folded From is a normal sender
    case 13: return {'S', false, false}; // held, never deleted
    default: return {unknown, false, false}; // 2, 4, 8
    }
}

int viewModeOf(int msgHandling)
{
    return msgHandling <= 1 ? 1 : msgHandling == 2 ? 2 : 0;
}

// The raw answers of a poplib session, greeting first; fails the test when
// the script failed.
QList<QByteArray> poplib(quint16 port, const QStringList &commands)
{
    QString error;
    const QList<QByteArray> answers = kvtest::poplibSession(port, commands, &error);
    if (answers.size() != commands.size() + 1)
        qWarning("poplib: %s", qPrintable(error));
    return answers;
}

// The lines of a listing between its status line and its ".".
QByteArrayList listingLines(const QByteArray &answer)
{
    QByteArrayList lines = answer.split('\n');
    for (QByteArray &line : lines)
        line = line.trimmed();
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines.mid(1, lines.size() - 2);
}

// The second word of each listing line ("1 abc" gives "abc").
QByteArrayList secondWords(const QByteArray &answer)
{
    QByteArrayList words;
    for (const QByteArray &line : listingLines(answer))
        words.append(line.split(' ').value(1));
    return words;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void mailProgramSeesItsView_data();
    void mailProgramSeesItsView();

private:
    kvtest::DovecotServer m_dovecot;
};

void TestEndToEnd::initTestCase()
{
    QList<QByteArray> messages;
    for (const rMail &mail : Mailbox)
        messages.append(messageText(mail));
    // A mailbox of its own for each choice, so that deletions do not meet.
    QList<kvtest::DovecotServer::User> users;
    for (int i = 0; i < 6; ++i)
        users.append({QStringLiteral("user%1").arg(i), Password, messages});
    QString error;
    QVERIFY2(m_dovecot.start(users, &error), qPrintable(error));
    // The client's messages (a missing recruitment message) are answered
    // from a script.
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
}

void TestEndToEnd::mailProgramSeesItsView_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("responseMsgs");
    QTest::addColumn<bool>("addHeader");

    QTest::newRow("good mail shown, bad mail deleted; challenges") << "user0" << 0 << 2 << false;
    QTest::newRow("good mail shown, bad mail held; marker header") << "user1" << 1 << 0 << true;
    QTest::newRow("good mail shown, bad mail held; recruitment") << "user2" << 1 << 1 << false;
    QTest::newRow("bad mail shown, good mail held") << "user3" << 2 << 2 << false;
    QTest::newRow("everything shown and marked") << "user4" << 3 << 2 << false;
    QTest::newRow("bypass") << "user5" << 4 << 2 << false;
}

void TestEndToEnd::mailProgramSeesItsView()
{
    QFETCH(QString, user);
    QFETCH(int, msgHandling);
    QFETCH(int, responseMsgs);
    QFETCH(bool, addHeader);

    kvtest::TestFolder folder;
    CentralServerDouble central;
    // Valid unless scripted here; the double trusts only 127.0.0.1.
    central.always(Kind::Verify, "VALIDATE KVSBAD*", "NO");
    central.always(Kind::Verify, "VALIDATE KVSC*", "CS");
    QVERIFY(central.writeClientIni({}));
    // The two senders that were sent a challenge yesterday (account serial 1).
    const QByteArray yesterday = QByteArray::number(TodayDayNumber() - 1);
    QVERIFY(folder.write(QStringLiteral("Invitations.lst"),
                         "challenged@example.com\x1f" "1=" + yesterday + ":Hi\r\nanswerer@example.net\x1f" "1="
                             + yesterday + ":Hello\r\n"));

    // What the mail program would read from the server directly.
    const QString pass = QStringLiteral("PASS ") + Password;
    const QStringList listCommands{QStringLiteral("USER ") + user, pass, QStringLiteral("UIDL"), QStringLiteral("LIST"),
                                   QStringLiteral("QUIT")};
    QStringList retrieveAll{QStringLiteral("USER ") + user, pass};
    for (int n = 1; n <= Mailbox.size(); ++n)
        retrieveAll.append(QStringLiteral("RETR %1").arg(n));
    retrieveAll.append(QStringLiteral("QUIT"));
    const QList<QByteArray> before = poplib(m_dovecot.port(), listCommands);
    const QByteArrayList uids = secondWords(before.value(3));
    const QByteArrayList sizes = secondWords(before.value(4));
    QCOMPARE(uids.size(), Mailbox.size());
    const QList<QByteArray> direct = poplib(m_dovecot.port(), retrieveAll);
    QCOMPARE(direct.size(), retrieveAll.size() + 1);

    auto client = kvtest::startClient<kvtest::WindowlessClient>({{QStringLiteral("Work"), 0, 0,
                                                                  QStringLiteral("127.0.0.1"), m_dovecot.port(),
                                                                  QStringLiteral("127.0.0.1"), kvtest::unusedPort()}});
    QVERIFY(client);
    TAccount *account = client->AccountList.at(0).Account;
    QCOMPARE(account->EMailAddress, QStringLiteral("work@example.org"));
    client->AddToWhitelist("friend@example.com");
    client->AddToWhitelist("folded@example.com");
    client->SetMsgHandling(TMsgHandling(msgHandling));
    client->SetResponseMsgs(TResponseMessages(responseMsgs));
    client->Settings.AddHeader = addHeader;

    // The view: which server messages the mail program sees, in its order.
    const int viewMode = viewModeOf(msgHandling);
    QList<int> view;
    qint64 viewSize = 0;
    for (int n = 1; n <= Mailbox.size(); ++n) {
        const rFate fate = fateOf(n, msgHandling, responseMsgs);
        if (viewMode == 0 || (viewMode == 1) == fate.accepted) {
            view.append(n);
            viewSize += sizes.at(n - 1).toLongLong();
        }
    }

    QStringList commands{QStringLiteral("USER ") + user, pass, QStringLiteral("STAT"), QStringLiteral("LIST"),
                         QStringLiteral("UIDL")};
    for (int i = 1; i <= view.size() + 1; ++i)
        commands.append(QStringLiteral("RETR %1").arg(i));
    commands.append(QStringLiteral("QUIT"));
    const QList<QByteArray> seen = poplib(account->PopListener->Port(), commands);
    QCOMPARE(seen.size(), commands.size() + 1);

    QCOMPARE(seen.at(3), "+OK " + QByteArray::number(view.size()) + ' ' + QByteArray::number(viewSize) + "\r\n");
    QByteArrayList expectedList;
    QByteArrayList expectedUidl;
    for (int i = 1; i <= view.size(); ++i) {
        expectedList.append(QByteArray::number(i) + ' ' + sizes.at(view.at(i - 1) - 1));
        expectedUidl.append(QByteArray::number(i) + ' ' + uids.at(view.at(i - 1) - 1));
    }
    QCOMPARE(listingLines(seen.at(4)), expectedList);
    QCOMPARE(listingLines(seen.at(5)), expectedUidl);

    // Each message as the server has it, with its mark.
    const bool marked = msgHandling != 2 && msgHandling != 4;
    for (int i = 1; i <= view.size(); ++i) {
        const int n = view.at(i - 1);
        const rFate fate = fateOf(n, msgHandling, responseMsgs);
        const QByteArray mark = !Mailbox.at(n - 1).stamp.startsWith("x-KESTRELVANE") || fate.accepted
                                    ? '[' + QByteArray(1, fate.cls) + ']'
                                    : QByteArray("[Q]");
        QByteArray expected = direct.at(2 + n);
        const QByteArray subject = "\r\nSubject: " + Mailbox.at(n - 1).subject + "\r\n";
        QVERIFY(expected.contains(subject));
        if (marked && addHeader)
            expected.replace(subject, "\r\nx-KVNMarker: " + mark + (mark == "[Q]" ? "" : " ") + subject);
        else if (marked)
            expected.replace(subject, "\r\nSubject: " + mark + ' ' + Mailbox.at(n - 1).subject + "\r\n");
        QCOMPARE(seen.at(5 + i), expected);
    }
    // Past the view the client answers by itself.
    QVERIFY2(seen.at(6 + view.size()).startsWith("-ERR"), seen.at(6 + view.size()).constData());
    QVERIFY(seen.last().startsWith("+OK"));

    // At Dovecot afterwards: the deleted ones are gone, every other message
    // is there as it was.
    QList<int> kept;
    for (int n = 1; n <= Mailbox.size(); ++n)
        if (!fateOf(n, msgHandling, responseMsgs).deleted)
            kept.append(n);
    const QList<QByteArray> after = poplib(m_dovecot.port(), listCommands);
    QByteArrayList keptUids;
    for (const int n : kept)
        keptUids.append(uids.at(n - 1));
    QCOMPARE(secondWords(after.value(3)), keptUids);
    QStringList retrieveKept{QStringLiteral("USER ") + user, pass};
    for (int i = 1; i <= kept.size(); ++i)
        retrieveKept.append(QStringLiteral("RETR %1").arg(i));
    retrieveKept.append(QStringLiteral("QUIT"));
    const QList<QByteArray> afterRetrieved = poplib(m_dovecot.port(), retrieveKept);
    for (int i = 1; i <= kept.size(); ++i)
        QCOMPARE(afterRetrieved.value(2 + i), direct.at(2 + kept.at(i - 1)));

    // Only the hosts that should be trusted were asked, and never the
    // untrusted host's stamp.
    QVERIFY(!central.texts(Kind::Verify).join('|').contains("KVSOK2"));
    QVERIFY(central.framingErrors().isEmpty());
}

int main(int argc, char *argv[])
{
    TClientCoreApplication app(argc, argv);
    TestEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_endtoend.moc"
