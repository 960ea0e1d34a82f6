#include "Controls.h"

#include <QButtonGroup>
#include <QFocusEvent>
#include <QGridLayout>
#include <QRadioButton>

TRadioGroup::TRadioGroup(const QString &caption, const QStringList &items, QWidget *parent, int columns)
    : QGroupBox(caption, parent), m_group(new QButtonGroup(this))
{
    auto *layout = new QGridLayout(this);
    columns = std::max(columns, 1);
    // Items fill the first column top to bottom, then the next.
    const int rows = std::max(int((items.size() + columns - 1) / columns), 1);
    for (int i = 0; i < items.size(); ++i) {
        auto *button = new QRadioButton(items.at(i), this);
        m_group->addButton(button, i);
        layout->addWidget(button, i % rows, i / rows, Qt::AlignLeft | Qt::AlignTop);
    }
    connect(m_group, &QButtonGroup::idClicked, this, [this](int id) {
        m_index = id;
        emit ItemIndexChanged(id);
        emit Click();
    });
}

int TRadioGroup::Count() const
{
    return int(m_group->buttons().size());
}

QRadioButton *TRadioGroup::Button(int index) const
{
    return qobject_cast<QRadioButton *>(m_group->button(index));
}

void TRadioGroup::Describe(int index, QWidget *description)
{
    auto *layout = static_cast<QGridLayout *>(this->layout());
    QRadioButton *button = Button(index);
    if (!button)
        return;
    // Both at the top of their row: the button level with the first line.
    layout->addWidget(description, index, 1, Qt::AlignTop);
    layout->setColumnStretch(1, 1);
}

void TRadioGroup::SetItemIndex(int index)
{
    index = std::clamp(index, -1, Count() - 1);
    if (index == m_index)
        return;
    m_index = index;
    emit ItemIndexChanged(index);
    if (index < 0) {
        // An exclusive group keeps one button checked.
        m_group->setExclusive(false);
        for (QAbstractButton *button : m_group->buttons())
            button->setChecked(false);
        m_group->setExclusive(true);
        return;
    }
    Button(index)->setChecked(true);
    emit Click();
}

void TAccountsCombo::showPopup()
{
    emit DropDown();
    m_open = true;
    QComboBox::showPopup();
}

void TAccountsCombo::hidePopup()
{
    QComboBox::hidePopup();
    if (m_open) {
        m_open = false;
        emit CloseUp();
    }
}

void TAccountsCombo::focusOutEvent(QFocusEvent *event)
{
    QComboBox::focusOutEvent(event);
    // The list opening, or the whole window losing the focus, does not
    // leave the box.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        emit Exit();
}
