#include "JXEditValue.h"

#include "Dialogs.h"
#include "JXUtil.h"

#include <QFocusEvent>
#include <QTimer>

namespace {
// Focus that goes and comes back with the whole window (another program, a
// menu, a message box) does not leave the box.
bool leavesWithWindow(const QFocusEvent *event)
{
    return event->reason() == Qt::ActiveWindowFocusReason || event->reason() == Qt::PopupFocusReason;
}
} // namespace

TJXEditValue::TJXEditValue(QWidget *parent)
    : QLineEdit(parent)
{
    // Connected first, so the values are new when other textChanged handlers run.
    connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
}

void TJXEditValue::Change()
{
    if (m_updateOn == uoBoth || m_updateOn == uoChange)
        UpdateValue();
}

void TJXEditValue::focusInEvent(QFocusEvent *event)
{
    // The box is entered when it becomes the window's focused control, also
    // when the window first shows; not when its window is activated again.
    const bool entered = !m_hasFocus;
    m_hasFocus = true;
    if (entered)
        UpdateValue();
    QLineEdit::focusInEvent(event);
    if (entered)
        emit OnEnter();
}

void TJXEditValue::focusOutEvent(QFocusEvent *event)
{
    const bool left = !leavesWithWindow(event);
    if (left) {
        m_hasFocus = false;
        if (m_updateOn == uoBoth || m_updateOn == uoExit)
            UpdateValue();
    }
    QLineEdit::focusOutEvent(event);
    if (left)
        emit OnExit();
}

void TJXEditValue::UpdateValue()
{
    m_asString = text();
    try {
        double value = CleanStrToFloat(m_asString);
        if (m_roundTo != rtNoRounding)
            value = RoundToDecimals(int(m_roundTo) - 1, value);
        m_asFloat = value;
        QString rest = m_asString;
        QString whole;
        CutToken(rest, QLatin1Char('.'), whole);
        m_asInteger = CleanStrToInt(whole);
        m_overflowTold = false;
    } catch (const kv::EConvertError &error) {
        // isModified() holds only for text the user typed. The box comes
        // after this keystroke, not inside the edit's own change handling.
        if (isModified() && !m_overflowTold) {
            m_overflowTold = true;
            const QString message = QStringLiteral("Overflow:\n\r") + error.message();
            QTimer::singleShot(0, this, [message] { kv::dialogs().showMessage(message); });
        }
    }
    if (LinkedString)
        *LinkedString = m_asString;
    if (LinkedInteger)
        *LinkedInteger = m_asInteger;
    if (LinkedFloat)
        *LinkedFloat = m_asFloat;
    emit OnModified(this);
}
