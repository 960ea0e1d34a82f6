// The tray icon, its menu and the client window, driven through the icon
// manager and the main form as the tray's clicks reach them.
#include "Await.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "JXUtil.h"
#include "NamedEvents.h"
#include "RunningClient.h"
#include "TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QScreen>
#include <QSignalSpy>
#include <QStyleHints>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QCloseEvent>
#include <QTimer>

#include <memory>

namespace {

// Tip of the normal icon, with its lines joined by LF then CR; iconStates expects the tray's own
// tooltip to carry the same text with every CR removed.
const QString NormalTip = QStringLiteral("Kestrelvane\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu");

QImage iconImage(const QIcon &icon)
{
    // Renders the icon at 32x32 and converts it to one pixel format, so two icons compare equal by
    // their pixels whatever format each pixmap came in.
    return icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

// A window that refuses to close.
class StaysOpen : public QWidget
{
protected:
    // Ignoring every close event keeps the window shown, so quitWithTheWindowOpen can show that a
    // quit request does not wait for windows to agree to close.
    void closeEvent(QCloseEvent *event) override { event->ignore(); }
};

// Each slot that drives the client builds its own RunningClient, so icon state, settings and
// folder files never carry over between tests or data rows.
class TestTray : public QObject
{
    Q_OBJECT
private slots:
    void iconStates_data();
    void iconStates();
    void tipsAreCut_data();
    void tipsAreCut();
    void previewToggle_data();
    void previewToggle();
    void menuItemsAndEnabledStates_data();
    void menuItemsAndEnabledStates();
    void menuFollowsFolderAndSettings();
    void oopsOnlyClosesTheMenu();
    void windowShownAndHiddenFromTheMenu();
    void doubleClickOnlyOpensTheWindow();
    void quitWithTheWindowOpen();
    void helpFromMenuAndF1();
    void helpExplainsEveryMark();
    void menuStartsThePrograms_data();
    void menuStartsThePrograms();
    void autoUpdateFollowsNormalIconAndActivation();
    void missingTrayIsLoggedOnce();
};

// Operations by name, applied in order.
static void apply(TIconMgr *icon, const QString &operations)
{
    // An empty list applies nothing, as the "start" row needs, and any name outside the list below
    // fails the test; "notice" always uses the same text that iconStates_data expects as the tip.
    for (const QString &op : operations.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (op == QLatin1String("normal"))
            icon->ShowNormal();
        else if (op == QLatin1String("mail"))
            icon->ShowMailWaiting();
        else if (op == QLatin1String("preview"))
            icon->ShowPreviewReady();
        else if (op == QLatin1String("working"))
            icon->ShowWorking();
        else if (op == QLatin1String("nointernet"))
            icon->ShowNoInternet();
        else if (op == QLatin1String("reachable"))
            icon->ShowReachable();
        else if (op == QLatin1String("notice"))
            icon->ShowNotice(QStringLiteral("POP server said: -ERR mailbox locked"));
        else
            QFAIL(qPrintable(QStringLiteral("unknown operation ") + op));
    }
}

// Columns: the operations applied after start-up, the expected CurrentIcon name, the ResourceIcon
// number the tray must show, the tip, IconState, MailWaiting and NoticePending. In these rows
// IconState 0 goes with normal, 1 with mail waiting and 2 with the preview.
void TestTray::iconStates_data()
{
    QTest::addColumn<QString>("operations");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("resource");
    QTest::addColumn<QString>("tip");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("mailWaiting");
    QTest::addColumn<bool>("noticePending");

    const QString notice = QStringLiteral("POP server said: -ERR mailbox locked");
    QTest::newRow("start") << "" << "normal" << 1 << NormalTip << 0 << false << false;
    QTest::newRow("mail waiting") << "mail" << "mail" << 2 << "Good Mail Waiting" << 1 << true << false;
    // Arming the preview moves IconState to 2 but leaves MailWaiting set, so the earlier mail is
    // still remembered.
    QTest::newRow("preview keeps mail waiting") << "mail,preview" << "preview" << 3 << "Preview Ready" << 2 << true << false;
    QTest::newRow("working keeps the state") << "mail,working" << "working" << 4 << "Working" << 1 << true << false;
    // Working and no internet change only the icon and tip; IconState stays as it was (1 and 2
    // here).
    QTest::newRow("no internet keeps the state") << "preview,nointernet" << "nointernet" << 5 << "No Internet Connection" << 2
                                                 << false << false;
    QTest::newRow("normal clears mail waiting") << "mail,normal" << "normal" << 1 << NormalTip << 0 << false << false;
    // A notice outlasts the first ShowNormal: the notice icon stays and the mail-waiting state
    // survives, while NoticePending is already false; the next row shows a second ShowNormal then
    // restoring the normal icon.
    QTest::newRow("notice survives one normal") << "mail,notice,normal" << "notice" << 6 << notice << 1 << true << false;
    QTest::newRow("second normal restores") << "notice,normal,normal" << "normal" << 1 << NormalTip << 0 << false << false;
    // With no ShowNormal after the notice, NoticePending is still true, and the working step
    // between the two notices does not clear it.
    QTest::newRow("notice after notice") << "notice,working,notice" << "notice" << 6 << notice << 0 << false << true;
    // The outage stays in sight until the central server answers again.
    const QString outage = QStringLiteral("\n\rNo Internet Connection");
    // During an outage the state's own tip gets the no-internet line appended, e.g. "Good Mail
    // Waiting" followed by LF, CR and "No Internet Connection".
    QTest::newRow("mail waiting in an outage") << "nointernet,mail" << "mail" << 2 << "Good Mail Waiting" + outage << 1
                                               << true << false;
    QTest::newRow("preview in an outage") << "nointernet,preview" << "preview" << 3 << "Preview Ready" + outage << 2
                                          << false << false;
    QTest::newRow("working in an outage") << "nointernet,working" << "working" << 4 << "Working" + outage << 0 << false
                                          << false;
    // ShowNormal during an outage shows the no-internet icon instead of the normal one, and it
    // still clears mail waiting and returns IconState to 0.
    QTest::newRow("normal in an outage") << "nointernet,mail,normal" << "nointernet" << 5 << "No Internet Connection"
                                         << 0 << false << false;
    // Two ShowNormal calls end the notice but not the outage; only ShowReachable does that, as the
    // next rows show.
    QTest::newRow("a notice does not end an outage")
        << "nointernet,notice,normal,normal" << "nointernet" << 5 << "No Internet Connection" << 0 << false << false;
    QTest::newRow("an outage during a notice") << "notice,nointernet,normal" << "nointernet" << 5
                                               << "No Internet Connection" << 0 << false << false;
    // ShowReachable after the mail here brings back the normal icon with IconState 0 and
    // MailWaiting cleared, not the mail icon.
    QTest::newRow("reachable ends the outage") << "nointernet,mail,reachable" << "normal" << 1 << NormalTip << 0 << false
                                               << false;
    QTest::newRow("reachable keeps a notice") << "nointernet,notice,reachable" << "notice" << 6 << notice << 0 << false
                                              << false;
}

void TestTray::iconStates()
{
    QFETCH(QString, operations);
    QFETCH(QString, shown);
    QFETCH(int, resource);
    QFETCH(QString, tip);
    QFETCH(int, state);
    QFETCH(bool, mailWaiting);
    QFETCH(bool, noticePending);

    // A fresh client for each row, so the operations always start from the start-up state checked
    // by the "start" row.
    RunningClient run;
    QVERIFY(run.start());
    TIconMgr *icon = run.icon();
    apply(icon, operations);
    QCOMPARE(icon->CurrentIcon(), shown);
    QCOMPARE(icon->CurrentTip(), tip);
    QCOMPARE(icon->IconState, state);
    QCOMPARE(icon->IsPreviewState(), state == 2);
    QCOMPARE(icon->MailWaiting, mailWaiting);
    QCOMPARE(icon->NoticePending, noticePending);
    // The icon in the tray shows the same, each line without a leading CR.
    QSystemTrayIcon *tray = icon->SystemIcon();
    QCOMPARE(tray->toolTip(), QString(tip).remove(QLatin1Char('\r')));
    // Compares the tray's icon with the resource number from the row by pixels, since the two
    // QIcon objects differ.
    QCOMPARE(iconImage(tray->icon()), iconImage(TIconMgr::ResourceIcon(resource)));
}

// A notice becomes a tip of at most 63 UTF-16 units; both CurrentTip and the tray's tooltip must
// hold the cut text.
void TestTray::tipsAreCut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("tip");

    const QString hundred = QString::fromLatin1("0123456789").repeated(10);
    // A hundred digits keep only their first 63; exactly 63 is kept whole.
    QTest::newRow("100 characters") << hundred << hundred.left(63);
    QTest::newRow("exactly 63") << hundred.left(63) << hundred.left(63);
    QTest::newRow("short") << "Cannot reach mail.example.org" << "Cannot reach mail.example.org";
    QTest::newRow("empty") << "" << "";
    // A character of two UTF-16 units across the limit goes whole.
    const QString bird = QString::fromUtf8("\xF0\x9F\x90\xA6");
    // Here the character takes units 63 and 64, so a cut after 63 would split it: it is dropped
    // whole and the tip keeps 62 units.
    QTest::newRow("no half character") << hundred.left(62) + bird + "tail" << hundred.left(62);
    // Starting one unit earlier the character ends exactly at unit 63 and fits.
    QTest::newRow("whole character at the end") << hundred.left(61) + bird + "tail" << hundred.left(61) + bird;
}

void TestTray::tipsAreCut()
{
    QFETCH(QString, text);
    QFETCH(QString, tip);
    RunningClient run;
    QVERIFY(run.start());
    // These texts hold no CR, so the tray's tooltip must equal CurrentTip as it stands.
    run.icon()->ShowNotice(text);
    QCOMPARE(run.icon()->CurrentTip(), tip);
    QCOMPARE(run.icon()->SystemIcon()->toolTip(), tip);
    QCOMPARE(run.icon()->CurrentIcon(), QStringLiteral("notice"));
}

// Columns: the Msg Handling value passed to run.start, the icon operations applied first, the
// clicks, and the expected icon name, IconState and the text and enabled state of the menu's
// SetPreview1 item.
void TestTray::previewToggle_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("clicks");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<int>("state");
    QTest::addColumn<QString>("itemText");
    QTest::addColumn<bool>("itemEnabled");

