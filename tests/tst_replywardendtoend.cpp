// A challenged sender moved to the whitelist in Replyward gets through: Dovecot
// holds mail of a known and of an unknown sender; the client, as the mail
// program (Python's poplib) checks mail, holds the unknown sender's message
// and challenges the sender; Replyward moves the sender to the whitelist; at
// the next check the mail program gets that message. The move counts at once,
// with Replyward still open, and two Replyward programs open side by side
// each show the other's changes and the client's.
#include "Account.h"
#include "BBSocket.h"
#include "CentralServerDouble.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "ClientHarness.h"
#include "Controls.h"
#include "Dialogs.h"
#include "MailServers.h"
#include "Replyward.h"
#include "SavedClassification.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "TestFolder.h"

#include <QProcess>
#include <QTest>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>

namespace {

const QString User = QStringLiteral("work");
const QString Password = QStringLiteral("secret pw");

QByteArray mail(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return "From: " + from + "\r\nSubject: " + subject + "\r\nMessage-ID: <" + QByteArray::number(qHash(subject))
           + "@example>\r\n\r\n" + body;
}

// The subjects of the messages that a mail program's check retrieves.
QByteArrayList retrievedSubjects(quint16 port)
{
    const QStringList head{QStringLiteral("USER ") + User, QStringLiteral("PASS ") + Password, QStringLiteral("STAT")};
    QString error;
    const QList<QByteArray> stat = kvtest::poplibSession(port, head + QStringList{QStringLiteral("QUIT")}, &error);
    if (stat.size() != 5) {
        qWarning("poplib: %s", qPrintable(error));
        return {};
    }
    const int count = stat.at(3).split(' ').value(1).toInt();
    QStringList commands = head;
    for (int i = 1; i <= count; ++i)
        commands.append(QStringLiteral("RETR %1").arg(i));
    commands.append(QStringLiteral("QUIT"));
    const QList<QByteArray> answers = kvtest::poplibSession(port, commands, &error);
    QByteArrayList subjects;
    for (int i = 1; i <= count; ++i) {
        const QByteArray message = answers.value(3 + i);
        const qsizetype at = message.indexOf("\r\nSubject: ");
        subjects.append(message.mid(at + 11, message.indexOf("\r\n", at + 11) - at - 11));
    }
    return subjects;
}

// Dovecot with the account's mailbox, and the client over it with one sender
// whitelisted: good mail shown, bad mail held on the server, challenges.
struct CheckWorld
{
    kvtest::DovecotServer dovecot;
    kvtest::TestFolder folder;
    kvtest::CentralServerDouble central;
    std::unique_ptr<TClient> client;
    TAccount *account = nullptr;
    quint16 popPort = 0;
    QString error;

    CheckWorld(const QList<QByteArray> &mailbox, const QByteArray &whitelisted)
    {
        if (!dovecot.start({{User, Password, mailbox}}, &error) || !central.writeClientIni({}))
            return;
        client = kvtest::startTestClient({{QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), dovecot.port(),
                                           QStringLiteral("127.0.0.1"), kvtest::unusedPort()}});
        if (!client)
            return;
        account = client->Engine->AccountList.at(0).Account;
        client->AddToWhitelist(whitelisted);
        client->UpdatingControls = true;
        client->rgBadMessagehandling->SetItemIndex(1);
        client->rgResponseMsgs->SetItemIndex(2);
        client->UpdatingControls = false;
        popPort = account->PopListener->Port();
    }
    bool ok() const { return popPort != 0; }
};

// The first check holds the stranger's mail; the test records the challenge
// in the ledger the way the challenge mailer does.
bool holdStranger(const CheckWorld &w)
{
    if (retrievedSubjects(w.popPort) != QByteArrayList{"[W] lunch"})
        return false;
    TSentlist ledger(w.folder.path(), 10);
    if (!ledger.LoadAndExpire(w.account->Serial) || ledger.Contains("stranger@example.org"))
        return false;
    ledger.AddEntry("stranger@example.org", QByteArray::number(TodayDayNumber()), "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=");
    ledger.SaveIfChanged();
    return true;
}

// Replyward as its own program, driven by a form script; the steps it has
// done are in the script's log.
struct ReplywardProgram
{
    QString script;
    QProcess process;

