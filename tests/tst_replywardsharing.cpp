// Replyward and a running client change the shared list files at the same
// time, and neither loses anything: the client (its own process), at each
// mail check, whitelists the senders who answered their challenge with return
// postage and removes their ledger lines, and marks and queues the senders
// whose challenge bounced; Replyward, driven through its widgets meanwhile,
// moves, deletes, adds and removes, saving as it loses the focus.
#include "CentralServerDouble.h"
#include "ClientHarness.h"
#include "Dialogs.h"
#include "MailServers.h"
#include "Replyward.h"
#include "ScriptedServer.h"
#include "Sentlist.h"
#include "TestFolder.h"
#include "Whitelist.h"

#include <QApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <functional>

namespace {

const QString User = QStringLiteral("work");
const QString Password = QStringLiteral("secret pw");
const int Rounds = 8;

QByteArray bounceReport(int round)
{
    return "From: MAILER-DAEMON@mx.example.com\r\nSubject: Mail Delivery Failed: returning message to sender\r\n"
           "Message-ID: <bounce" + QByteArray::number(round) + "@mx.example.com>\r\n\r\n"
           "This message was created automatically.\r\n\r\n  <bounced-" + QByteArray::number(round)
           + "@x.com>: mailbox unavailable\r\n";
}

QByteArray answer(int round)
{
    return "From: answered-" + QByteArray::number(round) + "@x.com\r\nx-KVNReturnPost: KVR" + QByteArray::number(100 + round)
           + ":127.0.0.1\r\nSubject: here I am\r\nMessage-ID: <answer" + QByteArray::number(round)
           + "@x.com>\r\n\r\nHere I am.\r\n";
}

QByteArray address(const char *kind, int i)
{
    return kind + ('-' + QByteArray::number(i)) + "@x.com";
}

bool portAnswers(quint16 port)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(500);
}

void sendEvent(QWidget *window, QEvent::Type type)
{
    QEvent event(type);
    QApplication::sendEvent(window, &event);
}

} // namespace

class TestReplywardSharing : public QObject
{
    Q_OBJECT
private slots:
    void replywardAndClientLoseNothing();
};

