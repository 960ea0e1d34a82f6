// The SMTP filter's two dialogs ("Bypass Kestrelvane?" and "Failure Issuing
// Stamp") on the offscreen platform, and on an X screen for a look.
#include "Await.h"
#include "MailServers.h"
#include "QtDialogs.h"
#include "SmtpDialogs.h"
#include "TestFolder.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

namespace {

// Asks a two-button question with the form on screen; the answer arrives
// once the form is finished.
QCoro::Task<> askForm(kv::QtDialogs &screen, std::function<QDialog *()> make, QPointer<QDialog> &shown, int &answer)
{
    // The two button names are placeholders. The answer is the index of the chosen button, which
    // is the form's result minus 1, as the loop below checks.
    kv::Question question;
    question.buttons = {QStringLiteral("one"), QStringLiteral("two")};
    // The lambda stores the new form in shown before returning it, so the caller can reach the
    // form while the coroutine is still waiting; shown is a QPointer and becomes null once the
    // form is deleted.
    QCoro::Task<int> asked = screen.askFormAsync(question, [&] { return shown = make(); });
    answer = co_await std::move(asked);
}

void showForm(kv::QtDialogs &screen, std::function<QDialog *()> make, QPointer<QDialog> &shown, int &answer)
{
    // The task is started without being awaited. The test expects the form to be visible as soon
    // as showForm returns, and answer is written only when the form finishes.
    kv::spawn(askForm(screen, std::move(make), shown, answer));
}

} // namespace

class TestSmtpDialogs : public QObject
{
    Q_OBJECT
private slots:
    void dialogsOffscreen();
    void dialogsOnScreen();
};

void TestSmtpDialogs::dialogsOffscreen()
{
    {
        // The block's scope destroys the dialog before the forms in the cases below are shown.
        TNoValidateDlg dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Bypass Kestrelvane?"));
        QVERIFY(dialog.Label1->wordWrap());
        QVERIFY(dialog.Label1->text().startsWith(QStringLiteral("Unable to contact the Kestrelvane Server")));
        QCOMPARE(dialog.btnWait->text(), QStringLiteral("TRY LATER"));
        QCOMPARE(dialog.btnCancel->text(), QStringLiteral("DON'T STAMP"));
        QVERIFY(dialog.btnWait->isDefault());
        QVERIFY(dialog.windowFlags() & Qt::WindowStaysOnTopHint);
    }
    // button is the objectName of a QPushButton in the form, or "close" or "escape" for closing
    // the window or pressing Escape. result is the form's own result: for example, btnWait gives
    // 1, so the expected answer is 0.
    struct Case
    {
        std::function<QDialog *()> make;
        QString button;
        int result;
    };
    const QList<Case> cases{
        {[] { return new TNoValidateDlg; }, QStringLiteral("btnWait"), 1},
        {[] { return new TNoValidateDlg; }, QStringLiteral("btnCancel"), 2},
        {[] { return new TNoValidateDlg; }, QStringLiteral("close"), 2},
        {[] { return new TNoValidateDlg; }, QStringLiteral("escape"), 2},
        {[] { return new TTooManyAdrs(QStringLiteral("550 too many"), false); }, QStringLiteral("bSendNow"), 1},
        {[] { return new TTooManyAdrs(QStringLiteral("550 too many"), false); }, QStringLiteral("bQuitSendLater"), 2},
        {[] { return new TTooManyAdrs(QStringLiteral("down"), true); }, QStringLiteral("close"), 2},
        {[] { return new TTooManyAdrs(QStringLiteral("down"), true); }, QStringLiteral("escape"), 1},
    };
    // Through the on-screen provider: the form's result is the answer.
    kv::QtDialogs screen;
    for (const Case &c : cases) {
        QPointer<QDialog> shown;
        // The answer starts at -2 so that it cannot equal any expected value (0 or 1) before the
        // question finishes.
        int answer = -2;
        showForm(screen, c.make, shown, answer);
        QVERIFY(shown && shown->isVisible());
        QVERIFY(shown->isModal());
        if (c.button == QLatin1String("close"))
            shown->close();
        else if (c.button == QLatin1String("escape"))
            QTest::keyClick(shown, Qt::Key_Escape);
        else
            shown->findChild<QPushButton *>(c.button)->click();
        // QTRY_COMPARE lets the event loop run until the coroutine resumes and writes answer.
        QTRY_COMPARE(answer, c.result - 1);
    }
    // A question whose connection has ended leaves the screen.
    kv::setDialogs(std::make_unique<kv::QtDialogs>());
    // owner plays the connection, and the question is tied to its lifetime.
    auto *owner = new QObject;
    int sendNow = -1;
    kv::spawn([](QObject *owner, int &sendNow) -> QCoro::Task<> {
        QCoro::Task<bool> asked = AskSendWithoutStamp(QStringLiteral("down"), true, owner);
        sendNow = co_await std::move(asked);
    }(owner, sendNow));
    QPointer<TTooManyAdrs> open;
    // The open form is found among the visible top-level widgets, because AskSendWithoutStamp does
    // not return it.
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *form = qobject_cast<TTooManyAdrs *>(widget); form && form->isVisible())
            open = form;
    }
    QVERIFY(open);
    // Deleting the owner must close and delete the form, which nulls the QPointer, and it must end
    // the question with false, so sendNow becomes 0.
    delete owner;
    QTRY_VERIFY(!open);
    QTRY_COMPARE(sendNow, 0);

    TTooManyAdrs many(QStringLiteral("550 too many"), false);
    QCOMPARE(many.windowTitle(), QStringLiteral("Failure Issuing Stamp"));
    QVERIFY(many.Label1->text().startsWith(QStringLiteral("550 too many\nKestrelvane accepts a maximum number")));
    QVERIFY(many.bQuitSendLater->isDefault());
    QCOMPARE(many.bSendNow->text(), QStringLiteral("Send Now Without Stamp"));
}

