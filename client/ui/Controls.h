#pragma once
// Controls of the client's pages that Qt does not have as such.

#include <QComboBox>
#include <QGroupBox>
#include <QStringList>

class QButtonGroup;
class QRadioButton;

// A captioned group of radio buttons with an item index (-1 for none).
// Setting the index from code runs Click as a user's click does whenever
// the index changes, since the settings take effect through that handler;
// a QButtonGroup alone reports only the user's clicks.
class TRadioGroup : public QGroupBox
{
    Q_OBJECT
public:
    TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent = nullptr, int columns = 1);

    int ItemIndex() const { return m_index; }
    // Out-of-range values are clamped to -1 .. count - 1.
    void SetItemIndex(int index);
    int Count() const;
    QRadioButton *Button(int index) const;
    // Puts a description beside a button: the button sits level with its
    // first line, and the text takes the group's spare width.
    void Describe(int index, QWidget *description);

signals:
    // Whenever ItemIndex changes, by a click or by code; before Click.
    void ItemIndexChanged(int index);
    void Click();

private:
    QButtonGroup *m_group;
    int m_index = -1;
};

// The Advanced page's account list: tells when its list opens and closes
// and when the focus leaves it.
class TAccountsCombo : public QComboBox
{
    Q_OBJECT
public:
    using QComboBox::QComboBox;
    void showPopup() override;
    void hidePopup() override;

signals:
    void DropDown();
    void CloseUp();
    void Exit();

protected:
    void focusOutEvent(QFocusEvent *event) override;

private:
    bool m_open = false;
};