    // clicks: "t" a left click on the icon, "m" the menu's "Preview Toggle".
    QTest::newRow("click arms the preview") << 1 << "" << "t" << "preview" << 2 << "Preview Toggle" << true;
    // The first click arms the preview (IconState 2), the second returns to normal (0); with mail
    // waiting, as the next row shows, it returns to the mail state (1).
    QTest::newRow("two clicks return to normal") << 1 << "" << "tt" << "normal" << 0 << "Preview Toggle" << true;
    QTest::newRow("two clicks return to mail waiting") << 0 << "mail" << "tt" << "mail" << 1 << "Preview Toggle" << true;
    // Menu, click, menu: three toggles, so the preview ends armed whichever way each toggle came.
    QTest::newRow("menu toggles too") << 1 << "" << "mtm" << "preview" << 2 << "Preview Toggle" << true;
    // With a notice pending, the click is taken by the notice: the notice icon stays shown and the
    // preview stays armed.
    QTest::newRow("a pending notice eats one click") << 1 << "preview,notice" << "t" << "notice" << 2 << "Preview Toggle"
                                                     << true;
    // Msg Handling 2, 3 and 4 disable the item and rename it "preview off"; any number of clicks
    // then leaves IconState alone, e.g. three clicks keep mail waiting at 1.
    for (int item : {2, 3, 4}) {
        QTest::addRow("item %d: never preview", item) << item << "" << "t" << "normal" << 0 << "preview off" << false;
        QTest::addRow("item %d: mail stays waiting", item) << item << "mail" << "ttt" << "mail" << 1 << "preview off" << false;
    }
    // Without the preview a click never leaves it armed, a notice or not.
    QTest::newRow("notice without preview") << 3 << "notice" << "t" << "notice" << 0 << "preview off" << false;
}

