// Replyward's window, driven through its widgets over fixture files in a
// program folder of the test's own; the client's side of the shared files is
// played by the ledger and whitelist objects the client uses.
#include "Dialogs.h"
#include "QtDialogs.h"
#include "Replyward.h"
#include "Sentlist.h"
#include "TestFolder.h"
#include "Whitelist.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

const QByteArray Today = QByteArray::number(TodayDayNumber());

// Example: if TodayDayNumber() returns N, dayText(2) gives the text of N-2. A ledger line with
// that day is two days old and shows "2" in the window's second column.
QByteArray dayText(int daysAgo)
{
    return QByteArray::number(TodayDayNumber() - daysAgo);
}

// Each Window holds its own fixture folder with the client's ini and the two list files, plus a
// scripted dialog service, and shows the window. Members are destroyed in reverse order, so the
// window goes before the folder it reads and writes.
struct Window
{
    kvtest::TestFolder folder;
    // Not owning: ownership passes to kv::setDialogs. The pointer is kept to read the recorded
    // messages and to script answers.
    kv::ScriptedDialogs *dialogs = nullptr;
    std::unique_ptr<TReplyward> window;
    bool exposed = false;

    // A negative holdDays leaves the key out.
    Window(const QByteArray &invitations, const QByteArray &whitelist, int holdDays = 10)
    {
        // Installed before the window is built, so every message the window raises is recorded
        // instead of blocking the test.
        auto scripted = std::make_unique<kv::ScriptedDialogs>();
        dialogs = scripted.get();
        kv::setDialogs(std::move(scripted));
        // With holdDays 10 the ini reads "[LOCAL]\r\nHoldtime=10\r\n"; with a negative value it is
        // only the section line.
        folder.write(QStringLiteral("KestrelvaneClient.Ini"),
                     holdDays < 0 ? QByteArray("[LOCAL]\r\n")
                                  : "[LOCAL]\r\nHoldtime=" + QByteArray::number(holdDays) + "\r\n");
        // A null QByteArray ({}) leaves the file absent, while an empty non-null one would still
        // write an empty file.
        if (!invitations.isNull())
            folder.write(QStringLiteral("Invitations.lst"), invitations);
        if (!whitelist.isNull())
            folder.write(QStringLiteral("Whitelist.lst"), whitelist);
        // fillsFromTheFiles checks the rows right after construction, so the window reads the
        // files when it is built and they must exist first.
        window = std::make_unique<TReplyward>();
        window->show();
        // Waiting for the window to be exposed gives the widgets real rectangles, which the clicks
        // below aim at.
        exposed = QTest::qWaitForWindowExposed(window.get());
    }

    // Rows come top to bottom. The tests use column 0 as the running number, 1 as the age in days,
    // 2 as the sender and 3 as the decoded subject.
    QStringList column(int c) const
    {
        QStringList texts;
        for (int i = 0; i < window->lvSent->topLevelItemCount(); ++i)
            texts.append(window->lvSent->topLevelItem(i)->text(c));
        return texts;
    }

    QStringList whitelistBox() const
    {
        QStringList texts;
        for (int i = 0; i < window->lbWhitelist->count(); ++i)
            texts.append(window->lbWhitelist->item(i)->text());
        return texts;
    }

    // Ctrl-clicks the pending line at that row.
    void markRow(int row) const
    {
        // Ctrl makes the click toggle this row and keep earlier marks, so calls in a row mark
        // several lines. Clicking a marked row again would unmark it.
        QTreeWidgetItem *item = window->lvSent->topLevelItem(row);
        QTest::mouseClick(window->lvSent->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          window->lvSent->visualItemRect(item).center());
    }

    void markWhitelist(const QString &entry) const
    {
        // Matches the whole text. If no entry matches, nothing is clicked and the test's later
        // checks are the ones that fail.
        const QList<QListWidgetItem *> found = window->lbWhitelist->findItems(entry, Qt::MatchExactly);
        if (found.isEmpty())
            return;
        QTest::mouseClick(window->lbWhitelist->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          window->lbWhitelist->visualItemRect(found.first()).center());
    }

