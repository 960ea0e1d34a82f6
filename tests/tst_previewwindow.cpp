// The preview window, driven through its own widgets: the rows, the four
// groups and the popup menu, and what OK, CANCEL and a vanished account leave
// on the account.

#include "Account.h"
#include "Controls.h"
#include "PreviewAction.h"
#include "SavedClassification.h"
#include "TestFolder.h"

#include <QAction>
#include <QFile>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QTreeWidget>

#include <memory>

namespace {

rMessage held(const char *sender, char cls, const QByteArray &subject = "Hello")
{
    rMessage m;
    m.Sender = sender;
    m.UID = QByteArray("uid-") + sender;
    m.Subject = subject;
    m.Size = 100;
    m.Class = cls;
    return m;
}

rMessage accepted(const char *sender, char cls, int number)
{
    rMessage m = held(sender, cls);
    m.ClientNumber = number;
    return m;
}

struct Groups
{
    // Per group: -2 disabled (and without a choice), else the item index.
    int del, challenge, whitelist, force;
};

} // namespace

Q_DECLARE_METATYPE(rMessage)
Q_DECLARE_METATYPE(TPreviewGroup)

class TestPreviewWindow : public QObject
{
    Q_OBJECT

private:
    kvtest::TestFolder folder;
    std::unique_ptr<TAccount> account;
    QStringList logged;

    TPreviewAction *open(const TDynamicMessageArray &messages, int mode = 2)
    {
        rPreviewOpening opening;
        opening.Messages = messages;
        opening.ChallengeMode = mode;
        opening.Account = account.get();
        opening.Log = [this](const QString &line) { logged << line; };
        return TPreviewAction::Open(opening);
    }

    static void select(TPreviewAction *w, int row)
    {
        QTreeWidgetItem *item = w->lvMessageList->topLevelItem(row);
        w->lvMessageList->setCurrentItem(item);
        QVERIFY(item->isSelected());
    }

    static int shown(const TRadioGroup *group)
    {
        if (!group->isEnabled()) {
            return group->ItemIndex() == -1 ? -2 : -3; // -3: disabled with a choice
        }
        return group->ItemIndex();
    }

    static void click(TRadioGroup *group, bool yes) { group->Button(yes ? 0 : 1)->click(); }