void TestTray::previewToggle()
{
    QFETCH(int, msgHandling);
    QFETCH(QString, before);
    QFETCH(QString, clicks);
    QFETCH(QString, shown);
    QFETCH(int, state);
    QFETCH(QString, itemText);
    QFETCH(bool, itemEnabled);

    RunningClient run;
    QVERIFY(run.start(msgHandling));
    // The start-up sets the item by the setting.
    QCOMPARE(run.client->SetPreview1->isEnabled(), msgHandling <= 1);
    apply(run.icon(), before);
    for (const QChar click : clicks) {
        // WMTrayIcon called directly toggles at once, while a click arriving through the tray's
        // activated signal waits out the double-click time (see doubleClickOnlyOpensTheWindow), so
        // the checks below need no wait.
        if (click == QLatin1Char('t'))
            run.client->WMTrayIcon(QSystemTrayIcon::Trigger);
        else
            run.client->SetPreview1->trigger();
    }
    QCOMPARE(run.icon()->CurrentIcon(), shown);
    QCOMPARE(run.icon()->IconState, state);
    QCOMPARE(run.client->SetPreview1->text(), itemText);
    QCOMPARE(run.client->SetPreview1->isEnabled(), itemEnabled);
    // No click or menu toggle may show the client's window.
    QVERIFY(!run.client->isVisible());
}