    void addEntry(const QString &text) const
    {
        // Cleared first so the typed text is the whole entry, whatever the box held before.
        window->ebToWhitelist->clear();
        QTest::keyClicks(window->ebToWhitelist, text);
        QTest::mouseClick(window->bAddToWhitelist, Qt::LeftButton);
    }

    // What the window does when it loses or gets the focus.
    void deactivate() const
    {
        // Sent straight to the window, with no real focus change. The tests rely on deactivation
        // saving and activation rereading the files.
        QEvent event(QEvent::WindowDeactivate);
        QApplication::sendEvent(window.get(), &event);
    }
    void activate() const
    {
        QEvent event(QEvent::WindowActivate);
        QApplication::sendEvent(window.get(), &event);
    }

    QByteArray file(const char *name) const { return folder.read(QString::fromLatin1(name)); }
    // The file with its lines sorted: the client appends its entries.
    QByteArray sortedLines(const char *name) const
    {
        // Splitting on '\n' keeps the '\r' at the end of each line, and removeAll drops the empty
        // piece after the final newline. Example: "b\r\na\r\n" gives "b\r", "a\r" and "" and comes
        // back as "a\r\nb\r\n".
        QByteArrayList lines = file(name).split('\n');
        lines.removeAll(QByteArray());
        std::sort(lines.begin(), lines.end());
        return lines.join('\n') + '\n';
    }

    // What the client does meanwhile: whitelists an address and records a
    // challenge of account 1, through its own copies of the lists.
    bool clientAdds(const QByteArray &entry, const QByteArray &sender, const QByteArray &subject) const
    {
        // These objects are separate from the window's own and work on the same folder, so the
        // window only sees these changes through the files.
        TWhitelist whitelist(folder.path());
        // The 10 matches the default holdDays that Window writes to the ini.
        TSentlist ledger(folder.path(), 10);
        // If the whitelist fails to load, the && skips loading the ledger, and the false return
        // makes the caller's QVERIFY fail.
        if (!whitelist.LoadWhitelist() || !ledger.LoadAndExpire(1))
            return false;
        whitelist.AddToWhitelist(entry);
        // Dated Today, so the new line is the youngest and lands in the first row.
        ledger.AddEntry(sender, Today, subject);
        ledger.SaveIfChanged();
        return true;
    }
};

} // namespace

// Each slot builds its own Window, and so its own folder, files and scripted dialogs. No slot
// depends on another's state.
class TestReplyward : public QObject
{
    Q_OBJECT
private slots:
    void fillsFromTheFiles();
    void moveAndDelete();
    void nothingMarkedChangesNothing();
    void addAndDeleteWhitelistEntries_data();
    void addAndDeleteWhitelistEntries();
    void refreshShowsTheClientsChanges();
    void holdDaysAreTheClients_data();
    void holdDaysAreTheClients();
    void deleteKeyInTheLists();
    void helpButtonAndEscape();
    void failedSaveIsToldOnce();
    void closeSavesOnlyChanges();
};

