// The preview, end to end: Dovecot holds one whitelisted and four unknown
// senders' messages; the user turns the preview on from the tray, the mail
// program (Python's poplib) checks its mail, and the preview window opens
// over the held mail while the client goes on relaying. The decisions made
// in the window's own widgets are carried out at the next check: the deleted
// message is gone from the server, the forced and the whitelisted ones reach
// the mail program, and a sender the user challenges later is sent a
// challenge (aiosmtpd receives it).
#include "Account.h"
#include "ClientApp.h"
#include "Controls.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "Files.h"
#include "MailServers.h"
#include "ClientForm.h"
#include "ClientHarness.h"
#include "PopSessionWorld.h"
#include "PreviewAction.h"
#include "Sentlist.h"
#include "StringListFix.h"
#include "Thunderbird.h"
#include "TrayIcon.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

namespace {

const QString User = QStringLiteral("dan");
const QString Password = QStringLiteral("dan pw");

QByteArray mail(const QByteArray &from, const QByteArray &subject)
{
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\nHello.\r\n";
}

// In server order: 1 is visible at once, 2 to 5 are held.
const QByteArray NewsSubject = "=?utf-8?B?V2Vla2x5IGRlYWxzIPCfm5I=?=";
const QList<QByteArray> Mailbox{
    mail("Ann <ann@example.org>", "Lunch on Friday?"),
    mail("spam@junk.example", "Cheap pills"),
    mail("Shop <news@shop.example>", NewsSubject),
    mail("carol@example.net", "Question about your talk"),
    mail("dave@example.com", "Hello from Dave"),
};

QStringList login()
{
    return {QStringLiteral("USER ") + User, QStringLiteral("PASS ") + Password};
}

// The second word of each line of a POP listing ("1 abc" gives "abc").
QByteArrayList secondWords(const QByteArray &answer)
{
    QByteArrayList words;
    QByteArrayList lines = answer.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        if (line == ".")
            break;
        words.append(line.split(' ').value(1));
    }
    return words;
}

// The UIDs of the mailbox as Dovecot itself lists them.
QByteArrayList serverUids(quint16 dovecotPort)
{
    const QList<QByteArray> answers
        = kvtest::poplibSession(dovecotPort, login() + QStringList{QStringLiteral("UIDL"), QStringLiteral("QUIT")});
    return secondWords(answers.value(3));
}

QByteArray subjectLine(const QByteArray &message)
{
    const qsizetype start = message.indexOf("\r\nSubject: ");
    return start < 0 ? QByteArray() : message.mid(start + 2, message.indexOf("\r\n", start + 2) - start - 2);
}

} // namespace

class TestPreviewEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void decisionsReachTheServer();
    void accountRestartDropsTheDecisions();
    void thunderbirdKeepsItsMailThroughAPreview();

private:
    // The user asks for the preview as the tray offers it: "Preview Toggle"
    // in the icon's menu, or a left click on the icon.
    void turnPreviewOn(bool fromMenu);
    // The mail program's check that ends in the preview window; the mail
    // program sees the shown messages of its view meanwhile.
    TPreviewAction *previewCheck(int shown);
    // A row of the window by its sender, chosen with the mouse.
    int selectRow(TPreviewAction *window, const QString &sender);
    void clickYesNo(TRadioGroup *group, bool yes);

    // Each test's own world: Dovecot with the mailbox, aiosmtpd as the
    // account's outgoing server, the central server's stand-in, and the
    // client with the one account "Work".
    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<kvtest::CentralServerDouble> m_central;
    std::unique_ptr<kvtest::DovecotServer> m_dovecot;
    std::unique_ptr<kvtest::SmtpSink> m_sink;
    QByteArrayList m_uids;
    std::unique_ptr<TClient> m_client;
};

void TestPreviewEndToEnd::initTestCase()
{
    SetSessionTimesForTests(testTimes());
    kv::setDialogs(std::make_unique<kv::ScriptedDialogs>());
}

void TestPreviewEndToEnd::init()
{
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_central = std::make_unique<kvtest::CentralServerDouble>();
    QVERIFY(m_central->writeClientIni({}));
    m_dovecot = std::make_unique<kvtest::DovecotServer>();
    QString error;
    QVERIFY2(m_dovecot->start({{User, Password, Mailbox}}, &error), qPrintable(error));
    m_sink = std::make_unique<kvtest::SmtpSink>();
    QVERIFY2(m_sink->start(&error), qPrintable(error));
    m_uids = serverUids(m_dovecot->port());
    QCOMPARE(m_uids.size(), Mailbox.size());

    m_client = kvtest::startTestClient({{QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), m_dovecot->port(),
                                         QStringLiteral("127.0.0.1"), m_sink->port()}});
    QVERIFY(m_client);
    // Good mail shown, bad mail held on the server; challenge/response.
    m_client->UpdatingControls = true;
    m_client->rgBadMessagehandling->SetItemIndex(1);
    m_client->rgResponseMsgs->SetItemIndex(2);
    m_client->UpdatingControls = false;
}