// Files placed in the client's folder before start-up decide the items: the updater program
// enables Auto-Update and any announcement file enables Announcements, whether numbered or not and
// whatever the case of its extension.
void TestTray::menuItemsAndEnabledStates_data()
{
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("previewText");
    QTest::addColumn<bool>("preview");
    QTest::addColumn<bool>("autoUpdate");
    QTest::addColumn<bool>("announcements");

    QTest::newRow("bare folder") << 1 << QStringList{} << "Preview Toggle" << true << false << false;
    QTest::newRow("updater and news") << 0 << QStringList{"UpdateKestrelvane", "Announce-2.rtf"} << "Preview Toggle"
                                      << true << true << true;
    QTest::newRow("no preview") << 2 << QStringList{"UpdateKestrelvane"} << "preview off" << false << true << false;
    QTest::newRow("bypass") << 4 << QStringList{"announce.RTF"} << "preview off" << false << false << true;
}

void TestTray::menuItemsAndEnabledStates()
{
    QFETCH(int, msgHandling);
    QFETCH(QStringList, files);
    QFETCH(QString, previewText);
    QFETCH(bool, preview);
    QFETCH(bool, autoUpdate);
    QFETCH(bool, announcements);

    RunningClient run;
    QVERIFY(run.start(msgHandling, files));
    QVERIFY(run.openMenu());
    QMenu *menu = run.client->PopupMenu1;
    QStringList texts;
    QStringList names;
    QList<bool> enabled;
    // The comparisons require exactly these nine actions in this order; a separator is an action
    // too and would appear here.
    for (QAction *item : menu->actions()) {
        texts.append(item->text());
        names.append(item->objectName());
        enabled.append(item->isEnabled());
    }
    QCOMPARE(names, (QStringList{"Configure1", "Advanced1", "Replyward1", "SetPreview1", "AutoUpdate1",
                                 "Announcements1", "HelpF11", "Oops1", "Quit1"}));
    QCOMPARE(texts, (QStringList{"Configure", "Advanced", "Replyward", previewText, "Auto-Update", "Announcements",
                                 "Help (Also Use F1)", "Oops!", "Quit"}));
    QCOMPARE(enabled, (QList<bool>{true, true, true, preview, autoUpdate, announcements, true, true, true}));
    menu->close();
}