void TestReplyward::fillsFromTheFiles()
{
    // Each line is the address, optionally \x1f and an account serial, then '=', the day number,
    // ':' and the subject. Nine lines go in and six are expected on screen.
    const QByteArray ledger = "alice@example.com\x1f" "1=" + dayText(2) + ":=?utf-8?B?SGVsbG8gd29ybGQ=?=\r\n"
        "bob@example.org=" + Today + ":Plain subject\r\n"
        "carol@example.net\x1f" "2=" + dayText(5) + ":=?utf-8?Q?Gr=C3=BC=C3=9Fe_=F0=9F=8E=89?=\r\n"
        "dave@example.com\x1f" "1=" + dayText(1) + ":\x1fmarked\r\n"
        "eve@example.com\x1f" "1=" + dayText(3) + ":=?utf-8?B?SGVsbG8?=\r\n"
        "fay@example.com\x1f" "1=" + dayText(4) + ":\r\n"
        "gil@example.com\x1f" "1=notaday:x\r\n"
        "old@example.com\x1f" "3=" + dayText(11) + ":too old\r\n"
        "kept@example.com\x1f" "3=" + dayText(10) + ":ten days\r\n";
    // holdDays keeps its default of 10 here.
    Window w(ledger, "zed@example.com\r\n@@example.net\r\nann@example.com\r\n");

    // Youngest first; the marked line is hidden, the line whose day is no
    // number left out, the expired one gone. The undecodable subject (uneven
    // base64) is shown as it is and hides none of the lines after it.
    QCOMPARE(w.column(0), (QStringList { "1", "2", "3", "4", "5", "6" }));
    const QStringList senders = w.column(2);
    QCOMPARE(senders, (QStringList { "bob@example.org", "alice@example.com", "eve@example.com", "fay@example.com",
                                      "carol@example.net", "kept@example.com" }));
    QCOMPARE(w.column(1), (QStringList { "0", "2", "3", "4", "5", "10" }));
    QCOMPARE(w.column(3), (QStringList { "Plain subject", "Hello world", "=?utf-8?B?SGVsbG8?=", "",
                                         QString::fromUtf8("Grüße \xF0\x9F\x8E\x89"), "ten days" }));
    // bob's line has no serial part, so its role data is empty. alice's line carries "1".
    QCOMPARE(w.window->lvSent->topLevelItem(0)->data(0, TReplyward::SerialRole).toByteArray(), QByteArray());
    QCOMPARE(w.window->lvSent->topLevelItem(1)->data(0, TReplyward::SerialRole).toByteArray(), QByteArray("1"));
    QCOMPARE(w.window->lvSent->columnCount(), 4);
    QVERIFY(w.dialogs->shown().isEmpty());

    // The expired sender's mail is queued for deletion.
    QCOMPARE(w.file("ToDelete.lst"), QByteArray("old@example.com\x1f" "3\r\n"));
    QVERIFY(!w.file("Invitations.lst").contains("old@example.com"));
    // Sorted. '@' comes before the lowercase letters in ASCII, so the domain entry is listed
    // first.
    QCOMPARE(w.whitelistBox(), (QStringList { "@@example.net", "ann@example.com", "zed@example.com" }));
}

void TestReplyward::moveAndDelete()
{
    const QByteArray ledger = "plain@example.com=" + dayText(1) + ":no serial\r\n"
        "pat@example.com\x1f" "1=" + dayText(2) + ":one\r\n"
        "pat@example.com\x1f" "2=" + dayText(3) + ":two\r\n"
        "stay@example.com\x1f" "1=" + dayText(4) + ":stays\r\n"
        "known@example.com\x1f" "1=" + dayText(5) + ":known\r\n";
    Window w(ledger, "known@example.com\r\n");
    QCOMPARE(w.column(2), (QStringList { "plain@example.com", "pat@example.com", "pat@example.com",
                                          "stay@example.com", "known@example.com" }));

    // MOVE: the plain-address line and a sender already whitelisted.
    w.markRow(0);
    w.markRow(4);
    QTest::mouseClick(w.window->sbMoveToWL, Qt::LeftButton);
    QCOMPARE(w.column(2), (QStringList { "pat@example.com", "pat@example.com", "stay@example.com" }));
    QCOMPARE(w.whitelistBox(), (QStringList { "known@example.com", "plain@example.com" }));
    // Written at once: the client's next check must see it.
    QCOMPARE(w.file("Whitelist.lst"), QByteArray("known@example.com\r\nplain@example.com\r\n"));
    QVERIFY(!w.file("Invitations.lst").contains("plain@example.com"));
    QVERIFY(!w.file("Invitations.lst").contains("known@example.com"));
    // Moving queues nothing for deletion, unlike expiry and Delete.
    QCOMPARE(w.file("ToDelete.lst"), QByteArray());

    // Delete: the same address of two accounts queues two keys.
    w.markRow(0);
    w.markRow(1);
    QTest::mouseClick(w.window->bDeleteMarked, Qt::LeftButton);
    QCOMPARE(w.column(2), (QStringList { "stay@example.com" }));
    QCOMPARE(w.column(0), (QStringList { "4" })); // renumbered at the next refresh
    QCOMPARE(w.file("Invitations.lst"), "stay@example.com\x1f" "1=" + dayText(4) + ":stays\r\n");
    QCOMPARE(w.file("ToDelete.lst"), QByteArray("pat@example.com\x1f" "1\r\npat@example.com\x1f" "2\r\n"));
    QCOMPARE(w.file("Whitelist.lst"), QByteArray("known@example.com\r\nplain@example.com\r\n"));
    // Activation rereads the files and numbers the rows again from 1.
    w.activate();
    QCOMPARE(w.column(0), (QStringList { "1" }));
    QVERIFY(w.dialogs->shown().isEmpty());
}

