// The geometry of the client window's pages that a user relies on: each
// choice level with its description, no band where hidden controls would
// be, and the local ports readable, selectable and not editable.
#include "Account.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "Controls.h"
#include "JXEditValue.h"
#include "MailServers.h"
#include "RunningClient.h"
#include "Recruiter.h"
#include "ScriptedServer.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMap>
#include <QPlainTextEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

// Qt Test class whose private slots are each run as a test case, and whose slots ending in _data
// supply the rows for the slot of the same name.
class TestClientPages : public QObject
{
    Q_OBJECT

private slots:
    // Two rows shared by the first two tests: the client started with no arguments, and the client
    // started with the argument SHOW.
    void pages_data();
    void choicesLevelWithTheirDescriptions();
    void choicesLevelWithTheirDescriptions_data() { pages_data(); }
    void noBandBetweenControls();
    void noBandBetweenControls_data() { pages_data(); }
    void localPortsReadOnlyAndReadable();
    void serverSecurityShownAndWrittenBack();

private:
    // Opens the client's window the way its Configure action does, then waits until the window
    // system has exposed it, so geometry and visibility are final.
    static void showWindow(RunningClient &run);
};

void TestClientPages::pages_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain") << QStringList();
    QTest::newRow("SHOW") << QStringList{QStringLiteral("SHOW")};
}

void TestClientPages::showWindow(RunningClient &run)
{
    run.client->Configure1Click();
    QVERIFY(QTest::qWaitForWindowExposed(run.client.get()));
}

void TestClientPages::choicesLevelWithTheirDescriptions()
{
    QFETCH(QStringList, args);
    RunningClient run;
    // Starts one client with the row's arguments; the window is not shown until showWindow runs.
    QVERIFY(run.start(1, {}, args));
    showWindow(run);
    TClient *client = run.client.get();
    client->PageControl1->setCurrentWidget(client->TabSheet0);
    // Waits until the description labels are filled; before that their height is not the height of
    // their text.
    QTRY_VERIFY(!client->ChoiceDescriptions[0]->text().isEmpty());
    for (int i = 0; i < client->rgUserChoices->Count(); ++i) {
        const QRadioButton *button = client->rgUserChoices->Button(i);
        const QLabel *label = client->ChoiceDescriptions[i];
        // The button's centre and the label's first line are mapped into the client's coordinates
        // so they can be compared. For example, with a content top at 120 and a font height of 16,
        // the centre must lie between 120 and 136.
        const int centre = button->mapTo(client, button->rect().center()).y();
        const int firstLine = label->mapTo(client, label->contentsRect().topLeft()).y();
        const int lineEnd = firstLine + label->fontMetrics().height();
        QVERIFY2(centre >= firstLine && centre <= lineEnd,
                 qPrintable(QStringLiteral("%1: centre %2, first line %3..%4")
                                .arg(button->text())
                                .arg(centre)
                                .arg(firstLine)
                                .arg(lineEnd)));
        // Several lines of text: the choices are far enough apart.
        QVERIFY(label->height() > label->fontMetrics().height());
    }
}