    static QString statusOf(TPreviewAction *w, int row) { return w->lvMessageList->topLevelItem(row)->text(1); }
    // For a look at the window on a real X screen: with KV_SCREENSHOT_DIR
    // set, the screen is saved there under the name. False when the window
    // was not shown.
    static bool screenshot(TPreviewAction *w, const QString &name)
    {
        const QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
        if (folder.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
            return true;
        if (!QTest::qWaitForWindowExposed(w))
            return false;
        QTest::qWait(700);
        return w->screen()->grabWindow(0).save(folder + QLatin1Char('/') + name);
    }

    // Closes whatever a failed test left open.
    static void closeAll()
    {
        if (TPreviewAction *w = TPreviewAction::Current())
            w->Discard();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private slots:
    void init()
    {
        account = std::make_unique<TAccount>();
        account->AccountName = QStringLiteral("Work");
        logged.clear();
    }

    void cleanup()
    {
        closeAll();
        account.reset();
        QFile::remove(SavedClassificationPath(QStringLiteral("Work")));
    }

    void groupTable_data()
    {
        QTest::addColumn<rMessage>("message");
        QTest::addColumn<int>("mode");
        QTest::addColumn<Groups>("groups");

        rMessage marked = held("s@x", 'B');
        marked.DeleteMark = true;
        QTest::newRow("held bad mail") << held("b@x", 'B') << 2 << Groups{1, 1, 1, 1};
        QTest::newRow("held, no challenges") << held("b@x", 'B') << 0 << Groups{1, -2, 1, 1};
        QTest::newRow("new challenge") << held("a@x", 'A') << 2 << Groups{1, 0, 1, 1};
        QTest::newRow("new recruit") << held("a@x", 'a') << 1 << Groups{1, 0, 1, 1};
        QTest::newRow("pending") << held("p@x", 'P') << 2 << Groups{1, -2, 1, 1};
        QTest::newRow("self-reference") << held("s@x", 'S') << 2 << Groups{1, -2, 1, 1};
        QTest::newRow("marked for deletion") << marked << 2 << Groups{0, -2, 1, 1};
        QTest::newRow("whitelisted") << held("w@x", 'W') << 2 << Groups{1, 1, 0, 1};
        QTest::newRow("forced") << held("f@x", 'F') << 2 << Groups{1, 1, 1, 0};
        QTest::newRow("the mail program has it") << accepted("g@x", 'G', 1) << 2 << Groups{-2, -2, -2, -2};
        // The scan's class for a stamp that got no answer is no challenge.
        rMessage unchecked = held("late@x", 'A');
        unchecked.StampUnchecked = true;
        QTest::newRow("stamp unchecked") << unchecked << 2 << Groups{1, 1, 1, 1};
    }

    // Every row of the group table, as the groups and the popup show it.
    void groupTable()
    {
        QFETCH(rMessage, message);
        QFETCH(int, mode);
        QFETCH(Groups, groups);
        TPreviewAction *w = open({message}, mode);
        QVERIFY(w);
        // Nothing is enabled before a row is chosen.
        for (TPreviewGroup g : PreviewGroups)
            QVERIFY(!w->Group(g)->isEnabled());
        select(w, 0);
        const int expected[] = {groups.del, groups.challenge, groups.whitelist, groups.force};
        w->PopupMenu1->popup(QPoint(0, 0));
        int i = 0;
        for (TPreviewGroup g : PreviewGroups) {
            QCOMPARE(shown(w->Group(g)), expected[i]);
            QCOMPARE(w->MenuItem(g)->isEnabled(), expected[i] != -2);
            QCOMPARE(w->MenuItem(g)->isChecked(), expected[i] == 0);
            ++i;
        }
        w->PopupMenu1->hide();
    }

    void choices_data()
    {
        QTest::addColumn<char>("opening");
        QTest::addColumn<int>("mode");
        QTest::addColumn<TPreviewGroup>("group");
        QTest::addColumn<bool>("yes");
        QTest::addColumn<char>("cls");
        QTest::addColumn<bool>("deleteMark");
        QTest::addColumn<QString>("status");

        using G = TPreviewGroup;
        QTest::newRow("delete") << 'B' << 2 << G::Delete << true << 'B' << true << "Bad Mail-DELETE";
        QTest::newRow("challenge in challenge mode") << 'B' << 2 << G::Challenge << true << 'A' << false << "new Challenge";
        QTest::newRow("challenge in recruit mode") << 'B' << 1 << G::Challenge << true << 'a' << false << "new Recruit";
        QTest::newRow("no challenge") << 'A' << 2 << G::Challenge << false << 'B' << false << "Bad Mail";
        QTest::newRow("whitelist") << 'B' << 2 << G::Whitelist << true << 'W' << false << "Whitelist";
        QTest::newRow("force") << 'A' << 2 << G::Force << true << 'F' << false << "Force Download";
        QTest::newRow("not whitelisted") << 'W' << 2 << G::Whitelist << false << 'W' << false << "Whitelist";
    }

    // A click in a group changes the selected message and its Status cell;
    // the same through the popup's item.
    void choices()
    {
        QFETCH(char, opening);
        QFETCH(int, mode);
        QFETCH(TPreviewGroup, group);
        QFETCH(bool, yes);
        QFETCH(char, cls);
        QFETCH(bool, deleteMark);
        QFETCH(QString, status);

        for (bool throughMenu : {false, true}) {
            TPreviewAction *w = open({held("other@x", 'B'), held("x@x", opening)}, mode);
            QVERIFY(w);
            select(w, 1);
            TRadioGroup *radio = w->Group(group);
            QVERIFY(radio->isEnabled());
            if (throughMenu) {
                w->PopupMenu1->popup(QPoint(0, 0));
                if (w->MenuItem(group)->isChecked() != yes)
                    w->MenuItem(group)->trigger();
                w->PopupMenu1->hide();
            } else {
                click(radio, !yes); // a change either way
                click(radio, yes);
            }
            QCOMPARE(w->Model().Message(1).Class, cls);
            QCOMPARE(w->Model().Message(1).DeleteMark, deleteMark);
            QCOMPARE(statusOf(w, 1), status);
            // The other row is untouched.
            QCOMPARE(w->Model().Message(0), held("other@x", 'B'));
            closeAll();
        }
    }

    // "NO" goes back to the class at opening, not the one before the last
    // change. After every choice the four groups and the Status show what
    // will happen to the message: deleted mail's sender is not challenged,
    // and whitelisted or forced mail is neither deleted nor challenged.
    void decisionsFollowTheOpening()
    {
        TPreviewAction *w = open({held("a@x", 'A')});
        select(w, 0);
        const auto groupsShow = [w](Groups expected) {
            return shown(w->rgDeleteItem) == expected.del && shown(w->rgChallengeSender) == expected.challenge
                && shown(w->rgAddToWhitelist) == expected.whitelist && shown(w->rgForceDownload) == expected.force;
        };
        QVERIFY(groupsShow({1, 0, 1, 1}));
        click(w->rgDeleteItem, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("Bad Mail-DELETE"));
        QVERIFY(groupsShow({0, -2, 1, 1}));
        click(w->rgForceDownload, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("Force Download"));
        QVERIFY(groupsShow({1, 1, 1, 0}));
        click(w->rgAddToWhitelist, true);
        QCOMPARE(w->Model().Message(0).Class, 'W');
        QVERIFY(groupsShow({1, 1, 0, 1}));
        click(w->rgAddToWhitelist, false);
        QCOMPARE(w->Model().Message(0).Class, 'A');
        QCOMPARE(statusOf(w, 0), QStringLiteral("new Challenge"));
        QVERIFY(groupsShow({1, 0, 1, 1}));
        // A deletion taken back leaves the challenge off until chosen again.
        click(w->rgDeleteItem, true);
        click(w->rgDeleteItem, false);
        QCOMPARE(statusOf(w, 0), QStringLiteral("Bad Mail"));
        QVERIFY(groupsShow({1, 1, 1, 1}));
        click(w->rgChallengeSender, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("new Challenge"));
        QVERIFY(groupsShow({1, 0, 1, 1}));
    }

    // At the window's own size the subjects are whole; long senders are cut
    // and shown whole in their tips. Escape is CANCEL.
    void columnsAtTheDefaultSize()
    {
        const QList<QPair<const char *, QByteArray>> mail{
            {"Alice <alice@example.com>", "Lunch on Friday?"},
            {"Bob <bob@example.net>", "Photos from the trip"},
            {"Garden Shop <news@shop.example>", "Spring sale: 20% off seeds"},
            {"carol@example.org", "Question about your talk"},
            {"Winner Dept <prize@lottery.example>", "You have won!!!"},
            {"Very Long Sender Name of a Mailing List <mailing-list-owner-bounces@lists.example.org>",
             "Digest, Vol 12, Issue 3"}};
        TDynamicMessageArray messages;
        for (const auto &[sender, subject] : mail)
            messages.append(held(sender, 'A', subject));
        TPreviewAction *w = open(messages);
        QVERIFY(w);
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QCOMPARE(w->size(), QSize(709, 572));
        QTreeWidget *list = w->lvMessageList;
        const QFontMetrics metrics(list->font());
        const int margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
        QTRY_VERIFY(list->columnWidth(0) + list->columnWidth(1) + list->columnWidth(2) <= list->viewport()->width());
        for (int row = 0; row < list->topLevelItemCount(); ++row) {
            const QString subject = list->topLevelItem(row)->text(2);
            QVERIFY2(list->columnWidth(2) >= metrics.horizontalAdvance(subject) + margins, qPrintable(subject));
            QCOMPARE(list->topLevelItem(row)->toolTip(0), list->topLevelItem(row)->text(0));
        }
        QVERIFY(list->columnWidth(0) < metrics.horizontalAdvance(list->topLevelItem(5)->text(0)));

        const QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
        if (!folder.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
            select(w, 1);
            click(w->rgDeleteItem, true);
            QTest::qWait(700);
            w->screen()->grabWindow(0).save(folder + QStringLiteral("/preview-default.png"));
        }

        select(w, 0);
        click(w->rgAddToWhitelist, true);
        QTest::keyClick(w, Qt::Key_Escape);
        QTRY_VERIFY(!TPreviewAction::Current());
        QCOMPARE(account->HeldMessages, messages);
    }

    // Sender, Status (yellow until seen in a preview) and the decoded subject,
    // in columns as wide as their text.
    void rows()
    {
        rMessage seen = accepted("seen@x", 'G', 1);
        seen.SeenInPreview = true;
        rMessage waiting = held("late@x", 'G');
        waiting.StampUnchecked = true;
        rMessage unknown = held("odd@x", 'Z', "=?utf-8?B?YWJjZA?=");
        const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80 A rather long subject line with an emoji in it");
        rMessage decoded = held("new@x", 'B', "  =?utf-8?B?" + emoji.toUtf8().toBase64() + "?=\t");
        TPreviewAction *w = open({decoded, seen, waiting, unknown, held("x@x", 'X')});
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Preview Action: Work"));
        // The mail program sees the accepted one: it is not held.
        QCOMPARE(w->Label1->text(), QStringLiteral("4 Messages Held on Server"));
        QVERIFY(w->windowFlags() & Qt::WindowStaysOnTopHint);
        QTreeWidget *list = w->lvMessageList;
        QCOMPARE(list->topLevelItemCount(), 5);
        const QStringList row0{"new@x", "Bad Mail", emoji};
        for (int c = 0; c < 3; ++c)
            QCOMPARE(list->topLevelItem(0)->text(c), row0.at(c));
        QCOMPARE(statusOf(w, 1), QStringLiteral("Good Mail"));
        QCOMPARE(statusOf(w, 2), QStringLiteral("Waiting for Stamp Check"));
        QCOMPARE(statusOf(w, 3), QStringLiteral("Unknown"));
        QCOMPARE(statusOf(w, 4), QStringLiteral("Used"));
        // An encoded word that does not read is shown as it came.
        QCOMPARE(list->topLevelItem(3)->text(2), QStringLiteral("=?utf-8?B?YWJjZA?="));
        for (int row = 0; row < 5; ++row) {
            const QColor expected = row == 1 ? QColor(Qt::white) : QColor(Qt::yellow);
            QCOMPARE(list->topLevelItem(row)->background(1).color(), expected);
            QCOMPARE(list->topLevelItem(row)->background(0).color(), QColor(Qt::white));
            QCOMPARE(list->topLevelItem(row)->background(2).color(), QColor(Qt::white));
        }
        const QFontMetrics metrics(list->font());
        QVERIFY(list->columnWidth(2) >= metrics.horizontalAdvance(emoji));
        QVERIFY(list->columnWidth(1) >= metrics.horizontalAdvance(QStringLiteral("Waiting for Stamp Check")));
        // A decision leaves the colour as it was.
        select(w, 0);
        click(w->rgDeleteItem, true);
        QCOMPARE(list->topLevelItem(0)->background(1).color(), QColor(Qt::yellow));
    }

    // A subject in "UTF-8" (as nearly all mail writes it) is shown decoded, and
    // the Status column fits every text a decision can give a row.
    void upperCaseSubjectAndStatusWidth()
    {
        const QString subject = QString::fromUtf8("Grüße aus Wien – Einladung zum Sommerfest");
        rMessage bad = held("evil4@x.example", 'B', "=?UTF-8?B?" + subject.toUtf8().toBase64() + "?=");
        TPreviewAction *w = open({bad, held("b@x", 'B', "=?UTF-8?Q?Gr=C3=BC=C3=9Fe?="), held("c@x", 'G')});
        QVERIFY(w);
        QTreeWidget *list = w->lvMessageList;
        QCOMPARE(list->topLevelItem(0)->text(2), subject);
        QCOMPARE(list->topLevelItem(1)->text(2), QString::fromUtf8("Grüße"));
        select(w, 0);
        click(w->rgChallengeSender, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("new Challenge"));
        click(w->rgDeleteItem, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("Bad Mail-DELETE"));
        select(w, 2);
        click(w->rgForceDownload, true);
        QCOMPARE(statusOf(w, 2), QStringLiteral("Force Download"));
        // Nothing is cut: each text with the cell's margins on both sides.
        const QFontMetrics metrics(list->font());
        const int margins = 2 * (list->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, list) + 1);
        for (int row = 0; row < 3; ++row)
            QVERIFY2(list->columnWidth(1) >= metrics.horizontalAdvance(statusOf(w, row)) + margins,
                     qPrintable(statusOf(w, row)));

        QVERIFY(screenshot(w, QStringLiteral("preview-utf8.png")));
    }

    // OK: the account gets the decisions, every message counts as seen, and
    // the records are saved in the account's file.
    void okSavesTheDecisions()
    {
        TPreviewAction *w = open({held("a@x", 'A'), accepted("g@x", 'G', 1)});
        select(w, 0);
        click(w->rgForceDownload, true);
        w->Button1->click();
        QVERIFY(!TPreviewAction::Current());
        QCOMPARE(account->HeldMessages.size(), 2);
        QCOMPARE(account->HeldMessages.at(0).Class, 'F');
        for (const rMessage &m : account->HeldMessages)
            QVERIFY(m.SeenInPreview);
        QFile file(SavedClassificationPath(QStringLiteral("Work")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(ParseSavedClassification(file.readAll().split('\n').mid(0, 2)), account->HeldMessages);
        QVERIFY(logged.isEmpty());
    }

    // A message whose stamp got no answer is challenged only by the user's own
    // "YES"; OK without a decision leaves it to be read again.
    void uncheckedStampChallengedOnlyByChoice()
    {
        rMessage unchecked = held("late@x", 'A');
        unchecked.StampUnchecked = true;
        unchecked.UncheckedClass = 'A';
        rMessage other = unchecked;
        other.Sender = other.UID = "other@x";
        TPreviewAction *w = open({unchecked, other});
        select(w, 0);
        click(w->rgChallengeSender, true);
        QCOMPARE(statusOf(w, 0), QStringLiteral("new Challenge"));
        QCOMPARE(statusOf(w, 1), QStringLiteral("Waiting for Stamp Check"));
        select(w, 1);
        QVERIFY(screenshot(w, QStringLiteral("preview-unchecked.png")));
        w->Button1->click();
        QVERIFY(IsProvisional(account->HeldMessages.at(1)));
        QVERIFY(!IsProvisional(account->HeldMessages.at(0)));
        const QByteArray saved = FormatSavedClassification(account->HeldMessages);
        QVERIFY2(saved.contains("\"late@x\",\"uid-late@x\",\"Hello\",0,100,A,") && saved.contains(",0,100,,"),
                 saved.constData());
    }

    // CANCEL: the account's held mail stays as it was at opening, and nothing
    // is written.
    void cancelKeepsTheHeldMail()
    {
        const TDynamicMessageArray opening{held("a@x", 'A'), held("b@x", 'B')};
        TPreviewAction *w = open(opening);
        select(w, 1);
        click(w->rgAddToWhitelist, true);
        w->bCancel->click();
        QVERIFY(!TPreviewAction::Current());
        QCOMPARE(account->HeldMessages, opening);
        QVERIFY(!QFile::exists(SavedClassificationPath(QStringLiteral("Work"))));
    }

    void emptyArray()
    {
        account->HeldMessages = {held("old@x", 'B')};
        QVERIFY(SaveClassification(QStringLiteral("Work"), account->HeldMessages));
        TPreviewAction *w = open({});
        QCOMPARE(w->Label1->text(), QStringLiteral("0 Messages Held on Server"));
        QCOMPARE(w->lvMessageList->topLevelItemCount(), 0);
        w->PopupMenu1->popup(QPoint(0, 0));
        for (TPreviewGroup g : PreviewGroups)
            QVERIFY(!w->MenuItem(g)->isEnabled());
        w->PopupMenu1->hide();
        w->Button1->click();
        QVERIFY(account->HeldMessages.isEmpty());
        QVERIFY(!QFile::exists(SavedClassificationPath(QStringLiteral("Work"))));
    }

    void oneWindowAtATime()
    {
        TPreviewAction *first = open({held("a@x", 'A')});
        QVERIFY(first);
        QVERIFY(!open({held("b@x", 'B')}));
        QCOMPARE(TPreviewAction::Current(), first);
        first->close();
        QVERIFY(open({held("b@x", 'B')}));
    }

    // An account restart frees the account while the window is open: the
    // window closes as CANCEL would and says that the decisions are gone.
    void accountFreedWhileOpen()
    {
        TPreviewAction *w = open({held("a@x", 'A')});
        QPointer<TPreviewAction> guard = w;
        select(w, 0);
        click(w->rgDeleteItem, true);
        account.reset();
        QVERIFY(!TPreviewAction::Current());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QVERIFY(!guard);
        QCOMPARE(logged.size(), 1);
        QVERIFY(logged.first().contains(QStringLiteral("Work")));
        QVERIFY(logged.first().contains(QStringLiteral("dropped")));
        QVERIFY(!QFile::exists(SavedClassificationPath(QStringLiteral("Work"))));
    }
};

QTEST_MAIN(TestPreviewWindow)
#include "tst_previewwindow.moc"