void TestReplyward::nothingMarkedChangesNothing()
{
    const QByteArray ledger = "a@example.com\x1f" "1=" + dayText(1) + ":a\r\n";
    // Not in the order this program would write: any save would show.
    const QByteArray whitelist = "b@example.com\r\na@example.com\r\n";
    Window w(ledger, whitelist);
    // All three buttons are pressed with nothing marked.
    QTest::mouseClick(w.window->sbMoveToWL, Qt::LeftButton);
    QTest::mouseClick(w.window->bDeleteMarked, Qt::LeftButton);
    QTest::mouseClick(w.window->bDeleteWhitelist, Qt::LeftButton);
    QVERIFY(!w.window->Sentlist().Changed());
    QVERIFY(!w.window->Whitelist().Changed());
    QCOMPARE(w.column(2), (QStringList { "a@example.com" }));
    // Deactivation and close are both points where the window saves, so an unchanged file after
    // them shows no save happened.
    w.deactivate();
    w.window->close();
    QCOMPARE(w.file("Whitelist.lst"), whitelist);
    QCOMPARE(w.file("Invitations.lst"), ledger);
}

void TestReplyward::addAndDeleteWhitelistEntries_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("entry"); // empty: refused

    // An accepted entry is trimmed and lowercased. "@@" followed by a domain is a domain entry.
    // The other rows cover refusals: no '@', a blank inside, nothing after "@@", a second '@', and
    // a missing local part or domain.
    QTest::newRow("address") << " New@Example.COM " << "new@example.com";
    QTest::newRow("domain") << "@@Example.ORG" << "@@example.org";
    QTest::newRow("empty") << "" << "";
    QTest::newRow("blanks") << "   " << "";
    QTest::newRow("no @") << "nobody" << "";
    QTest::newRow("blank inside") << "a b@example.com" << "";
    QTest::newRow("empty domain entry") << "@@" << "";
    QTest::newRow("domain with @") << "@@a@example.com" << "";
    QTest::newRow("no local part") << "@example.com" << "";
    QTest::newRow("no domain") << "name@" << "";
}

void TestReplyward::addAndDeleteWhitelistEntries()
{
    QFETCH(QString, typed);
    QFETCH(QString, entry);
    // {} leaves Invitations.lst absent; only the whitelist has entries.
    Window w({}, "old@example.com\r\nother@example.com\r\n");
    w.addEntry(typed);
    if (entry.isEmpty()) {
        QCOMPARE(w.dialogs->shown().size(), 1);
        // The refusal message shows the "@@" form.
        QVERIFY(w.dialogs->shown().first().text.contains(QStringLiteral("@@")));
        QVERIFY(!w.window->Whitelist().Changed());
        QCOMPARE(w.whitelistBox(), (QStringList { "old@example.com", "other@example.com" }));
        return;
    }
    QVERIFY(w.dialogs->shown().isEmpty());
    // An accepted add clears the edit box.
    QVERIFY(w.window->ebToWhitelist->text().isEmpty());
    QVERIFY(w.whitelistBox().contains(entry));

    w.markWhitelist(QStringLiteral("old@example.com"));
    QTest::mouseClick(w.window->bDeleteWhitelist, Qt::LeftButton);
    QVERIFY(!w.whitelistBox().contains(QStringLiteral("old@example.com")));
    // F5 saves first, then rereads.
    QTest::keyClick(w.window.get(), Qt::Key_F5);
    QByteArrayList expected { entry.toLatin1(), "other@example.com" };
    std::sort(expected.begin(), expected.end());
    QCOMPARE(w.file("Whitelist.lst"), expected.join("\r\n") + "\r\n");
}