// On every page, the controls follow one another with the layout's
// spacing and keep the height they need, whatever is hidden; the spare
// height goes below the last or into a control made to grow.
void TestClientPages::noBandBetweenControls()
{
    QFETCH(QStringList, args);
    RunningClient run;
    QVERIFY(run.start(1, {}, args));
    showWindow(run);
    TClient *client = run.client.get();
    // Each tab page is made current in turn, so that its layout runs with that page shown.
    for (int page = 0; page < client->PageControl1->count(); ++page) {
        client->PageControl1->setCurrentIndex(page);
        QWidget *sheet = client->PageControl1->widget(page);
        // A short wait lets the layout of the newly current page take effect before the geometry
        // is read.
        QTest::qWait(50);
        QList<QRect> rects;
        QList<QWidget *> fixed;
        // Side by side, controls share the height of the tallest.
        QMap<int, int> rowWanted;
        // Only the sheet's own children are checked, and those hidden on the sheet are left out,
        // so a hidden control can neither fill nor cause a gap.
        for (QWidget *w : sheet->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisibleTo(sheet))
                continue;
            rects.append(w->geometry());
            // Controls that may grow still count for the gap check but not for the height check.
            if (w->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag)
                continue;
            fixed.append(w);
            // A wrapping control's height is measured at its current width; any other control uses
            // its size hint.
            const int wanted = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
            // Controls that start at the same y share the largest wanted height: a label wanting
            // 20 beside a combo box wanting 26 at y 40 may both be 26 high.
            rowWanted[w->y()] = std::max(rowWanted.value(w->y()), wanted);
        }
        // Nor is the spare height spread into the controls' cells.
        for (const QWidget *w : std::as_const(fixed)) {
            // Allows 12 pixels above the wanted height; more than that means spare height was
            // given to the control.
            QVERIFY2(w->height() <= rowWanted.value(w->y()) + 12,
                     qPrintable(QStringLiteral("%1: %2 is %3 pixels high for %4")
                                    .arg(client->PageControl1->tabText(page),
                                         QString::fromLatin1(w->metaObject()->className()))
                                    .arg(w->height())
                                    .arg(rowWanted.value(w->y()))));
        }
        // With the controls sorted by their top, each one is compared with the lowest bottom seen
        // so far.
        std::sort(rects.begin(), rects.end(), [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
        // With a layout spacing of 6, the largest gap allowed is 18 pixels.
        const int allowed = sheet->layout()->spacing() + 12;
        // The first control may start no further down than the sheet's top margin plus the allowed
        // gap.
        int bottom = sheet->contentsRect().top() + sheet->layout()->contentsMargins().top();
        for (const QRect &r : std::as_const(rects)) {
            // For example, a bottom of 100 followed by a top of 130 is a gap of 30, which fails
            // when 18 is allowed.
            QVERIFY2(r.top() - bottom <= allowed,
                     qPrintable(QStringLiteral("%1: a band of %2 pixels above y %3")
                                    .arg(client->PageControl1->tabText(page))
                                    .arg(r.top() - bottom)
                                    .arg(r.top())));
            // The maximum is kept because a control side by side with a taller one ends higher up
            // and must not lower the bottom.
            bottom = std::max(bottom, r.bottom());
        }
    }
    // Memo1 is on TabSheet2 only in the SHOW row, and there it must have been given room to grow.
    const bool show = !args.isEmpty();
    QCOMPARE(client->Memo1->isVisibleTo(client->TabSheet2), show);
    if (show)
        QVERIFY(client->Memo1->height() > 100);
}

void TestClientPages::localPortsReadOnlyAndReadable()
{
    RunningClient run;
    QVERIFY(run.start());
    showWindow(run);
    TClient *client = run.client.get();
    // Opens the Advanced page, where both local port boxes are.
    client->Advanced1Click();
    for (TJXEditValue *port : {client->evLocalInputPort, client->evLocalOutputPort}) {
        QVERIFY(port->isEnabled());
        QVERIFY(port->isReadOnly());
        // Setting the text from code works even though the box is read-only.
        port->setText(QStringLiteral("2500"));
        port->selectAll();
        QCOMPARE(port->selectedText(), QStringLiteral("2500"));
        // Typing changes nothing.
        port->setFocus();
        // A key typed into the focused box must leave its text as it was.
        QTest::keyClicks(port, QStringLiteral("9"));
        QCOMPARE(port->text(), QStringLiteral("2500"));
    }
}

// The Advanced page shows each server's security (a missing key as the
// port makes it), and a change is written back and used at once.
void TestClientPages::serverSecurityShownAndWrittenBack()
{
    RunningClient run;
    QVERIFY(run.start());
    // POP has no Security key but its old port is 995, while SMTP's Security is starttls; both
    // listen on free local ports.
    QVERIFY(run.folder.write(QStringLiteral("WFAccounts.ini"),
                             "[Work]\r\nInstalled=1\r\nSMTP Host=smtp.example.org\r\nOld SMTP Port=587\r\nSMTP Port="
                                 + QByteArray::number(kvtest::unusedPort())
                                 + "\r\nSMTP Security=starttls\r\nPOP Host=pop.example.org\r\nOld POP Port=995\r\n"
                                   "POP Port="
                                 + QByteArray::number(kvtest::unusedPort()) + "\r\neMail Address=me@example.org\r\n"));
    TClient *client = run.client.get();
    client->ReloadAccounts();
    // Reads the security of the first account's POP or SMTP listener, or -1 when there is no first
    // account.
    const auto security = [client](bool pop) {
        const TAccount *account = client->Engine->AccountList.value(0).Account;
        if (!account)
            return -1;
        return int((pop ? account->PopListener : account->SmtpListener)->Setup.Security);
    };
    QCOMPARE(security(true), int(TServerSecurity::Tls));
    QCOMPARE(security(false), int(TServerSecurity::StartTls));
    // Challenges go out through the same server, as secure.
    const rRecruiterSetup mailer = client->RecruiterSetup(*client->Engine->AccountList.at(0).Account);
    QVERIFY(mailer.RequireTls && !mailer.ImplicitTls);

    showWindow(run);
    client->Advanced1Click();
    // Dropping the list down, choosing index 0 and clicking loads that account's fields onto the
    // page.
    client->cbAccountsDropDown();
    client->cbAccounts->setCurrentIndex(0);
    client->cbAccountsClick();
    QCOMPARE(client->cbPOPSecurity->currentText(), QStringLiteral("TLS"));
    QCOMPARE(client->cbSMTPSecurity->currentText(), QStringLiteral("STARTTLS"));
    QVERIFY(client->cbPOPSecurity->isVisibleTo(client->TabSheet2));

    // A screenshot is taken only when KV_SCREENSHOT_DIR is set and the platform is X11; the wait
    // lets the window finish painting first.
    const QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    if (!folder.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        QTest::qWait(700);
        QProcess import;
        QVERIFY(kvtest::runProgram(import, QStringLiteral("import"),
                                   {QStringLiteral("-window"), QStringLiteral("root"),
                                    folder + QStringLiteral("/advanced-security.png")}));
    }

    // TabSheet2Exit leaves the page, which writes both Security keys in upper case and restarts
    // the POP listener with the new setting.
    client->cbPOPSecurity->setCurrentIndex(1);
    client->TabSheet2Exit();
    const QByteArray written = run.folder.read(QStringLiteral("WFAccounts.ini"));
    QVERIFY2(written.contains("POP Security=STARTTLS\r\n") && written.contains("SMTP Security=STARTTLS\r\n"),
             written.constData());
    QCOMPARE(security(true), int(TServerSecurity::StartTls));
}

int main(int argc, char *argv[])
{
    // The client's own application object must exist before the test object and its widgets are
    // made.
    TClientApplication app(argc, argv);
    TestClientPages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_clientpages.moc"
