#pragma once
// Every message box and modal question of the programs goes through one
// provider, so tests can answer from a script and never block.

#include <QList>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QDialog;

namespace kv {

struct Question
{
    // Stable name of the question, for scripts (e.g. "ChallengeConfirm").
    QString id;
    QString title;
    QString text;
    // Button texts in order; the answer is an index into this list.
    QStringList buttons;
    int defaultButton = 0;
    enum class Icon { None, Information, Warning, Question, Error } icon = Icon::None;
    // The answer that Escape gives; -1: Escape does nothing.
    int escapeButton = -1;
};

// A file to save to, chosen by the user.
struct FileQuestion
{
    // Stable name of the question, for scripts (e.g. "SaveDiagnostics").
    QString id;
    QString title;
    // The name or folder offered first; may be empty.
    QString suggestion;
    // Filter of the dialog, e.g. "Text files (*.txt)".
    QString filter;
    // Added to a name typed without one, e.g. "txt".
    QString defaultSuffix;
};

class DialogProvider
{
public:
    virtual ~DialogProvider() = default;
    // A plain message with an OK button.
    virtual void showMessage(const QString &text, const QString &title = {}) = 0;
    // Index of the chosen button; -1 when the box was closed without one.
    virtual int ask(const Question &question) = 0;
    // The same question without blocking the event loop in a nested one.
    virtual QCoro::Task<int> askAsync(Question question);
    // The full path of the file to save to; empty when the user cancelled.
    virtual QString askSaveFileName(const FileQuestion &question);
    virtual QCoro::Task<QString> askSaveFileNameAsync(FileQuestion question);
    // An existing file to open; empty when the user cancelled.
    virtual QString askOpenFileName(const FileQuestion &question);
    virtual QCoro::Task<QString> askOpenFileNameAsync(FileQuestion question);
    // One of the programs' own dialog forms, asked as the question: on
    // screen the form is made and shown (showModal) and its result n, the
    // number of the question's button counted from 1, gives the answer
    // n - 1; any other result gives -1. Scripts and runs without a display
    // answer the question as they answer ask(), and no form is made.
    virtual QCoro::Task<int> askFormAsync(Question question, std::function<QDialog *()> makeForm);
};

DialogProvider &dialogs();
// Takes ownership; the previous provider is deleted.
void setDialogs(std::unique_ptr<DialogProvider> provider);
// What dialogs() makes when no provider was set: a program with windows
// makes its on-screen boxes here (setupApplication); without one, every
// message and question is headless.
void setDefaultDialogs(std::function<std::unique_ptr<DialogProvider>()> make);

// For a program without a display to show boxes on (the offscreen or minimal
// platform): nobody could answer, so nothing waits. Every message and
// question goes to standard error and ErrorLog.txt, a question takes its
// default button and a file question is cancelled.
class HeadlessDialogs : public DialogProvider
{
public:
    void showMessage(const QString &text, const QString &title = {}) override;
    int ask(const Question &question) override;
    QString askSaveFileName(const FileQuestion &question) override;
};

// Answers from a script: each question takes the next scripted answer for its
// id (or for any id, "*"), else its default button. Every text shown is kept.
class ScriptedDialogs : public DialogProvider
{
public:
    struct Shown
    {
        QString id;
        QString title;
        QString text;
        int answer;
        Question::Icon icon = Question::Icon::None;
    };

    void addAnswer(const QString &id, int answer) { m_answers.append({id, answer}); }
    // The path that the next file question with this id (or "*") gets;
    // without one the question is cancelled.
    void addFileAnswer(const QString &id, const QString &path) { m_fileAnswers.append({id, path}); }
    const QList<Shown> &shown() const { return m_shown; }
    QStringList shownTexts() const;
    void clear() { m_shown.clear(); m_answers.clear(); }

    void showMessage(const QString &text, const QString &title = {}) override;
    int ask(const Question &question) override;
    // Kept in shown() with the suggestion as its text and answer 0 for a
    // path, -1 for a cancel.
    QString askSaveFileName(const FileQuestion &question) override;
    // The same for a file to open.
    QString askOpenFileName(const FileQuestion &question) override;

    // Called after each message or question (a process-level script logs here).
    std::function<void(const Shown &)> onShown;

private:
    void record(Shown shown);

    QList<std::pair<QString, int>> m_answers;
    QList<std::pair<QString, QString>> m_fileAnswers;
    QList<Shown> m_shown;
};

// When KESTRELVANE_TEST_DIALOGS names a file, the programs answer from it
// instead of showing boxes: each line "id=index" (or "*=index") is one
// answer, and every message and question is appended to the file's name plus
// ".log" as "id|text" on one line. Returns whether a script was installed.
bool installDialogsFromEnvironment();

} // namespace kv