// The menu reads the settings and the folder each time it opens, not only at start-up: Msg
// Handling 3 first, then 1 after a reload, and announcements as files come and go.
void TestTray::menuFollowsFolderAndSettings()
{
    RunningClient run;
    QVERIFY(run.start(3));
    QVERIFY(run.openMenu());
    QCOMPARE(run.client->SetPreview1->text(), QStringLiteral("preview off"));
    run.client->PopupMenu1->close();
    // The preview made available in the settings: the item is usable and
    // says so.
    QVERIFY(run.folder.write(QStringLiteral("KestrelvaneClient.Ini"), "[LOCAL]\r\nMsg Handling=1\r\n"));
    // LoadSettings rereads the file just written; the item shows the change at the next opening of
    // the menu.
    run.client->LoadSettings();
    QVERIFY(run.openMenu());
    QVERIFY(run.client->SetPreview1->isEnabled());
    QCOMPARE(run.client->SetPreview1->text(), QStringLiteral("Preview Toggle"));
    run.client->PopupMenu1->close();

    QVERIFY(run.openMenu());
    QVERIFY(!run.client->Announcements1->isEnabled());
    run.client->PopupMenu1->close();

    // The file is added after start-up, so Announcements can only turn enabled if the menu looks
    // again when it opens.
    run.addFile(QStringLiteral("Announce7.rtf"));
    QVERIFY(run.openMenu());
    QVERIFY(run.client->Announcements1->isEnabled());
    run.client->PopupMenu1->close();

    QVERIFY(QFile::remove(run.folder.file(QStringLiteral("Announce7.rtf"))));
    QVERIFY(run.openMenu());
    QVERIFY(!run.client->Announcements1->isEnabled());
    run.client->PopupMenu1->close();
}

// "Oops!" only closes the menu: the window stays hidden, the mail-waiting icon and IconState are
// untouched, and no termination is requested.
void TestTray::oopsOnlyClosesTheMenu()
{
    RunningClient run;
    QVERIFY(run.start());
    run.icon()->ShowMailWaiting();
    QSignalSpy quit(run.client.get(), &TClient::terminateRequested);
    QVERIFY(run.openMenu());
    run.clickItem(run.client->Oops1);
    QTRY_VERIFY(!run.client->PopupMenu1->isVisible());
    QVERIFY(!run.client->isVisible());
    QCOMPARE(run.icon()->CurrentIcon(), QStringLiteral("mail"));
    QCOMPARE(run.icon()->IconState, 1);
    QCOMPARE(quit.count(), 0);
    // "Quit" is the item that ends the program.
    QVERIFY(run.openMenu());
    run.clickItem(run.client->Quit1);
    QTRY_COMPARE(quit.count(), 1);
}

void TestTray::windowShownAndHiddenFromTheMenu()
{
    RunningClient run;
    QVERIFY(run.start());
    TClient *client = run.client.get();
    QTabWidget *pages = client->PageControl1;
    // Configure selects the page titled "Settings", so one is added at the front when the form has
    // none.
    if (!client->FindPage(QStringLiteral("Settings")))
        pages->insertTab(0, new QWidget, QStringLiteral("&Settings"));
    QVERIFY(!client->isVisible());

    QVERIFY(run.openMenu());
    run.clickItem(client->Configure1);
    QVERIFY(QTest::qWaitForWindowExposed(client));
    QCOMPARE(pages->currentWidget(), client->FindPage(QStringLiteral("Settings")));
    // The title must read "Kestrelvane Client (v." followed by the version and a closing
    // parenthesis.
    QVERIFY(client->windowTitle().startsWith(QStringLiteral("Kestrelvane Client (v.")));
    QVERIFY(client->windowTitle().endsWith(QLatin1Char(')')));
    const Qt::WindowFlags flags = client->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    // Only the close button is offered: no minimise or maximise.
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QCOMPARE(iconImage(client->windowIcon()), iconImage(TIconMgr::ResourceIcon(1)));
    // Sized to its pages with a border of 5, centred.
    QCOMPARE(pages->geometry().topLeft(), QPoint(5, 5));
    // The window is its pages plus 5 on each side, e.g. pages of 400x300 give 410x310, and equal
    // minimum and maximum sizes fix it there.
    QCOMPARE(client->size(), pages->size() + QSize(10, 10));
    QCOMPARE(client->minimumSize(), client->maximumSize());
    const QRect screen = client->screen()->availableGeometry();
    // Up to the frame, which is unknown before the first show.
    const QPoint offCentre = client->geometry().center() - screen.center();
    // Allows 5 pixels either way for the frame.
    QVERIFY(qAbs(offCentre.x()) <= 5 && qAbs(offCentre.y()) <= 5);

    // The close box only hides it.
    QSignalSpy quit(client, &TClient::terminateRequested);
    // Closing only hides the window: the spy must still count no termination request.
    client->close();
    QTRY_VERIFY(!client->isVisible());
    QCOMPARE(quit.count(), 0);

    QVERIFY(run.openMenu());
    // Advanced shows the window on TabSheet2 rather than the Settings page.
    run.clickItem(client->Advanced1);
    QVERIFY(QTest::qWaitForWindowExposed(client));
    QCOMPARE(pages->currentWidget(), client->TabSheet2);
    client->close();
    QTRY_VERIFY(!client->isVisible());

    QCOMPARE(quit.count(), 0);
}

