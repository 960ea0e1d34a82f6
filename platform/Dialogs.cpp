/*
 * Holds one process-wide DialogProvider, which dialogs() makes on first use from the default
 * factory when one was set, or else as HeadlessDialogs, and which setDialogs replaces. The base
 * class's async and file methods fall back to the blocking ones or to a cancel. HeadlessDialogs
 * reports each message to standard error and the error log and answers at once. ScriptedDialogs
 * takes answers from queues and keeps every text shown, and installDialogsFromEnvironment builds
 * one from a script file in test builds.
 */
#include "Dialogs.h"

#include "ApplicationTitle.h"
#include "ErrorLog.h"
#include "ProgramFolder.h"

#include <QFile>

#include <cstdio>

namespace kv {

namespace {
std::unique_ptr<DialogProvider> &provider()
{
    static std::unique_ptr<DialogProvider> instance;
    return instance;
}

std::function<std::unique_ptr<DialogProvider>()> &defaultProvider()
{
    static std::function<std::unique_ptr<DialogProvider>()> make;
    return make;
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
    // The default factory is read only when the provider is empty, so a factory set later takes
    // effect only after setDialogs(nullptr) empties it.
    if (!provider())
        provider() = defaultProvider() ? defaultProvider()() : std::make_unique<HeadlessDialogs>();
    return *provider();
}

void setDefaultDialogs(std::function<std::unique_ptr<DialogProvider>()> make)
{
    defaultProvider() = std::move(make);
}

void setDialogs(std::unique_ptr<DialogProvider> p)
{
    provider() = std::move(p);
}

namespace {
// One line on standard error and one in ErrorLog.txt.
void reportUnshown(const QString &title, const QString &text, const QString &outcome)
{
    QString line = (title.isEmpty() ? applicationTitle() : title) + QLatin1String(": ") + text;
    // CR LF is replaced first so that it becomes one blank, not two; then a stray CR or LF each
    // becomes a blank, keeping the report on one line.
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
    // An out-of-range default gives no answer: with buttons {"Yes", "No"}, defaultButton 1 answers
    // "No", but 2 or -1 gives -1.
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
    // Scanned in the order the answers were added; the one taken is removed, so each scripted
    // answer serves one question.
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
    // With no scripted answer left for the id, the question's defaultButton is the answer.
    const int answer = takeAnswer(m_answers, question.id, question.defaultButton);
    record({question.id, question.title, question.text, answer, question.icon});
    return answer;
}

QString ScriptedDialogs::askOpenFileName(const FileQuestion &question)
{
    // Open and save questions draw on the same file answers and are recorded alike.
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
            // Splitting at the last '=' lets an id itself hold '='. eq > 0 drops lines with no id,
            // such as blank ones, and a non-number after the '=' gives 0. For example,
            // "ChallengeConfirm=1" answers that question with its second button.
            const int eq = line.lastIndexOf('=');
            if (eq > 0)
                scripted->addAnswer(QString::fromUtf8(line.left(eq)), line.mid(eq + 1).toInt());
        }
    }
    // The log is opened in append mode for each entry and closed again, so it is never held open
    // between questions.
    const QString logPath = path + QLatin1String(".log");
    scripted->onShown = [logPath](const ScriptedDialogs::Shown &shown) {
        QFile log(logPath);
        if (log.open(QIODevice::Append)) {
            QString text = shown.text;
            // Line breaks are written as the two characters \r and \n, so each entry stays on one
            // line of the log.
            text.replace(QLatin1Char('\r'), QLatin1String("\\r")).replace(QLatin1Char('\n'), QLatin1String("\\n"));
            log.write((shown.id + QLatin1Char('|') + text + QLatin1Char('\n')).toUtf8());
        }
    };
    setDialogs(std::move(scripted));
    return true;
}

} // namespace kv
