#include "QtDialogs.h"

#include "ApplicationTitle.h"
#include "Await.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>

namespace kv {

namespace {
QMessageBox *makeBox(const Question &question, QList<QAbstractButton *> *buttons)
{
    auto *box = new QMessageBox;
    box->setWindowTitle(question.title.isEmpty() ? applicationTitle() : question.title);
    box->setText(question.text);
    switch (question.icon) {
    case Question::Icon::Information: box->setIcon(QMessageBox::Information); break;
    case Question::Icon::Warning: box->setIcon(QMessageBox::Warning); break;
    case Question::Icon::Question: box->setIcon(QMessageBox::Question); break;
    case Question::Icon::Error: box->setIcon(QMessageBox::Critical); break;
    case Question::Icon::None: break;
    }
    for (const QString &text : question.buttons)
        buttons->append(box->addButton(text, QMessageBox::AcceptRole));
    if (question.defaultButton >= 0 && question.defaultButton < buttons->size())
        box->setDefaultButton(static_cast<QPushButton *>(buttons->at(question.defaultButton)));
    if (question.escapeButton >= 0 && question.escapeButton < buttons->size())
        box->setEscapeButton(buttons->at(question.escapeButton));
    return box;
}
} // namespace

void QtDialogs::showMessage(const QString &text, const QString &title)
{
    const Question question{QString(), title, text, {QStringLiteral("OK")}, 0, Question::Icon::None, 0};
    // A message needs no answer: while the event loop runs it is shown
    // without a nested loop, so nothing else waits for the user's OK.
    if (QThread::currentThread()->loopLevel() > 0) {
        QList<QAbstractButton *> buttons;
        QMessageBox *box = makeBox(question, &buttons);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
        return;
    }
    ask(question);
}

int QtDialogs::ask(const Question &question)
{
    QList<QAbstractButton *> buttons;
    std::unique_ptr<QMessageBox> box(makeBox(question, &buttons));
    box->exec();
    return buttons.indexOf(box->clickedButton());
}

QCoro::Task<int> QtDialogs::askAsync(Question question)
{
    QList<QAbstractButton *> buttons;
    QPointer<QMessageBox> box = makeBox(question, &buttons);
    box->setAttribute(Qt::WA_DeleteOnClose, false);
    auto done = std::make_shared<AsyncEvent>();
    QObject::connect(box, &QMessageBox::finished, box, [done] { done->set(); });
    box->open();
    co_await done->wait(std::chrono::milliseconds(-1));
    int answer = -1;
    if (box) {
        answer = buttons.indexOf(box->clickedButton());
        box->deleteLater();
    }
    co_return answer;
}

QCoro::Task<int> showModal(QDialog *dialog)
{
    auto done = std::make_shared<AsyncEvent>();
    auto result = std::make_shared<int>(-1);
    // Direct connections: a queued one would be lost with a dialog that
    // deletes itself as it closes.
    QObject::connect(dialog, &QDialog::finished, dialog, [done, result](int r) {
        *result = r;
        done->set();
    });
    QObject::connect(dialog, &QObject::destroyed, [done] { done->set(); });
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->open();
    co_await done->wait(std::chrono::milliseconds(-1));
    co_return *result;
}

QCoro::Task<int> QtDialogs::askFormAsync(Question question, std::function<QDialog *()> makeForm)
{
    QPointer<QDialog> form = makeForm();
    if (!form)
        co_return -1;
    const int result = co_await showModal(form.data());
    if (form)
        form->deleteLater();
    co_return result >= 1 && result <= question.buttons.size() ? result - 1 : -1;
}

namespace {
QFileDialog *makeSaveDialog(const FileQuestion &question, bool save = true)
{
    auto *dialog = new QFileDialog(nullptr, question.title, question.suggestion, question.filter);
    dialog->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    dialog->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    dialog->setDefaultSuffix(question.defaultSuffix);
    return dialog;
}

QString chosenFile(const QFileDialog &dialog)
{
    const QStringList files = dialog.selectedFiles();
    return dialog.result() == QDialog::Accepted && !files.isEmpty() ? files.first() : QString();
}
} // namespace

QString QtDialogs::askSaveFileName(const FileQuestion &question)
{
    std::unique_ptr<QFileDialog> dialog(makeSaveDialog(question));
    dialog->exec();
    return chosenFile(*dialog);
}

QCoro::Task<QString> QtDialogs::askSaveFileNameAsync(FileQuestion question)
{
    co_return co_await askFileAsync(question, true);
}

QCoro::Task<QString> QtDialogs::askOpenFileNameAsync(FileQuestion question)
{
    co_return co_await askFileAsync(question, false);
}

QCoro::Task<QString> QtDialogs::askFileAsync(const FileQuestion &question, bool save)
{
    QPointer<QFileDialog> dialog = makeSaveDialog(question, save);
    auto done = std::make_shared<AsyncEvent>();
    QObject::connect(dialog, &QFileDialog::finished, dialog, [done] { done->set(); });
    dialog->open();
    co_await done->wait(std::chrono::milliseconds(-1));
    QString path;
    if (dialog) {
        path = chosenFile(*dialog);
        dialog->deleteLater();
    }
    co_return path;
}

bool windowsCanBeShown()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

} // namespace kv