void TestReplyward::refreshShowsTheClientsChanges()
{
    Window w("a@example.com\x1f" "1=" + dayText(1) + ":first\r\n", "mine@example.com\r\n");
    // This entry exists only in the window's list until it saves.
    w.addEntry(QStringLiteral("typed@example.com"));

    // The client writes a whitelist entry and a ledger line without the window knowing.
    QVERIFY(w.clientAdds("recipient@example.com", "new@example.com", "=?utf-8?Q?caf=C3=A9?="));

    // F5 in a control that takes keys itself.
    w.window->ebToWhitelist->setFocus();
    QTest::keyClick(w.window->ebToWhitelist, Qt::Key_F5);
    // The typed entry survives the reread next to the client's, so F5 wrote the window's edits
    // before reading.
    QCOMPARE(w.whitelistBox(), (QStringList { "mine@example.com", "recipient@example.com", "typed@example.com" }));
    // The client's line is dated Today and so comes before the older one.
    QCOMPARE(w.column(2), (QStringList { "new@example.com", "a@example.com" }));
    QCOMPARE(w.column(3).first(), QString::fromUtf8("café"));
    // Compared sorted because the client appends, so the file is not in the window's order.
    QCOMPARE(w.sortedLines("Whitelist.lst"),
             QByteArray("mine@example.com\r\nrecipient@example.com\r\ntyped@example.com\r\n"));

    // Activation does the same.
    QVERIFY(w.clientAdds("second@example.com", "other@example.com", "x"));
    w.activate();
    QVERIFY(w.whitelistBox().contains(QStringLiteral("second@example.com")));
    QCOMPARE(w.column(2).size(), 3);

    // Without either, the window follows the files; the user's marks stay.
    w.markRow(0);
    const QString marked = w.window->lvSent->topLevelItem(0)->text(2);
    QVERIFY(w.clientAdds("third@example.com", "young@example.com", "y"));
    // QTRY keeps the event loop running until the window has taken in the change by itself.
    QTRY_VERIFY(w.whitelistBox().contains(QStringLiteral("third@example.com")));
    QTRY_COMPARE(w.column(2).size(), 4);
    const QList<QTreeWidgetItem *> selected = w.window->lvSent->selectedItems();
    // After the reload, the same sender is still the only marked row.
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first()->text(2), marked);
}

void TestReplyward::holdDaysAreTheClients_data()
{
    QTest::addColumn<int>("holdDays"); // negative: no key
    QTest::addColumn<QStringList>("shown");

    // The three lines are 1, 3 and 4 days old and show youngest first. With no key, the 4-day line
    // expires and the 3-day line stays, which puts the default at three days. Hold days of 0 keep
    // only the 1-day line, so values below one act as one.
    const QStringList all { "2@example.com", "3@example.com", "4@example.com" };
    QTest::newRow("no key: the client's default") << -1 << all.mid(0, 2);
    QTest::newRow("set") << 4 << all;
    QTest::newRow("below one") << 0 << all.mid(0, 1);
}

void TestReplyward::holdDaysAreTheClients()
{
    QFETCH(int, holdDays);
    QFETCH(QStringList, shown);
    Window w("4@example.com\x1f" "1=" + dayText(4) + ":a\r\n3@example.com\x1f" "1=" + dayText(3) + ":a\r\n"
             "2@example.com\x1f" "1=" + dayText(1) + ":a\r\n", {}, holdDays);
    QCOMPARE(w.column(2), shown);
    // The label points the user to the client's setting rather than holding its own.
    QVERIFY(w.window->Label2->text().contains(QStringLiteral("\"Hold Bad Mail for (Days)\" on the Settings page")));
}