void TestPreviewEndToEnd::cleanup()
{
    if (TPreviewAction *window = TPreviewAction::Current())
        window->Discard();
    m_client.reset();
    m_sink.reset();
    m_dovecot.reset();
    m_central.reset();
    m_folder.reset();
}

void TestPreviewEndToEnd::turnPreviewOn(bool fromMenu)
{
    QVERIFY(m_client->TrayIcon);
    QVERIFY(!m_client->TrayIcon->IsPreviewState());
    QSystemTrayIcon *icon = m_client->TrayIcon->SystemIcon();
    if (fromMenu) {
        emit icon->activated(QSystemTrayIcon::Context);
        QMenu *menu = m_client->PopupMenu1;
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction *item = m_client->SetPreview1;
        QVERIFY(item->isEnabled());
        QCOMPARE(item->text(), QStringLiteral("Preview Toggle"));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
        QTRY_VERIFY(!menu->isVisible());
    } else {
        // A click counts once no second click has made it a double click.
        emit icon->activated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY(m_client->TrayIcon->IsPreviewState());
    }
    QVERIFY(m_client->TrayIcon->IsPreviewState());
    QCOMPARE(m_client->TrayIcon->CurrentIcon(), QStringLiteral("preview"));
}

TPreviewAction *TestPreviewEndToEnd::previewCheck(int shown)
{
    QString error;
    const QList<QByteArray> answers = kvtest::poplibSession(
        workPort(*m_client), login() + QStringList{QStringLiteral("STAT"), QStringLiteral("QUIT")}, &error);
    if (answers.size() != 5) {
        qWarning("poplib: %s", qPrintable(error));
        return nullptr;
    }
    // The mail program keeps its view, and its QUIT is answered.
    if (!answers.at(3).startsWith("+OK " + QByteArray::number(shown) + ' ') || answers.at(4) != "+OK \r\n") {
        qWarning("preview check answered %s / %s", answers.at(3).constData(), answers.at(4).constData());
        return nullptr;
    }
    if (!QTest::qWaitFor([] { return TPreviewAction::Current() != nullptr; }, 5000))
        return nullptr;
    TPreviewAction *window = TPreviewAction::Current();
    return QTest::qWaitForWindowExposed(window) ? window : nullptr;
}

int TestPreviewEndToEnd::selectRow(TPreviewAction *window, const QString &sender)
{
    QTreeWidget *list = window->lvMessageList;
    for (int row = 0; row < list->topLevelItemCount(); ++row) {
        QTreeWidgetItem *item = list->topLevelItem(row);
        if (item->text(0) != sender)
            continue;
        list->scrollToItem(item);
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
        return window->SelectedRow() == row ? row : -1;
    }
    return -1;
}

void TestPreviewEndToEnd::clickYesNo(TRadioGroup *group, bool yes)
{
    QVERIFY(group->isEnabled());
    QRadioButton *button = group->Button(yes ? 0 : 1);
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->height() / 2, button->height() / 2));
    QCOMPARE(group->ItemIndex(), yes ? 0 : 1);
}

