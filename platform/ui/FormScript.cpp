#include "FormScript.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QWidget>

namespace kv {

namespace {

struct Step
{
    QString window;
    QString action;
    QString target;
    QString text;
    qint64 startedMs = -1;
};

// A window under a modal dialog takes no step, as it takes no click.
QWidget *visibleWindow(const QString &name)
{
    const QWidget *modal = QApplication::activeModalWidget();
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows)
        if (window->objectName() == name && window->isVisible() && (!modal || modal == window))
            return window;
    return nullptr;
}

// False while the step cannot run yet.
bool runStep(QWidget *window, Step &step)
{
    if (step.action == QLatin1String("wait")) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (step.startedMs < 0)
            step.startedMs = now;
        return now - step.startedMs >= step.target.toLongLong();
    }
    if (step.action == QLatin1String("close")) {
        window->close();
        return true;
    }
    QWidget *child = window->findChild<QWidget *>(step.target);
    if (!child || !child->isEnabled())
        return false;
    if (step.action == QLatin1String("set")) {
        auto *edit = qobject_cast<QLineEdit *>(child);
        if (!edit)
            return false;
        edit->setText(step.text);
        return true;
    }
    if (step.action == QLatin1String("click")) {
        auto *button = qobject_cast<QAbstractButton *>(child);
        if (!button)
            return false;
        // From the event loop, never inside the timer's own handler.
        QTimer::singleShot(0, button, &QAbstractButton::click);
        return true;
    }
    if (step.action == QLatin1String("check")) {
        auto *list = qobject_cast<QListWidget *>(child);
        const QList<QListWidgetItem *> items = list ? list->findItems(step.text, Qt::MatchExactly) : QList<QListWidgetItem *>();
        if (items.isEmpty())
            return false;
        items.first()->setCheckState(items.first()->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        return true;
    }
    if (step.action == QLatin1String("select") || step.action == QLatin1String("has")) {
        const bool select = step.action == QLatin1String("select");
        bool found = false;
        if (auto *list = qobject_cast<QListWidget *>(child)) {
            for (int i = 0; i < list->count(); ++i) {
                const bool shows = list->item(i)->text() == step.text;
                found = found || shows;
                if (select)
                    list->item(i)->setSelected(shows);
            }
        } else if (auto *tree = qobject_cast<QTreeWidget *>(child)) {
            for (int i = 0; i < tree->topLevelItemCount(); ++i) {
                QTreeWidgetItem *item = tree->topLevelItem(i);
                bool shows = false;
                for (int c = 0; c < tree->columnCount(); ++c)
                    shows = shows || item->text(c) == step.text;
                found = found || shows;
                if (select)
                    item->setSelected(shows);
            }
        }
        return found;
    }
    return false;
}

} // namespace

bool installFormScriptFromEnvironment()
{
#ifndef KV_TEST_HOOKS
    // Only the test suite's build lets the environment answer for the user.
    return false;
#endif
    const QString path = qEnvironmentVariable("KESTRELVANE_TEST_FORMS");
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    auto steps = std::make_shared<QList<Step>>();
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        Step step;
        step.window = line.section(QLatin1Char(' '), 0, 0);
        step.action = line.section(QLatin1Char(' '), 1, 1);
        const QString rest = line.section(QLatin1Char(' '), 2);
        step.target = rest.section(QLatin1Char('='), 0, 0);
        step.text = rest.section(QLatin1Char('='), 1);
        steps->append(step);
    }
    auto *timer = new QTimer(qApp);
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, qApp, [steps, path, timer] {
        if (steps->isEmpty()) {
            timer->stop();
            return;
        }
        Step &step = steps->first();
        QWidget *window = visibleWindow(step.window);
        if (!window || !runStep(window, step))
            return;
        QFile log(path + QStringLiteral(".log"));
        if (log.open(QIODevice::Append))
            log.write((step.window + QLatin1Char(' ') + step.action + QLatin1Char(' ') + step.target + QLatin1Char('\n')).toUtf8());
        steps->removeFirst();
    });
    timer->start();
    return true;
}

} // namespace kv
