// The geometry of the client window's pages that a user relies on: each
// choice level with its description, no band where hidden controls would
// be, and the local ports readable, selectable and not editable.
#include "ClientApp.h"
#include "ClientForm.h"
#include "Controls.h"
#include "JXEditValue.h"
#include "RunningClient.h"

#include <QLabel>
#include <QLayout>
#include <QMap>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTabWidget>
#include <QTest>

class TestClientPages : public QObject
{
    Q_OBJECT

private slots:
    void pages_data();
    void choicesLevelWithTheirDescriptions();
    void choicesLevelWithTheirDescriptions_data() { pages_data(); }
    void noBandBetweenControls();
    void noBandBetweenControls_data() { pages_data(); }
    void localPortsReadOnlyAndReadable();

private:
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
    QVERIFY(run.start(1, {}, args));
    showWindow(run);
    TClient *client = run.client.get();
    client->PageControl1->setCurrentWidget(client->TabSheet0);
    QTRY_VERIFY(!client->ChoiceDescriptions[0]->text().isEmpty());
    for (int i = 0; i < client->rgUserChoices->Count(); ++i) {
        const QRadioButton *button = client->rgUserChoices->Button(i);
        const QLabel *label = client->ChoiceDescriptions[i];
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
    for (int page = 0; page < client->PageControl1->count(); ++page) {
        client->PageControl1->setCurrentIndex(page);
        QWidget *sheet = client->PageControl1->widget(page);
        QTest::qWait(50);
        QList<QRect> rects;
        QList<QWidget *> fixed;
        // Side by side, controls share the height of the tallest.
        QMap<int, int> rowWanted;
        for (QWidget *w : sheet->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
            if (!w->isVisibleTo(sheet))
                continue;
            rects.append(w->geometry());
            if (w->sizePolicy().verticalPolicy() & QSizePolicy::ExpandFlag)
                continue;
            fixed.append(w);
            const int wanted = w->hasHeightForWidth() ? w->heightForWidth(w->width()) : w->sizeHint().height();
            rowWanted[w->y()] = std::max(rowWanted.value(w->y()), wanted);
        }
        // Nor is the spare height spread into the controls' cells.
        for (const QWidget *w : std::as_const(fixed)) {
            QVERIFY2(w->height() <= rowWanted.value(w->y()) + 12,
                     qPrintable(QStringLiteral("%1: %2 is %3 pixels high for %4")
                                    .arg(client->PageControl1->tabText(page),
                                         QString::fromLatin1(w->metaObject()->className()))
                                    .arg(w->height())
                                    .arg(rowWanted.value(w->y()))));
        }
        std::sort(rects.begin(), rects.end(), [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
        const int allowed = sheet->layout()->spacing() + 12;
        int bottom = sheet->contentsRect().top() + sheet->layout()->contentsMargins().top();
        for (const QRect &r : std::as_const(rects)) {
            QVERIFY2(r.top() - bottom <= allowed,
                     qPrintable(QStringLiteral("%1: a band of %2 pixels above y %3")
                                    .arg(client->PageControl1->tabText(page))
                                    .arg(r.top() - bottom)
                                    .arg(r.top())));
            bottom = std::max(bottom, r.bottom());
        }
    }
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
    client->Advanced1Click();
    for (TJXEditValue *port : {client->evLocalInputPort, client->evLocalOutputPort}) {
        QVERIFY(port->isEnabled());
        QVERIFY(port->isReadOnly());
        port->setText(QStringLiteral("2500"));
        port->selectAll();
        QCOMPARE(port->selectedText(), QStringLiteral("2500"));
        // Typing changes nothing.
        port->setFocus();
        QTest::keyClicks(port, QStringLiteral("9"));
        QCOMPARE(port->text(), QStringLiteral("2500"));
    }
}

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestClientPages test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_clientpages.moc"
