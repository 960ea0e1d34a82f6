// The value edit box on the offscreen platform: values, rounding, update
// modes and the overflow message.
#include "Dialogs.h"
#include "JXEditValue.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// A window with the box and a second box, which has the focus at first.
struct Form
{
    QWidget window;
    // Both boxes are created without a parent; the constructor's layout makes them children of
    // window, whose destructor deletes them.
    QLineEdit *other = new QLineEdit;
    TJXEditValue *box = new TJXEditValue;

    Form()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(other);
        layout->addWidget(box);
    }
    // The window must be active before focus moves between the boxes take effect; returns false if
    // activation does not happen within QTest's wait.
    bool show()
    {
        window.show();
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window);
    }
    // OtherFocusReason moves the focus within the active window. A window switch differs, and
    // windowSwitchIsNoEntering shows that it does not count as entering.
    void enter() { box->setFocus(Qt::OtherFocusReason); }
    void leave() { other->setFocus(Qt::OtherFocusReason); }
};

// Eleven digits: above INT_MAX, but held exactly by a double.
const QString ElevenNines = QStringLiteral("99999999999");

} // namespace

class TestJXEditValue : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void newBox();
    void values_data();
    void values();
    void linksAndOnModified();
    void exitModeWaitsForLeaving();
    void changeModeIgnoresLeaving();
    void windowSwitchIsNoEntering();
    void overflowKeepsIntegerAndTellsOnce();
    void overflowSetByCodeIsSilent();

private:
    kv::ScriptedDialogs *m_dialogs = nullptr;
};

// QTest calls init before every test, so each test gets fresh ScriptedDialogs and sees only the
// boxes it caused; ownership passes to kv::setDialogs while m_dialogs keeps a plain pointer for
// reading them.
void TestJXEditValue::init()
{
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    // Taken before the move, which leaves dialogs empty.
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
}

// A fresh box has empty text, zero values, uoBoth updating and no rounding; SetValueInt sets the
// text as well as the integer.
void TestJXEditValue::newBox()
{
    TJXEditValue box;
    QCOMPARE(box.AsString(), QString());
    QCOMPARE(box.AsFloat(), 0.0);
    QCOMPARE(box.AsInteger(), 0);
    QCOMPARE(box.UpdateON(), TJXEditValue::uoBoth);
    QCOMPARE(box.RoundFPTo(), TJXEditValue::rtNoRounding);
    box.SetValueInt(110);
    QCOMPARE(box.AsInteger(), 110);
    QCOMPARE(box.text(), QStringLiteral("110"));
}

void TestJXEditValue::values_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<TJXEditValue::tRoundTo>("rounding");
    QTest::addColumn<double>("asFloat");
    QTest::addColumn<int>("asInteger");
    const auto none = TJXEditValue::rtNoRounding;
    QTest::newRow("empty") << QString() << none << 0.0 << 0;
    QTest::newRow("minus") << "-" << none << 0.0 << 0;
    QTest::newRow("-5") << "-5" << none << -5.0 << -5;
    QTest::newRow("5-") << "5-" << none << 5.0 << 5;
    QTest::newRow("blanks") << " 25 " << none << 25.0 << 25;
    QTest::newRow("fraction") << "1.75" << none << 1.75 << 1;
    QTest::newRow("host name") << "mail.host5.net" << none << 0.5 << 0;
    QTest::newRow("two decimals") << "3.14159" << TJXEditValue::rtTwo << 3.14 << 3;
    QTest::newRow("zero decimals, tie to even") << "2.5" << TJXEditValue::rtZero << 2.0 << 2;
    QTest::newRow("zero decimals, up") << "3.5" << TJXEditValue::rtZero << 4.0 << 3;
    QTest::newRow("five decimals") << "-0.1234567" << TJXEditValue::rtFive << -0.12346 << 0;
    QTest::newRow("largest integer") << "2147483647" << none << 2147483647.0 << 2147483647;
}

// Setting "7" first means each row must replace earlier values: an empty text must give 0, not
// keep 7. AsString returns the text unchanged, and no row may show a dialog.
void TestJXEditValue::values()
{
    QFETCH(QString, text);
    QFETCH(TJXEditValue::tRoundTo, rounding);
    TJXEditValue box;
    box.SetRoundFPTo(rounding);
    box.SetValueText(QStringLiteral("7"));
    box.SetValueText(text);
    QCOMPARE(box.AsString(), text);
    QTEST(box.AsFloat(), "asFloat");
    QTEST(box.AsInteger(), "asInteger");
    QVERIFY(m_dialogs->shown().isEmpty());
}

// The linked variables start at -1 so that a missed update shows. A single SetValueText fills all
// three, and OnModified fires once with the box as its argument; UpdateValue recomputes from the
// same text and fires OnModified again.
void TestJXEditValue::linksAndOnModified()
{
    TJXEditValue box;
    QString linkedString;
    double linkedFloat = -1;
    int linkedInteger = -1;
    box.LinkedString = &linkedString;
    box.LinkedFloat = &linkedFloat;
    box.LinkedInteger = &linkedInteger;
    QSignalSpy modified(&box, &TJXEditValue::OnModified);
    // Other handlers of the text see the new values.
    int seenInChange = -1;
    connect(&box, &QLineEdit::textChanged, this, [&] { seenInChange = box.AsInteger(); });
    box.SetValueText(QStringLiteral("42.5"));
    QCOMPARE(linkedString, QStringLiteral("42.5"));
    QCOMPARE(linkedFloat, 42.5);
    QCOMPARE(linkedInteger, 42);
    QCOMPARE(seenInChange, 42);
    QCOMPARE(modified.size(), 1);
    QCOMPARE(modified.first().first().value<TJXEditValue *>(), &box);
    box.UpdateValue();
    QCOMPARE(modified.size(), 2);
}