// The tray reports a double click as a click followed by a double click: the
// window opens and the preview stays as it was. A click alone still toggles
// it, once the double-click time has passed.
void TestTray::doubleClickOnlyOpensTheWindow()
{
    RunningClient run;
    QVERIFY(run.start());
    TClient *client = run.client.get();
    QSystemTrayIcon *tray = run.icon()->SystemIcon();
    // Waiting this interval plus 200 ms lets any delayed toggle from the first click fire before
    // the icon is checked.
    const int interval = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(QTest::qWaitForWindowExposed(client));
    QTest::qWait(interval + 200);
    QCOMPARE(run.icon()->CurrentIcon(), QStringLiteral("normal"));
    QCOMPARE(run.icon()->IconState, 0);
    client->close();
    QTRY_VERIFY(!client->isVisible());

    emit tray->activated(QSystemTrayIcon::Trigger);
    // A lone click through the signal does not toggle at once: IconState is still 0 here and
    // reaches 2 only after the double-click time.
    QCOMPARE(run.icon()->IconState, 0);
    QTRY_COMPARE(run.icon()->IconState, 2);
    QVERIFY(!client->isVisible());
    // With the preview armed, a double click leaves it armed.
    emit tray->activated(QSystemTrayIcon::Trigger);
    emit tray->activated(QSystemTrayIcon::DoubleClick);
    QVERIFY(QTest::qWaitForWindowExposed(client));
    QTest::qWait(interval + 200);
    QVERIFY(run.icon()->IsPreviewState());
}

// With the window open, one quit request (SIGTERM, WM_QUIT, "Quit") ends the
// event loop: no window is asked first, neither the client's, which only
// hides on close, nor any other that would stay open.
void TestTray::quitWithTheWindowOpen()
{
    RunningClient run;
    QVERIFY(run.start());
    run.client->ShowClient();
    QVERIFY(QTest::qWaitForWindowExposed(run.client.get()));
    StaysOpen other;
    other.show();
    QVERIFY(QTest::qWaitForWindowExposed(&other));
    // Posted with no delay, so the request runs only once exec below has started the event loop.
    QTimer::singleShot(0, &RequestClientQuit);
    // Should the request be refused, this ends the loop with another code.
    QTimer::singleShot(3000, [] { QCoreApplication::exit(1); });
    // exec returns 0 only if the quit request ended the loop; the three-second timer would end it
    // with 1.
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestTray::helpFromMenuAndF1()
{
    RunningClient run;
    QVERIFY(run.start());
    // Returns the first visible top-level text browser, or null when none is shown.
    auto helpWindow = [] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (auto *browser = qobject_cast<QTextBrowser *>(w); browser && browser->isVisible())
                return browser;
        }
        return static_cast<QTextBrowser *>(nullptr);
    };
    QVERIFY(!helpWindow());
    QVERIFY(run.openMenu());
    run.clickItem(run.client->HelpF11);
    QTRY_VERIFY(helpWindow());
    // The help window loads the client's page from the Qt resources.
    QCOMPARE(helpWindow()->source(), QUrl(QStringLiteral("qrc:/help/client.html")));
    QVERIFY(helpWindow()->toPlainText().contains(QStringLiteral("Kestrelvane Client")));
    helpWindow()->close();
    QTRY_VERIFY(!helpWindow());

    run.client->ShowClient();
    QVERIFY(QTest::qWaitForWindowActive(run.client.get()));
    // F1 pressed in the active client window opens the same help window as the menu item.
    QTest::keyClick(run.client.get(), Qt::Key_F1);
    QTRY_VERIFY(helpWindow());
    helpWindow()->close();
}

