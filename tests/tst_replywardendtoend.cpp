// A challenged sender moved to the whitelist in Replyward gets through: Dovecot
// holds mail of a known and of an unknown sender; the client, as the mail
// program (Python's poplib) checks mail, holds the unknown sender's message
// and challenges the sender; Replyward moves the sender to the whitelist; at
// the next check the mail program gets that message.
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
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "TestFolder.h"

#include <QTest>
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

} // namespace

class TestReplywardEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void movedSenderGetsThrough();
};

void TestReplywardEndToEnd::movedSenderGetsThrough()
{
    kvtest::DovecotServer dovecot;
    QString error;
    QVERIFY2(dovecot.start({{User, Password,
                             {mail("Friend <friend@example.com>", "lunch", "Lunch?\r\n"),
                              mail("Stranger <stranger@example.org>", "=?utf-8?Q?Gr=C3=BC=C3=9Fe?=", "Hello.\r\n")}}},
                           &error),
             qPrintable(error));

    kvtest::TestFolder folder;
    kvtest::CentralServerDouble central;
    QVERIFY(central.writeClientIni({}));
    auto client = kvtest::startTestClient({{QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), dovecot.port(),
                                            QStringLiteral("127.0.0.1"), kvtest::unusedPort()}});
    QVERIFY(client);
    TAccount *account = client->Engine->AccountList.at(0).Account;
    client->AddToWhitelist("friend@example.com");
    // Good mail shown, bad mail held on the server; challenges.
    client->UpdatingControls = true;
    client->rgBadMessagehandling->SetItemIndex(1);
    client->rgResponseMsgs->SetItemIndex(2);
    client->UpdatingControls = false;
    const quint16 popPort = account->PopListener->Port();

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

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestReplywardEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_replywardendtoend.moc"