void TestReplywardSharing::replywardAndClientLoseNothing()
{
    kvtest::DovecotServer dovecot;
    QString error;
    QVERIFY2(dovecot.start({{User, Password, {}}}, &error), qPrintable(error));

    kvtest::TestFolder folder;
    kvtest::CentralServerDouble central;
    const quint16 popPort = kvtest::unusedPort();
    const quint16 smtpPort = kvtest::unusedPort();
    QVERIFY(folder.write(QStringLiteral("WFAccounts.ini"),
                         kvtest::accountsIni({{QStringLiteral("Work"), popPort, smtpPort, QStringLiteral("127.0.0.1"),
                                               dovecot.port(), QStringLiteral("127.0.0.1"), kvtest::unusedPort()}})));
    // Good mail shown, bad mail held; challenges, so bounced ones are found.
    QVERIFY(folder.write(QStringLiteral("KestrelvaneClient.Ini"),
                         "[LOCAL]\r\nMsg Handling=1\r\nResponse Messages=2\r\nHoldtime=10\r\n"));
    QVERIFY(central.writeClientIni(folder.file(QStringLiteral("KestrelvaneClient.Ini"))));
    QVERIFY(folder.write(QStringLiteral("dialogs.txt"), ""));

    const QByteArray today = QByteArray::number(TodayDayNumber());
    QByteArray ledger;
    for (int i = 0; i < 2 * Rounds; ++i)
        ledger += address("pend", i) + "\x1f" "1=" + today + ":pending\r\n";
    for (int r = 0; r < Rounds; ++r) {
        ledger += address("bounced", r) + "\x1f" "1=" + today + ":challenged\r\n";
        ledger += address("answered", r) + "\x1f" "1=" + today + ":challenged\r\n";
    }
    QVERIFY(folder.write(QStringLiteral("Invitations.lst"), ledger));
    QByteArray whitelist = "keep@x.com\r\n";
    for (int r = 0; r < Rounds; ++r)
        whitelist += address("del", r) + "\r\n";
    QVERIFY(folder.write(QStringLiteral("Whitelist.lst"), whitelist));

    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
    TReplyward replyward;
    replyward.show();
    QVERIFY(QTest::qWaitForWindowExposed(&replyward));

    QProcess client;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("KESTRELVANE_TEST_DIALOGS"), folder.file(QStringLiteral("dialogs.txt")));
    client.setProcessEnvironment(env);
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    client.start(kvtest::binDir() + QStringLiteral("/KestrelvaneClient"), {});
    QTRY_VERIFY_WITH_TIMEOUT(portAnswers(popPort) && portAnswers(smtpPort), 20000);

    // Replyward's work, one step at a time on a timer, each followed by the
    // save that losing the focus does; every third step also refreshes.
    QList<std::function<void()>> steps;
    const auto markSender = [&replyward](const QByteArray &sender) {
        replyward.lvSent->clearSelection();
        for (int i = 0; i < replyward.lvSent->topLevelItemCount(); ++i) {
            QTreeWidgetItem *item = replyward.lvSent->topLevelItem(i);
            if (item->text(2).toLatin1() == sender)
                QTest::mouseClick(replyward.lvSent->viewport(), Qt::LeftButton, Qt::ControlModifier,
                                  replyward.lvSent->visualItemRect(item).center());
        }
    };
    for (int r = 0; r < Rounds; ++r) {
        steps.append([&, r] {
            markSender(address("pend", 2 * r));
            QTest::mouseClick(replyward.sbMoveToWL, Qt::LeftButton);
        });
        steps.append([&, r] {
            markSender(address("pend", 2 * r + 1));
            QTest::mouseClick(replyward.bDeleteMarked, Qt::LeftButton);
        });
        steps.append([&, r] {
            replyward.ebToWhitelist->setText(QString::fromLatin1(address("add", r)));
            QTest::mouseClick(replyward.bAddToWhitelist, Qt::LeftButton);
        });
        steps.append([&, r] {
            const auto found = replyward.lbWhitelist->findItems(QString::fromLatin1(address("del", r)), Qt::MatchExactly);
            replyward.lbWhitelist->clearSelection();
            if (!found.isEmpty())
                found.first()->setSelected(true);
            QTest::mouseClick(replyward.bDeleteWhitelist, Qt::LeftButton);
        });
    }
    qsizetype done = 0;
    QTimer ticker;
    ticker.setInterval(100);
    connect(&ticker, &QTimer::timeout, this, [&] {
        if (done >= steps.size())
            return;
        steps.at(done)();
        ++done;
        sendEvent(&replyward, QEvent::WindowDeactivate);
        if (done % 3 == 0)
            sendEvent(&replyward, QEvent::WindowActivate);
    });
    ticker.start();

    // The client's work meanwhile: a mail check per round with a new bounce
    // and a new answer.
    for (int r = 0; r < Rounds; ++r) {
        QVERIFY2(dovecot.deliver(User, {bounceReport(r), answer(r)}, &error), qPrintable(error));
        QProcess check;
        kvtest::startPoplib(check, popPort, {QStringLiteral("USER ") + User, QStringLiteral("PASS ") + Password,
                                             QStringLiteral("STAT"), QStringLiteral("QUIT")});
        const QList<QByteArray> answers = kvtest::poplibAnswers(check, &error);
        QVERIFY2(answers.size() == 5, qPrintable(error));
    }
    QTRY_COMPARE_WITH_TIMEOUT(done, steps.size(), 20000);
    ticker.stop();
    replyward.close();
    QVERIFY(!replyward.isVisible());
    client.terminate();
    QVERIFY(client.waitForFinished(10000));

    TWhitelist listed(folder.path());
    QVERIFY(listed.LoadWhitelist());
    TSentlist pending(folder.path(), 10);
    QVERIFY(pending.LoadAndExpire(0));
    for (int r = 0; r < Rounds; ++r) {
        // The client's whitelisting of the answers and removal of their lines.
        QVERIFY2(listed.IsWhitelisted(address("answered", r)), "client's entry lost");
        QVERIFY2(!pending.Contains(address("answered", r) + "\x1f" "1"), "answered line back");
        QVERIFY2(listed.IsWhitelisted(address("pend", 2 * r)), "moved sender lost");
        QVERIFY2(listed.IsWhitelisted(address("add", r)), "added entry lost");
        QVERIFY2(!listed.IsWhitelisted(address("del", r)), "removed entry back");
        QVERIFY2(!pending.Contains(address("pend", 2 * r) + "\x1f" "1"), "moved line back");
        QVERIFY2(!pending.Contains(address("pend", 2 * r + 1) + "\x1f" "1"), "deleted line back");
        // The client's mark of each bounced challenge. Its queued deletion, and
        // those that Replyward queued before a later check, were taken over by
        // that check's QUIT, which marks the senders' mail for deletion.
        const qsizetype line = pending.lines().indexOf(address("bounced", r) + "\x1f" "1=" + today + ":\x1f" "challenged");
        QVERIFY2(line >= 0, "client's mark lost");
    }
    QVERIFY(listed.IsWhitelisted("keep@x.com"));
    QCOMPARE(pending.count(), Rounds);
    for (const QByteArray &key : pending.DeleteList().lines())
        QVERIFY2(key.startsWith("pend"), key.constData());
}

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    TestReplywardSharing test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_replywardsharing.moc"
