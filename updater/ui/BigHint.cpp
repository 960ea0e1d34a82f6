#include "BigHint.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>

class TBigHint::HintWindow : public QWidget
{
public:
    explicit HintWindow(TBigHint &hint)
        : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
        , m_hint(hint)
    {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setObjectName(QStringLiteral("BigHint"));
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        QPainter painter(this);
        painter.setPen(Qt::blue);
        painter.drawRect(event->rect().adjusted(0, 0, -1, -1));
        painter.setFont(font());
        const QFontMetrics metrics(font());
        const QRect textRect(1, 5, metrics.horizontalAdvance(m_hint.FText), metrics.height());
        painter.fillRect(textRect, m_hint.FColor);
        painter.setPen(Qt::black);
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter, m_hint.FText);
    }

private:
    TBigHint &m_hint;
};

TBigHint::TBigHint(const QString &text, int fontSize, int blinkTicks)
    : FWindow(std::make_unique<HintWindow>(*this)), FText(text), FBlinkTicks(blinkTicks)
{
    QFont font(QStringLiteral("Arial Black"), fontSize, QFont::Black);
    FWindow->setFont(font);
    const QFontMetrics metrics(font);
    FWindow->setFixedSize(metrics.horizontalAdvance(text) + 10, metrics.height() + 10);
    // Where the product's other windows open, not over the title bars of
    // whatever is in the top-left corner.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        FWindow->move(screen->availableGeometry().center() - FWindow->rect().center());
    FWindow->show();
    FWindow->repaint();
}

TBigHint::~TBigHint() = default;

QWidget *TBigHint::Window() const
{
    return FWindow.get();
}

void TBigHint::Blink()
{
    if (--FCountdown >= 0)
        return;
    FColor = FColor == QColor(Qt::yellow) ? QColor(Qt::white) : QColor(Qt::yellow);
    FCountdown = FBlinkTicks;
    // At once, so that the notice changes also while nothing else is drawn.
    FWindow->repaint();
}