    bool start(const kvtest::TestFolder &folder, const QString &name, const QByteArray &steps)
    {
        script = folder.file(name + QStringLiteral(".txt"));
        if (!folder.write(name + QStringLiteral(".txt"), steps))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("KESTRELVANE_TEST_FORMS"), script);
        env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), folder.file(QStringLiteral("dialogs.txt")));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(kvtest::binDir() + QStringLiteral("/Replyward"), {});
        return process.waitForStarted(10000);
    }
    QByteArray done() const
    {
        QFile log(script + QStringLiteral(".log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
};

} // namespace

class TestReplywardEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void movedSenderGetsThrough();
    void whitelistDeletionLasts();
    void changesCountWhileOpen();
};

void TestReplywardEndToEnd::movedSenderGetsThrough()
{
    CheckWorld w({mail("Friend <friend@example.com>", "lunch", "Lunch?\r\n"),
                  mail("Stranger <stranger@example.org>", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=", "Hello.\r\n")},
                 "friend@example.com");
    QVERIFY2(w.ok(), qPrintable(w.error));
    kvtest::TestFolder &folder = w.folder;
    TAccount *account = w.account;
    const quint16 popPort = w.popPort;

    // The first check: the stranger's mail is held and the sender challenged.
    QCOMPARE(retrievedSubjects(popPort), (QByteArrayList{"[W] lunch"}));
    // The challenge mailer records each sender it challenges in the ledger;
    // here the test does so for it, the way the mailer does.
    {
        TSentlist ledger(folder.path(), 10);
        QVERIFY(ledger.LoadAndExpire(account->Serial));
        QVERIFY(!ledger.Contains("stranger@example.org"));
        ledger.AddEntry("stranger@example.org", QByteArray::number(TodayDayNumber()), "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=");
        ledger.SaveIfChanged();
    }
    // The second check still holds it.
    QCOMPARE(retrievedSubjects(popPort), (QByteArrayList{"[W] lunch"}));

    // Replyward: the pending sender, MOVE, EXIT.
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    {
        TReplyward replyward;
        replyward.show();
        QVERIFY(QTest::qWaitForWindowExposed(&replyward));
        QCOMPARE(replyward.lvSent->topLevelItemCount(), 1);
        QTreeWidgetItem *line = replyward.lvSent->topLevelItem(0);
        QCOMPARE(line->text(2), QStringLiteral("stranger@example.org"));
        QCOMPARE(line->text(3), QString::fromUtf8("Grüße"));
        QTest::mouseClick(replyward.lvSent->viewport(), Qt::LeftButton, {},
                          replyward.lvSent->visualItemRect(line).center());
        QTest::mouseClick(replyward.sbMoveToWL, Qt::LeftButton);
        QTest::mouseClick(replyward.bExit, Qt::LeftButton);
        QVERIFY(!replyward.isVisible());
    }
    QVERIFY(folder.read(QStringLiteral("Whitelist.lst")).contains("stranger@example.org\r\n"));
    QVERIFY(!folder.read(QStringLiteral("Invitations.lst")).contains("stranger"));

    // The next check brings the stranger's mail to the mail program.
    const QByteArrayList subjects = retrievedSubjects(popPort);
    QCOMPARE(subjects.size(), 2);
    QVERIFY(subjects.contains("[W] lunch"));
    QVERIFY2(subjects.contains("[W] =?utf-8?Q?Gr=C3=BC=C3=9Fe?="), subjects.join('|').constData());
}

// A whitelist entry deleted in Replyward stays deleted: the saved record of a
// message that was whitelisted (at a check, or by the preview's "Add to
// whitelist", which whitelists its sender once) does not bring the sender
// back, and the sender's new mail is held.
void TestReplywardEndToEnd::whitelistDeletionLasts()
{
    CheckWorld w({mail("Carol <carol@example.org>", "hello", "Hello.\r\n"),
                  mail("Dave <dave@example.org>", "plans", "Plans.\r\n")},
                 "carol@example.org");
    QVERIFY2(w.ok(), qPrintable(w.error));
    kvtest::TestFolder &folder = w.folder;
    TAccount *account = w.account;
    const quint16 popPort = w.popPort;
    QString error;

    QCOMPARE(retrievedSubjects(popPort), (QByteArrayList{"[W] hello"}));
    // The preview window's "Add to whitelist" for Dave's held message, as its
    // OK leaves the held records.
    TDynamicMessageArray held = account->HeldMessages;
    QCOMPARE(held.size(), 2);
    QCOMPARE(held.at(1).Sender, QByteArray("dave@example.org"));
    held[1].Class = 'W';
    held[1].DeleteMark = false;
    account->HeldMessages = held;
    QVERIFY(SaveClassification(QStringLiteral("Work"), held));
    // The next check carries the decision out: Dave is whitelisted.
    QCOMPARE(retrievedSubjects(popPort), (QByteArrayList{"[W] hello", "[W] plans"}));
    QVERIFY(folder.read(QStringLiteral("Whitelist.lst")).contains("dave@example.org\r\n"));

    // Replyward: both entries deleted, EXIT.
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    {
        TReplyward replyward;
        replyward.show();
        QVERIFY(QTest::qWaitForWindowExposed(&replyward));
        QCOMPARE(replyward.lbWhitelist->count(), 2);
        for (int i = 0; i < replyward.lbWhitelist->count(); ++i)
            replyward.lbWhitelist->item(i)->setSelected(true);
        QTest::mouseClick(replyward.bDeleteWhitelist, Qt::LeftButton);
        QCOMPARE(replyward.lbWhitelist->count(), 0);
        QTest::mouseClick(replyward.bExit, Qt::LeftButton);
        QVERIFY(!replyward.isVisible());
    }
    const auto listed = [&folder] {
        const QByteArray list = folder.read(QStringLiteral("Whitelist.lst"));
        return list.contains("carol@") || list.contains("dave@");
    };
    QVERIFY(!listed());

    // New mail from both: held. What the mail program already has stays.
    QVERIFY2(w.dovecot.deliver(User,
                             {mail("Carol <carol@example.org>", "again", "Again.\r\n"),
                              mail("Dave <dave@example.org>", "more", "More.\r\n")},
                             &error),
             qPrintable(error));
    for (int round = 1; round <= 2; ++round) {
        QCOMPARE(retrievedSubjects(popPort), (QByteArrayList{"[W] hello", "[W] plans"}));
        QVERIFY2(!listed(), folder.read(QStringLiteral("Whitelist.lst")).constData());
    }
}

void TestReplywardEndToEnd::changesCountWhileOpen()
{
    CheckWorld w({mail("Friend <friend@example.com>", "lunch", "Lunch?\r\n"),
                  mail("Stranger <stranger@example.org>", "hello", "Hello.\r\n")},
                 "friend@example.com");
    QVERIFY2(w.ok(), qPrintable(w.error));
    kvtest::TestFolder &folder = w.folder;
    const quint16 popPort = w.popPort;
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));
    QVERIFY(holdStranger(w));

    // The first moves the stranger and waits for the second's entry and the
    // client's; the second, started after the move, waits for the moved
    // sender on its whitelist, then adds an entry. Neither loses the focus.
    ReplywardProgram first;
    QVERIFY(first.start(folder, QStringLiteral("first"),
                        "Replyward select lvSent=stranger@example.org\n"
                        "Replyward click sbMoveToWL\n"
                        "Replyward has lbWhitelist=second@example.net\n"
                        "Replyward has lbWhitelist=recipient@example.com\n"));
    QTRY_VERIFY_WITH_TIMEOUT(first.done().contains("click sbMoveToWL"), 20000);
    ReplywardProgram second;
    QVERIFY(second.start(folder, QStringLiteral("second"),
                         "Replyward has lbWhitelist=stranger@example.org\n"
                         "Replyward set ebToWhitelist=second@example.net\n"
                         "Replyward click bAddToWhitelist\n"));

    // With both still open, the next check brings the stranger's mail.
    QTRY_VERIFY_WITH_TIMEOUT(folder.read(QStringLiteral("Whitelist.lst")).contains("stranger@example.org"), 5000);
    const QByteArrayList subjects = retrievedSubjects(popPort);
    QCOMPARE(subjects.size(), 2);
    QVERIFY2(subjects.contains("[W] hello"), subjects.join('|').constData());

    QTRY_VERIFY_WITH_TIMEOUT(second.done().contains("click bAddToWhitelist"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(first.done().contains("has lbWhitelist"), 20000);
    // An entry of the client (a recipient of sent mail) shows without F5.
    w.client->AddToWhitelist("recipient@example.com");
    QTRY_VERIFY_WITH_TIMEOUT(first.done().count("has lbWhitelist") == 2, 20000);
    QVERIFY(first.process.state() == QProcess::Running && second.process.state() == QProcess::Running);
    first.process.terminate();
    second.process.terminate();
    QVERIFY(first.process.waitForFinished(10000));
    QVERIFY(second.process.waitForFinished(10000));
    const QByteArray listed = folder.read(QStringLiteral("Whitelist.lst"));
    QVERIFY(listed.contains("second@example.net\r\n"));
    QVERIFY(listed.contains("stranger@example.org\r\n"));
}

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestReplywardEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_replywardendtoend.moc"