void TestPreviewEndToEnd::decisionsReachTheServer()
{
    const kvtest::SmtpSink &sink = *m_sink;
    const kvtest::TestFolder &folder = *m_folder;
    const QByteArrayList &uids = m_uids;
    const quint16 dovecotPort = m_dovecot->port();
    QString error;
    TAccount *account = m_client->Engine->AccountList.at(0).Account;
    m_client->AddToWhitelist("ann@example.org");

    // The first check ends in the window, over every message of the scan.
    turnPreviewOn(true);
    TPreviewAction *window = previewCheck(1);
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Preview Action: Work"));
    QCOMPARE(window->lvMessageList->topLevelItemCount(), Mailbox.size());
    // Ann's message is no held mail: the mail program sees it.
    QCOMPARE(window->Label1->text(), QStringLiteral("4 Messages Held on Server"));
    // The mail program may already have Ann's message: nothing to decide.
    int row = selectRow(window, QStringLiteral("ann@example.org"));
    QVERIFY(row >= 0);
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(1), QStringLiteral("Whitelist"));
    for (TPreviewGroup g : PreviewGroups)
        QVERIFY(!window->Group(g)->isEnabled());
    row = selectRow(window, QStringLiteral("news@shop.example"));
    QVERIFY(row >= 0);
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(2), QStringLiteral("Weekly deals \U0001F6D2"));

    // The client goes on relaying while the window is open: the user sends
    // a mail.
    QVERIFY2(kvtest::smtplibSend(account->SmtpListener->Port(), QStringLiteral("work@example.org"),
                                 {QStringLiteral("friend@example.com")}, "Subject: Lunch\r\n\r\nSee you.\r\n", &error),
             qPrintable(error));
    QCOMPARE(sink.messages().size(), 1);
    QVERIFY(sink.messages().at(0).endsWith("Subject: Lunch\r\n\r\nSee you.\r\n"));
    QCOMPARE(TPreviewAction::Current(), window);

    // Delete the spam, force the newsletter, whitelist Carol (from the
    // list's popup menu), and take Dave off the challenge.
    row = selectRow(window, QStringLiteral("spam@junk.example"));
    QVERIFY(row >= 0);
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(1), QStringLiteral("new Challenge"));
    clickYesNo(window->rgDeleteItem, true);
    // Deleted mail's sender is not challenged, and the status says so.
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(1), QStringLiteral("Bad Mail-DELETE"));

    row = selectRow(window, QStringLiteral("news@shop.example"));
    clickYesNo(window->rgForceDownload, true);
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(1), QStringLiteral("Force Download"));

    row = selectRow(window, QStringLiteral("carol@example.net"));
    QVERIFY(row >= 0);
    QTreeWidget *list = window->lvMessageList;
    const QPoint at = list->visualItemRect(list->topLevelItem(row)).center();
    QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, list->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(list->viewport(), &menuEvent);
    QVERIFY(QTest::qWaitForWindowExposed(window->PopupMenu1));
    QVERIFY(window->AddToWhitelist1->isEnabled());
    QVERIFY(!window->AddToWhitelist1->isChecked());
    QTest::mouseClick(window->PopupMenu1, Qt::LeftButton, {},
                      window->PopupMenu1->actionGeometry(window->AddToWhitelist1).center());
    QTRY_VERIFY(!window->PopupMenu1->isVisible());
    QCOMPARE(list->topLevelItem(row)->text(1), QStringLiteral("Whitelist"));

    row = selectRow(window, QStringLiteral("dave@example.com"));
    QVERIFY(row >= 0);
    QCOMPARE(window->rgChallengeSender->ItemIndex(), 0);
    clickYesNo(window->rgChallengeSender, false);
    QCOMPARE(list->topLevelItem(row)->text(1), QStringLiteral("Bad Mail"));

    QPointer<TPreviewAction> guard(window);
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QTRY_VERIFY(!guard);
    QVERIFY(!TPreviewAction::Current());
    // No deletion or challenge in the previewing session itself.
    QCOMPARE(serverUids(dovecotPort), uids);
    QCOMPARE(sink.messages().size(), 1);
    QVERIFY(!m_client->TrayIcon->IsPreviewState());

    // Meanwhile another mail program takes Ann's message off the server, so
    // the server numbers every later message anew.
    const QList<QByteArray> taken
        = kvtest::poplibSession(dovecotPort, login() + QStringList{QStringLiteral("DELE 1"), QStringLiteral("QUIT")});
    QVERIFY(taken.value(3).startsWith("+OK"));

    // The next check: the mail program gets the forced and the whitelisted
    // message, each with its mark; the deleted one goes at QUIT.
    const QList<QByteArray> seen = kvtest::poplibSession(
        workPort(*m_client),
        login() + QStringList{QStringLiteral("STAT"), QStringLiteral("UIDL"), QStringLiteral("RETR 1"),
                              QStringLiteral("RETR 2"), QStringLiteral("QUIT")},
        &error);
    QVERIFY2(seen.size() == 8, qPrintable(error));
    QVERIFY2(seen.at(3).startsWith("+OK 2 "), seen.at(3).constData());
    QCOMPARE(secondWords(seen.at(4)), (QByteArrayList{uids.at(2), uids.at(3)}));
    QCOMPARE(subjectLine(seen.at(5)), "Subject: [F] " + NewsSubject);
    QCOMPARE(subjectLine(seen.at(6)), QByteArray("Subject: [W] Question about your talk"));
    QVERIFY(seen.at(7).startsWith("+OK"));
    // At Dovecot: exactly the spam is gone.
    const QByteArrayList kept{uids.at(2), uids.at(3), uids.at(4)};
    QCOMPARE(serverUids(dovecotPort), kept);
    QVERIFY(m_client->IsWhitelisted("carol@example.net"));
    QVERIFY(folder.read(QString(kv::files::Whitelist)).contains("carol@example.net"));
    // Dave was taken off the challenge: nobody was mailed or recorded.
    QCOMPARE(sink.messages().size(), 1);
    QVERIFY(!folder.read(QString(kv::files::Invitations)).contains("dave@"));

    // A later preview: the user challenges Dave after all.
    turnPreviewOn(false);
    window = previewCheck(2);
    QVERIFY(window);
    QCOMPARE(window->lvMessageList->topLevelItemCount(), kept.size());
    row = selectRow(window, QStringLiteral("dave@example.com"));
    QVERIFY(row >= 0);
    // Seen in the first preview: a white Status cell.
    list = window->lvMessageList;
    QCOMPARE(list->topLevelItem(row)->background(1).color(), QColor(Qt::white));
    QCOMPARE(list->topLevelItem(row)->text(1), QStringLiteral("Bad Mail"));
    QCOMPARE(window->rgChallengeSender->ItemIndex(), 1);
    clickYesNo(window->rgChallengeSender, true);
    QCOMPARE(list->topLevelItem(row)->text(1), QStringLiteral("new Challenge"));
    guard = window;
    QTest::mouseClick(window->Button1, Qt::LeftButton);
    QTRY_VERIFY(!guard);

    // The next check puts Dave on the challenge list, and its QUIT mails him.
    MailProgram program(workPort(*m_client));
    QVERIFY(program.waitFor("+OK"));
    QVERIFY(program.ask("USER dan\r\n").startsWith("+OK"));
    QVERIFY(program.ask("PASS dan pw\r\n").startsWith("+OK"));
    QVERIFY(program.ask("STAT\r\n").startsWith("+OK 2 "));
    QPointer<TPopData> session = account->PopSession;
    QVERIFY(session);
    QCOMPARE(session->Challenges().lines(), QByteArrayList{"<dave@example.com>Hello from Dave"});
    QVERIFY(program.ask("QUIT\r\n", "\r\n", 30000).startsWith("+OK"));
    QVERIFY(program.waitClosed());
    QCOMPARE(sink.messages().size(), 2);
    QVERIFY2(sink.envelopes().at(1).contains("dave@example.com"), sink.envelopes().at(1).constData());
    const QByteArray ledger = folder.read(QString(kv::files::Invitations));
    QVERIFY2(ledger.contains("dave@example.com\x1f" "1=" + QByteArray::number(TodayDayNumber()) + ":Hello from Dave"),
             ledger.constData());
    // Nothing else was deleted.
    QCOMPARE(serverUids(dovecotPort), kept);
}

