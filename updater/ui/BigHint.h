#pragma once
// A one-line notice in a small frameless window that stays on top, in the
// middle of the screen like the product's other windows. It has no timer of its own: its owner ticks
// it, and every (blink ticks + 1)th tick swaps its background between yellow
// and white, the first tick included.

#include <QColor>
#include <QString>

#include <memory>

class QWidget;

class TBigHint
{
public:
    TBigHint(const QString &text, int fontSize, int blinkTicks);
    ~TBigHint();
    TBigHint(const TBigHint &) = delete;
    TBigHint &operator=(const TBigHint &) = delete;

    void Blink();

    QColor Color() const { return FColor; }
    QWidget *Window() const;

private:
    class HintWindow;
    friend class HintWindow;

    std::unique_ptr<HintWindow> FWindow;
    QString FText;
    int FCountdown = 0;
    QColor FColor = Qt::yellow;
    int FBlinkTicks;
};