void TestReplyward::deleteKeyInTheLists()
{
    Window w("a@example.com\x1f" "1=" + dayText(1) + ":a\r\nb@example.com\x1f" "1=" + dayText(1) + ":b\r\n",
             "old@example.com\r\nother@example.com\r\n");
    w.markRow(0);
    w.window->lvSent->setFocus();
    // The Delete key in the ledger list queues the marked lines the way the Delete Marked button
    // does.
    QTest::keyClick(w.window->lvSent, Qt::Key_Delete);
    QCOMPARE(w.column(2).size(), 1);
    QCOMPARE(w.file("ToDelete.lst").size() > 0, true);
    w.markWhitelist(QStringLiteral("old@example.com"));
    w.window->lbWhitelist->setFocus();
    // In the whitelist box, Delete removes the entry, and the file is rewritten at once.
    QTest::keyClick(w.window->lbWhitelist, Qt::Key_Delete);
    QCOMPARE(w.whitelistBox(), (QStringList { "other@example.com" }));
    QCOMPARE(w.file("Whitelist.lst"), QByteArray("other@example.com\r\n"));
}

void TestReplyward::helpButtonAndEscape()
{
    Window w({}, {});
    // Returns the visible top-level widget with the help window's title, or nullptr. The cast
    // gives both returns the same type.
    const auto helpWindow = [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->windowTitle() == QLatin1String("Kestrelvane Help"))
                return widget;
        return static_cast<QWidget *>(nullptr);
    };
    QVERIFY(!helpWindow());
    QTest::mouseClick(w.window->bHelp, Qt::LeftButton);
    // QPointer turns null if the widget is deleted, so the check below holds whether Escape hides
    // the help window or destroys it.
    QPointer<QWidget> help = helpWindow();
    QVERIFY(help);
    QTest::keyClick(help, Qt::Key_Escape);
    QTRY_VERIFY(!help || !help->isVisible());

    // The question before a close that lost changes: Escape keeps the window.
    kv::QtDialogs dialogs;
    kv::Question question;
    question.buttons = QStringList { QStringLiteral("Close"), QStringLiteral("Keep Open") };
    // An index into buttons: 1 is "Keep Open".
    question.escapeButton = 1;
    std::optional<int> answer;
    // Named: the coroutine reads its captures through the lambda, which
    // must outlive the wait.
    const auto ask = [&]() -> QCoro::Task<> { answer = co_await dialogs.askAsync(question); };
    // The task runs until co_await and stays suspended while the box is open. asking holds it
    // until the test ends.
    auto asking = ask();
    QMessageBox *box = nullptr;
    // Polls with the event loop running until the visible message box can be found.
    QTRY_VERIFY((box = [] {
        for (QWidget *widget : QApplication::topLevelWidgets())
            if (auto *found = qobject_cast<QMessageBox *>(widget); found && found->isVisible())
                return found;
        return static_cast<QMessageBox *>(nullptr);
    }()));
    QTest::keyClick(box, Qt::Key_Escape);
    QTRY_VERIFY(answer.has_value());
    // Escape yields the escapeButton index.
    QCOMPARE(*answer, 1);
}

