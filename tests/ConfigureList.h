#pragma once
// Reading and clicking Configure's account list, as the tests of its window
// do.

#include "MainWindow.h"

#include <QListWidget>
#include <QTest>

namespace kvtest {

inline QStringList texts(const TWrenfoldConfigure &window)
{
    QStringList result;
    for (int i = 0; i < window.CheckListBox1->count(); ++i)
        result.append(window.CheckListBox1->item(i)->text());
    return result;
}

inline QStringList checked(const TWrenfoldConfigure &window)
{
    QStringList result;
    for (int i = 0; i < window.CheckListBox1->count(); ++i)
        if (window.CheckListBox1->item(i)->checkState() == Qt::Checked)
            result.append(window.CheckListBox1->item(i)->text());
    return result;
}

// Changes the marks of the items as the user's clicks do.
inline void toggle(TWrenfoldConfigure &window, const QStringList &items)
{
    for (const QString &text : items) {
        const auto found = window.CheckListBox1->findItems(text, Qt::MatchExactly);
        QVERIFY2(!found.isEmpty(), qPrintable(text));
        window.CheckListBox1->setCurrentItem(found.first());
        found.first()->setCheckState(found.first()->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

} // namespace kvtest