// The account button restarts the accounts while the window is open: the
// window closes as CANCEL does, the diagnostic log says the decisions were
// dropped (no account is chosen on the Advanced page), and the next check
// deletes nothing.
void TestPreviewEndToEnd::accountRestartDropsTheDecisions()
{
    QString error;
    QCOMPARE(m_client->Engine->SelectedAccount, -1);

    turnPreviewOn(false);
    QPointer<TPreviewAction> window = previewCheck(0);
    QVERIFY(window);
    QVERIFY(selectRow(window, QStringLiteral("spam@junk.example")) >= 0);
    clickYesNo(window->rgDeleteItem, true);

    QVERIFY(m_client->bInstall->isEnabled());
    m_client->bInstall->click();
    QTRY_VERIFY(!window);
    QVERIFY(!TPreviewAction::Current());
    QTRY_VERIFY(m_client->bInstall->isEnabled());
    QVERIFY2(m_client->Memo1->toPlainText().contains(
                 QStringLiteral("PREVIEW CLOSED: Work was restarted while its preview was open; the decisions made in "
                                "it were dropped")),
             qPrintable(m_client->Memo1->toPlainText()));

    const QList<QByteArray> seen = kvtest::poplibSession(
        workPort(*m_client), login() + QStringList{QStringLiteral("STAT"), QStringLiteral("QUIT")}, &error);
    QVERIFY2(seen.size() == 5, qPrintable(error));
    QVERIFY(seen.at(4).startsWith("+OK"));
    QCOMPARE(serverUids(m_dovecot->port()), m_uids);
}