// For a look at the dialogs on a real X screen: with KV_SCREENSHOT_DIR set
// and the xcb platform, each dialog is shown and the screen kept there.
void TestSmtpDialogs::dialogsOnScreen()
{
    const QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    // The test is skipped unless both conditions hold, so the offscreen run never tries to take a
    // screenshot.
    if (folder.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("Screenshots only on an X screen with KV_SCREENSHOT_DIR set");
    const QList<std::pair<QString, std::function<QDialog *()>>> forms{
        {QStringLiteral("bypass-kestrelvane.png"), [] { return new TNoValidateDlg; }},
        {QStringLiteral("stamp-server-down.png"),
         [] {
             return new TTooManyAdrs(QStringLiteral("No response to Stamp Request\r\nNo Response from Server\r\n"
                                                    "On:STAMP C7:ann@example.org"),
                                     true);
         }},
        {QStringLiteral("stamp-too-many.png"), [] { return new TTooManyAdrs(QStringLiteral("550 too many"), false); }},
    };
    kv::QtDialogs screen;
    for (const auto &[name, make] : forms) {
        QPointer<QDialog> shown;
        int answer = -2;
        showForm(screen, make, shown, answer);
        QVERIFY(QTest::qWaitForWindowExposed(shown.data()));
        // The form stays on screen for 700 ms after it is exposed, before the capture.
        QTest::qWait(700);
        QProcess import;
        // The import program captures the whole root window into the named file in the folder.
        QVERIFY(kvtest::runProgram(import, QStringLiteral("import"),
                                   {QStringLiteral("-window"), QStringLiteral("root"), folder + QLatin1Char('/') + name}));
        // Closing the window gives result 2 for both dialog types, as the offscreen cases show, so
        // the answer is 1.
        shown->close();
        QTRY_COMPARE(answer, 1);
    }
}

// QTEST_MAIN builds an application object that can show the widgets these forms need.
QTEST_MAIN(TestSmtpDialogs)
#include "tst_smtpdialogs.moc"