// In uoExit mode neither SetValueText nor typing changes the values; entering computes them from
// the text once, and only leaving takes in the typed keys.
void TestJXEditValue::exitModeWaitsForLeaving()
{
    Form form;
    form.box->SetUpdateON(TJXEditValue::uoExit);
    QVERIFY(form.show());
    QSignalSpy entered(form.box, &TJXEditValue::OnEnter);
    QSignalSpy left(form.box, &TJXEditValue::OnExit);
    form.box->SetValueText(QStringLiteral("12"));
    QCOMPARE(form.box->AsInteger(), 0);
    // Entering recomputes whatever the mode says.
    form.enter();
    QCOMPARE(entered.size(), 1);
    QCOMPARE(form.box->AsInteger(), 12);
    // The keys go after the existing text, making "1234", yet AsString still holds "12".
    QTest::keyClicks(form.box, "34");
    QCOMPARE(form.box->AsInteger(), 12);
    QCOMPARE(form.box->AsString(), QStringLiteral("12"));
    form.leave();
    QCOMPARE(left.size(), 1);
    QCOMPARE(form.box->AsInteger(), 1234);
    QCOMPARE(form.box->AsString(), QStringLiteral("1234"));
}

// In uoChange mode each keystroke updates the values at once; leaving then emits no OnModified,
// while entering emits one.
void TestJXEditValue::changeModeIgnoresLeaving()
{
    Form form;
    form.box->SetUpdateON(TJXEditValue::uoChange);
    QVERIFY(form.show());
    form.enter();
    QTest::keyClicks(form.box, "8");
    QCOMPARE(form.box->AsInteger(), 8);
    QSignalSpy modified(form.box, &TJXEditValue::OnModified);
    form.leave();
    QCOMPARE(modified.size(), 0);
    form.enter();
    QCOMPARE(modified.size(), 1);
}

// Switching to another window and back returns the focus to the box without OnEnter or OnExit;
// only the first focus, as the window shows, counts as entering.
void TestJXEditValue::windowSwitchIsNoEntering()
{
    QWidget window;
    // Parented to window, which deletes it; as the only widget, it takes the focus when the window
    // shows.
    auto *box = new TJXEditValue(&window);
    QSignalSpy entered(box, &TJXEditValue::OnEnter);
    QSignalSpy left(box, &TJXEditValue::OnExit);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(box->hasFocus());
    QCOMPARE(entered.size(), 1); // the form's first control is entered as it shows
    QWidget another;
    another.show();
    another.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&another));
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(box->hasFocus());
    QCOMPARE(entered.size(), 1);
    QCOMPARE(left.size(), 0);
}

// Typing nine after nine, the integer follows up to 999999999. The tenth digit makes 9999999999,
// above INT_MAX, so the integer keeps its last fitting value while the text and the float go on.
// OnModified fires 13 times: twice for "25" and once for each nine, the first nine replacing the
// selection.
void TestJXEditValue::overflowKeepsIntegerAndTellsOnce()
{
    Form form;
    QVERIFY(form.show());
    form.enter();
    QSignalSpy modified(form.box, &TJXEditValue::OnModified);
    QTest::keyClicks(form.box, "25");
    QCOMPARE(form.box->AsInteger(), 25);
    form.box->selectAll();
    QTest::keyClicks(form.box, ElevenNines);
    QCOMPARE(form.box->AsString(), ElevenNines);
    QCOMPARE(form.box->AsFloat(), 99999999999.0);
    QCOMPARE(form.box->AsInteger(), 999999999); // the value before the text overflowed
    QCOMPARE(modified.size(), 2 + 11); // served also while the text overflows
    // More keystrokes, leaving and entering: the user has been told.
    QTest::keyClicks(form.box, "9");
    form.leave();
    form.enter();
    // The message quotes ten nines, the text at the moment of overflow, not the longer later text.
    // QTRY_COMPARE runs the event loop because the box appears later, and the list must hold
    // exactly one box.
    QTRY_COMPARE(m_dialogs->shownTexts(),
        QStringList { QStringLiteral("Overflow:\n\r'9999999999' is not a valid integer value") });
    QCOMPARE(form.box->AsInteger(), 999999999);
    // Once the text fits again, the next overflow is a new one.
    QTest::keyClick(form.box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(form.box, "3");
    QCOMPARE(form.box->AsInteger(), 3);
    QTest::keyClicks(form.box, ElevenNines);
    QTRY_COMPARE(m_dialogs->shown().size(), 2);
}

// Overflowing text set by code keeps the old integer 5 and shows no box, even after entering and
// leaving.
void TestJXEditValue::overflowSetByCodeIsSilent()
{
    Form form;
    QVERIFY(form.show());
    form.box->SetValueInt(5);
    form.box->SetValueText(ElevenNines); // settings being loaded
    QCOMPARE(form.box->AsInteger(), 5);
    QCOMPARE(form.box->AsFloat(), 99999999999.0);
    form.enter();
    form.leave();
    // The box of an overflow is queued as the focus leaves: handled before a
    // call queued now.
    bool queued = false;
    // This call is posted after the focus left, so it runs only after the queued overflow
    // handling; once queued is true, the empty dialog list is final.
    QTimer::singleShot(0, this, [&queued] { queued = true; });
    QTRY_VERIFY(queued);
    QVERIFY(m_dialogs->shown().isEmpty());
}

// With widgets in use, QTEST_MAIN sets up a QApplication.
QTEST_MAIN(TestJXEditValue)
#include "tst_jxeditvalue.moc"