// Thunderbird as the mail program, as its account wizard leaves it: it logs
// in with AUTH PLAIN (Dovecot offers SASL PLAIN) and leaves its mail on the
// server. Its login is read for the challenge mail of the check, and a
// preview round keeps its view: no message vanishes from the listing, so
// none is downloaded a second time afterwards, and the message released in
// the window arrives once.
void TestPreviewEndToEnd::thunderbirdKeepsItsMailThroughAPreview()
{
    if (kvtest::ThunderbirdHome::program().isEmpty())
        QSKIP("Thunderbird is not installed (Debian package thunderbird); scripts/test installs it");
    // Its session's lines go to the diagnostic log, for a failure's message.
    m_client->Engine->SelectedAccount = 0;
    m_client->AddToWhitelist("ann@example.org");
    const qsizetype shownBefore = static_cast<kv::ScriptedDialogs *>(&kv::dialogs())->shownTexts().size();
    kvtest::ThunderbirdHome tb(m_folder->userHome());
    QString folder;
    QString error;
    QVERIFY2(tb.createProfile(QStringLiteral("work"), &folder, &error), qPrintable(error));
    const kvtest::ThunderbirdAccount throughTheClient{"work@example.org", User.toUtf8(), "127.0.0.1",
                                                      workPort(*m_client), 0, "127.0.0.1", kvtest::unusedPort(), 0};
    QVERIFY(kv::writeFileAtomically(folder + "/prefs.js", kvtest::thunderbirdPrefs(throughTheClient)
                                                              + "user_pref(\"mail.server.server1.leave_on_server\", true);\n"));
    quint16 marionette = 0;
    QVERIFY2(tb.startMarionette(folder, true, &marionette, &error), qPrintable(error));
    auto stopThunderbird = qScopeGuard([&tb] { tb.stop(); });
    const QStringList annOnly{QStringLiteral("[W] Lunch on Friday?")};
    auto check = [&](QStringList *inbox) {
        return kvtest::fetchWithMarionette(marionette, Password, kvtest::FetchToTheEnd, inbox, &error);
    };

    // A normal check: Ann's message, and each held sender gets a challenge
    // over Thunderbird's own login.
    QStringList inbox;
    QVERIFY2(check(&inbox), qPrintable(error));
    QCOMPARE(inbox, annOnly);
    QVERIFY2(m_client->Memo1->toPlainText().contains(QStringLiteral("AUTH PLAIN")),
             qPrintable(m_client->Memo1->toPlainText()));
    QTRY_COMPARE_WITH_TIMEOUT(m_sink->messages().size(), 4, 20000);
    QVERIFY2(m_sink->logins().value(0).contains(' ' + User.toUtf8() + ' ' + Password.toUtf8() + ' '),
             m_sink->logins().value(0).constData());
    const auto *dialogs = static_cast<kv::ScriptedDialogs *>(&kv::dialogs());
    QVERIFY2(dialogs->shownTexts().mid(shownBefore).isEmpty(), qPrintable(dialogs->shownTexts().join('\n')));

    // New held mail, and a preview round: Thunderbird still sees Ann's
    // message, and the window counts only the held mail.
    QVERIFY2(m_dovecot->deliver(User, {mail("eve@example.org", "New here")}, &error), qPrintable(error));
    turnPreviewOn(false);
    QVERIFY2(check(&inbox), qPrintable(error));
    QCOMPARE(inbox, annOnly);
    QTRY_VERIFY_WITH_TIMEOUT(TPreviewAction::Current(), 10000);
    TPreviewAction *window = TPreviewAction::Current();
    QCOMPARE(window->lvMessageList->topLevelItemCount(), Mailbox.size() + 1);
    QCOMPARE(window->Label1->text(), QStringLiteral("5 Messages Held on Server"));
    // Eve's message is released.
    const int row = selectRow(window, QStringLiteral("eve@example.org"));
    QVERIFY(row >= 0);
    clickYesNo(window->rgForceDownload, true);
    QCOMPARE(window->lvMessageList->topLevelItem(row)->text(1), QStringLiteral("Force Download"));
    QPointer<TPreviewAction> guard(window);
    window->Button1->click();
    QTRY_VERIFY(!guard);

    // The next check brings the released message, and downloads nothing
    // twice; nor does the one after it.
    const QStringList released = annOnly + QStringList{QStringLiteral("[F] New here")};
    QVERIFY2(check(&inbox), qPrintable(error));
    QCOMPARE(inbox, released);
    QVERIFY2(check(&inbox), qPrintable(error));
    QCOMPARE(inbox, released);
    // Eve, released, was never challenged.
    QCOMPARE(m_sink->messages().size(), 4);
}

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestPreviewEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_previewendtoend.moc"