void TestReplyward::failedSaveIsToldOnce()
{
    Window w("a@example.com\x1f" "1=" + dayText(1) + ":a\r\n", "old@example.com\r\n");
    // The file cannot be read or written any more.
    QVERIFY(QFile::remove(w.folder.file(QStringLiteral("Whitelist.lst"))));
    // A directory under the file's name makes every open of the file fail, for reading and for
    // writing.
    QVERIFY(QDir(w.folder.path()).mkdir(QStringLiteral("Whitelist.lst")));
    w.addEntry(QStringLiteral("new@example.com"));
    w.deactivate();
    // The save on deactivation fails and is reported once, with the file name in the text.
    QCOMPARE(w.dialogs->shown().size(), 1);
    QVERIFY2(w.dialogs->shown().first().text.contains(QStringLiteral("Whitelist.lst")),
             qPrintable(w.dialogs->shown().first().text));
    // The box gives the focus back, which saves again: no second message.
    w.activate();
    // Further activations and deactivations with the same unsaved edits show no new message.
    w.deactivate();
    w.activate();
    QCOMPARE(w.dialogs->shown().size(), 1);
    // The failed edit is still in the window's list.
    QVERIFY(w.whitelistBox().contains(QStringLiteral("new@example.com")));
    // A new edit that fails again is told again.
    w.addEntry(QStringLiteral("more@example.com"));
    w.deactivate();
    QCOMPARE(w.dialogs->shown().size(), 2);

    // Once the file can be written, the pending edits are saved.
    QVERIFY(QDir(w.folder.path()).rmdir(QStringLiteral("Whitelist.lst")));
    QVERIFY(w.folder.write(QStringLiteral("Whitelist.lst"), "client@example.com\r\n"));
    w.activate();
    // The client's entry, written while saving failed, is merged with both pending entries and the
    // result is sorted.
    QCOMPARE(w.file("Whitelist.lst"), QByteArray("client@example.com\r\nmore@example.com\r\nnew@example.com\r\n"));
    // The successful save shows nothing.
    QCOMPARE(w.dialogs->shown().size(), 2);
}

void TestReplyward::closeSavesOnlyChanges()
{
    Window w("a@example.com\x1f" "1=" + dayText(1) + ":a\r\nb@example.com\x1f" "1=" + dayText(1) + ":b\r\n",
             "old@example.com\r\n");
    w.markRow(0);
    QTest::mouseClick(w.window->sbMoveToWL, Qt::LeftButton);
    // The client adds an entry and a line before the close.
    QVERIFY(w.clientAdds("client@example.com", "c@example.com", "c"));

    QTest::mouseClick(w.window->bExit, Qt::LeftButton);
    QVERIFY(!w.window->isVisible());
    QCOMPARE(w.sortedLines("Whitelist.lst"),
             QByteArray("a@example.com\r\nclient@example.com\r\nold@example.com\r\n"));
    // a's line is gone, b's is kept and the client's c line survives, so the ledger was merged on
    // close as well.
    QCOMPARE(w.file("Invitations.lst"), "b@example.com\x1f" "1=" + dayText(1) + ":b\r\nc@example.com\x1f" "1=" + Today
                                            + ":c\r\n");

    // A close whose save fails asks; "Keep Open" keeps the window and the
    // edits, "Close" closes without them.
    Window failing({}, "old@example.com\r\n");
    QVERIFY(QFile::remove(failing.folder.file(QStringLiteral("Whitelist.lst"))));
    QVERIFY(QDir(failing.folder.path()).mkdir(QStringLiteral("Whitelist.lst")));
    failing.addEntry(QStringLiteral("new@example.com"));
    // The failed write is reported as soon as the entry is added.
    QCOMPARE(failing.dialogs->shown().size(), 1);
    // A scripted answer for the question keyed "ReplywardCloseUnsaved": 1 keeps the window open.
    failing.dialogs->addAnswer(QStringLiteral("ReplywardCloseUnsaved"), 1);
    failing.window->close();
    // Waits, with the event loop running, until the question has been recorded.
    QTRY_COMPARE(failing.dialogs->shown().size(), 2);
    QVERIFY(failing.window->isVisible());
    // Answer 0 closes the window without the unsaved edit.
    failing.dialogs->addAnswer(QStringLiteral("ReplywardCloseUnsaved"), 0);
    failing.window->close();
    QTRY_VERIFY(!failing.window->isVisible());
    // Three messages: the failed add and one question per close.
    QCOMPARE(failing.dialogs->shown().size(), 3);
}

// QTEST_MAIN supplies a main that creates the QApplication and runs the slots. The moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestReplyward)
#include "tst_replyward.moc"
