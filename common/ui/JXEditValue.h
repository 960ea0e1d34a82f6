#pragma once
// The single-line edit box of every typed setting, text or number alike (host
// names, ports, hold days). Next to its text it keeps what the text stands for
// as a string, a double and an integer, recomputed as its update setting
// says, so code reads AsInteger() of a port box or AsString() of a host box
// without converting. Numbers are read leniently through the number cleaners:
// 'mail.host5.net' gives 0.5 and 0, ' 25 ' gives 25 and 25.

#include <QLineEdit>
#include <QString>

class TJXEditValue : public QLineEdit
{
    Q_OBJECT
    Q_PROPERTY(tUpdateOn UpdateON READ UpdateON WRITE SetUpdateON)
    Q_PROPERTY(tRoundTo RoundFPTo READ RoundFPTo WRITE SetRoundFPTo)

public:
    enum tUpdateOn {
        uoBoth, // when the text changes and when the box is left
        uoChange, // when the text changes
        uoExit // when the box is left
    };
    Q_ENUM(tUpdateOn)
    // Decimals of AsFloat: the ordinal minus 1.
    enum tRoundTo { rtNoRounding, rtZero, rtOne, rtTwo, rtThree, rtFour, rtFive };
    Q_ENUM(tRoundTo)

    explicit TJXEditValue(QWidget *parent = nullptr);

    QString AsString() const { return m_asString; }
    double AsFloat() const { return m_asFloat; }
    int AsInteger() const { return m_asInteger; }

    tUpdateOn UpdateON() const { return m_updateOn; }
    void SetUpdateON(tUpdateOn updateOn) { m_updateOn = updateOn; }
    tRoundTo RoundFPTo() const { return m_roundTo; }
    void SetRoundFPTo(tRoundTo roundTo) { m_roundTo = roundTo; }

    // Receive the values after each recompute when set.
    QString *LinkedString = nullptr;
    double *LinkedFloat = nullptr;
    int *LinkedInteger = nullptr;

    // The recompute. A text whose number does not fit an integer keeps the
    // old AsInteger and tells the user "Overflow:" with the reason, once for
    // each run of such text that the user typed: not at every keystroke, and
    // not for text that code sets (settings being loaded).
    virtual void UpdateValue();
    void SetValueText(const QString &text) { setText(text); }
    void SetValueInt(int value) { setText(QString::number(value)); }

signals:
    void OnModified(TJXEditValue *sender);
    void OnEnter();
    void OnExit();

protected:
    // The text changed, by typing or by code.
    virtual void Change();
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QString m_asString;
    double m_asFloat = 0.0;
    int m_asInteger = 0;
    tUpdateOn m_updateOn = uoBoth;
    tRoundTo m_roundTo = rtNoRounding;
    bool m_overflowTold = false;
    bool m_hasFocus = false;
};