// Every class mark a retrieved message can carry in its subject is
// explained on the client's help page.
void TestTray::helpExplainsEveryMark()
{
    QFile page(QStringLiteral(":/help/client.html"));
    QVERIFY(page.open(QIODevice::ReadOnly));
    const QByteArray text = page.readAll();
    // Each mark must stand in bold exactly, e.g. "<b>[G]</b>"; a mark written in any other way
    // fails with the mark as the message.
    for (const char *mark : {"[G]", "[C]", "[W]", "[R]", "[I]", "[F]", "[B]", "[Q]"})
        QVERIFY2(text.contains(QByteArray("<b>") + mark + "</b>"), mark);
}

void TestTray::menuStartsThePrograms_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<QString>("started");

    // Each expected value is what run.started() reports for one item: the program's name, a space,
    // its arguments (none for Replyward), then a newline.
    QTest::newRow("Replyward") << "Replyward1" << "Replyward \n";
    QTest::newRow("Announcements") << "Announcements1" << "Announce DISPLAY\n";
    QTest::newRow("Auto-Update") << "AutoUpdate1" << "UpdateKestrelvane KestrelvanePE;" + GetFileVersionString() + "\n";
}

void TestTray::menuStartsThePrograms()
{
    QFETCH(QString, item);
    QFETCH(QString, started);
    RunningClient run;
    // The updater, the announcement program and an announcement file are all present, so every
    // item tested here is enabled.
    QVERIFY(run.start(1, {"Replyward", "Announce", "Announce1.rtf", "UpdateKestrelvane"}));
    QVERIFY(run.openMenu());
    // Looks the action up by object name, the name the data row gives.
    auto *action = run.client->PopupMenu1->findChild<QAction *>(item);
    QVERIFY(action);
    run.clickItem(action);
    QTRY_COMPARE(run.started(), started);
}

void TestTray::autoUpdateFollowsNormalIconAndActivation()
{
    RunningClient run;
    // "UPDATED": no daily start today, which would clear AutoUpdateOn too.
    QVERIFY(run.start(1, {"UpdateKestrelvane"}, {"UPDATED"}));
    TClient *client = run.client.get();
    const TLauncher *launcher = client->Engine->Launcher;
    // The updater counts as present because its file is in the folder.
    QVERIFY(launcher->UpdaterPresent);
    // The icon went normal before the updater was found.
    QVERIFY(!launcher->AutoUpdateOn);
    run.icon()->ShowMailWaiting();
    QVERIFY(!launcher->AutoUpdateOn);
    run.icon()->ShowNormal();
    // Only ShowNormal turns automatic updates on; mail waiting left them off.
    QVERIFY(launcher->AutoUpdateOn);

    // The item turns automatic updates off and starts the updater at once.
    client->AutoUpdate1Click();
    QVERIFY(!launcher->AutoUpdateOn);
    QTRY_VERIFY(run.started().startsWith(QStringLiteral("UpdateKestrelvane ")));
    client->ShowClient();
    QVERIFY(QTest::qWaitForWindowActive(client));
    // Activating the client's window turns automatic updates back on.
    QVERIFY(launcher->AutoUpdateOn);

    // While an updater runs, none is started.
    QFile::remove(run.folder.file(QStringLiteral("started.txt")));
    kv::NamedLock updater(QString::fromLatin1(kv::events::UpdaterRunning));
    // Holding this named lock marks an updater as running, so the click below must start nothing.
    QVERIFY(updater.tryAcquire());
    client->AutoUpdate1Click();
    QVERIFY(run.startsSettled());
    QCOMPARE(run.started(), QString());
}

void TestTray::missingTrayIsLoggedOnce()
{
    // The offscreen platform has no tray: the client runs all the same.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    RunningClient run;
    QVERIFY(run.start());
    run.icon()->ShowMailWaiting();
    run.icon()->ShowNotice(QStringLiteral("notice"));
    run.client->WMTrayIcon(QSystemTrayIcon::Trigger);
    const QByteArray log = run.folder.read(QStringLiteral("ErrorLog.txt"));
    // Several calls that reach the tray (a mail icon, a notice, a click) must log the missing tray
    // exactly once.
    QCOMPARE(log.count("No system tray is available"), 1);
}

int main(int argc, char *argv[])
{
    // The client's own application object takes the place of the one QTEST_MAIN would make, and
    // the tests run under it through qExec.
    TClientApplication app(argc, argv);
    TestTray test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_tray.moc"
