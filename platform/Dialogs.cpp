#include "Dialogs.h"

#include "Application.h"
#include "Await.h"
#include "ErrorLog.h"
#include "ProgramFolder.h"

#include <QApplication>
#include <QFile>
#include <QDialog>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>

#include <cstdio>

namespace kv {

namespace {
std::unique_ptr<DialogProvider> &provider()
{
    static std::unique_ptr<DialogProvider> instance;
    return instance;
}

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
    return box;
}
} // namespace

QCoro::Task<int> DialogProvider::askAsync(Question question)
{
    co_return ask(question);
}

QString DialogProvider::askSaveFileName(const FileQuestion &)
{
    return {};
}

QCoro::Task<QString> DialogProvider::askSaveFileNameAsync(FileQuestion question)
{
    co_return askSaveFileName(question);
}

QString DialogProvider::askOpenFileName(const FileQuestion &)
{
    return {};
}

QCoro::Task<QString> DialogProvider::askOpenFileNameAsync(FileQuestion question)
{
    co_return askOpenFileName(question);
}

QCoro::Task<int> DialogProvider::askFormAsync(Question question, std::function<QDialog *()>)
{
    QCoro::Task<int> asked = askAsync(std::move(question));
    co_return co_await std::move(asked);
}

DialogProvider &dialogs()
{
    if (!provider()) {
        if (windowsCanBeShown())
            provider() = std::make_unique<QtDialogs>();
        else
            provider() = std::make_unique<HeadlessDialogs>();
    }
    return *provider();
}

void setDialogs(std::unique_ptr<DialogProvider> p)
{
    provider() = std::move(p);
}

void QtDialogs::showMessage(const QString &text, const QString &title)
{
    const Question question{QString(), title, text, {QStringLiteral("OK")}, 0, Question::Icon::None};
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

namespace {
// One line on standard error and one in ErrorLog.txt.
void reportUnshown(const QString &title, const QString &text, const QString &outcome)
{
    QString line = (title.isEmpty() ? applicationTitle() : title) + QLatin1String(": ") + text;
    line.replace(QLatin1String("\r\n"), QLatin1String(" "))
        .replace(QLatin1Char('\r'), QLatin1Char(' '))
        .replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (!outcome.isEmpty())
        line += QLatin1String(" (") + outcome + QLatin1Char(')');
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
    std::fflush(stderr);
    appendErrorLog(programFolder(), QLatin1String("No display: ") + line);
}
} // namespace

void HeadlessDialogs::showMessage(const QString &text, const QString &title)
{
    reportUnshown(title, text, {});
}

int HeadlessDialogs::ask(const Question &question)
{
    const int answer = question.defaultButton >= 0 && question.defaultButton < question.buttons.size()
                           ? question.defaultButton
                           : -1;
    reportUnshown(question.title, question.text,
                  answer >= 0 ? QStringLiteral("answered \"%1\"").arg(question.buttons.at(answer))
                              : QStringLiteral("closed without an answer"));
    return answer;
}

QString HeadlessDialogs::askSaveFileName(const FileQuestion &question)
{
    reportUnshown(question.title, question.suggestion, QStringLiteral("no file chosen"));
    return {};
}

QStringList ScriptedDialogs::shownTexts() const
{
    QStringList texts;
    for (const Shown &s : m_shown)
        texts.append(s.text);
    return texts;
}

void ScriptedDialogs::showMessage(const QString &text, const QString &title)
{
    record({QString(), title, text, 0});
}

namespace {
// The first scripted answer for the id, or for any id ("*").
template<typename T>
T takeAnswer(QList<std::pair<QString, T>> &answers, const QString &id, T fallback)
{
    for (int i = 0; i < answers.size(); ++i) {
        if (answers.at(i).first == id || answers.at(i).first == QLatin1String("*"))
            return answers.takeAt(i).second;
    }
    return fallback;
}
} // namespace

void ScriptedDialogs::record(Shown shown)
{
    m_shown.append(std::move(shown));
    if (onShown)
        onShown(m_shown.last());
}

int ScriptedDialogs::ask(const Question &question)
{
    const int answer = takeAnswer(m_answers, question.id, question.defaultButton);
    record({question.id, question.title, question.text, answer});
    return answer;
}

QString ScriptedDialogs::askOpenFileName(const FileQuestion &question)
{
    return askSaveFileName(question);
}

QString ScriptedDialogs::askSaveFileName(const FileQuestion &question)
{
    const QString path = takeAnswer(m_fileAnswers, question.id, QString());
    record({question.id, question.title, question.suggestion, path.isEmpty() ? -1 : 0});
    return path;
}

bool installDialogsFromEnvironment()
{
#ifndef KV_TEST_HOOKS
    // Only the test suite's build lets the environment answer for the user.
    return false;
#endif
    const QString path = qEnvironmentVariable("KESTRELVANE_TEST_DIALOGS");
    if (path.isEmpty())
        return false;
    auto scripted = std::make_unique<ScriptedDialogs>();
    QFile script(path);
    if (script.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : script.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            const int eq = line.lastIndexOf('=');
            if (eq > 0)
                scripted->addAnswer(QString::fromUtf8(line.left(eq)), line.mid(eq + 1).toInt());
        }
    }
    const QString logPath = path + QLatin1String(".log");
    scripted->onShown = [logPath](const ScriptedDialogs::Shown &shown) {
        QFile log(logPath);
        if (log.open(QIODevice::Append)) {
            QString text = shown.text;
            text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
            log.write((shown.id + QLatin1Char('|') + text + QLatin1Char('\n')).toUtf8());
        }
    };
    setDialogs(std::move(scripted));
    return true;
}

} // namespace kv
