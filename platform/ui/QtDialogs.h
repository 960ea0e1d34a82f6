#pragma once
// The message boxes and file choosers on screen, and the programs' own
// dialog forms shown modal without a nested event loop.

#include "Dialogs.h"

class QDialog;

namespace kv {

// Message boxes on screen.
class QtDialogs : public DialogProvider
{
public:
    void showMessage(const QString &text, const QString &title = {}) override;
    int ask(const Question &question) override;
    QCoro::Task<int> askAsync(Question question) override;
    QString askSaveFileName(const FileQuestion &question) override;
    QCoro::Task<QString> askSaveFileNameAsync(FileQuestion question) override;
    QCoro::Task<int> askFormAsync(Question question, std::function<QDialog *()> makeForm) override;
    QCoro::Task<QString> askOpenFileNameAsync(FileQuestion question) override;

private:
    // The question lives in the caller's frame while this awaits.
    static QCoro::Task<QString> askFileAsync(const FileQuestion &question, bool save);
};

// Whether the program's windows can be seen: false on the offscreen and
// minimal platforms and in a program without a GUI application object.
bool windowsCanBeShown();

// Shows one of the programs' own dialogs application-modal and waits, the
// event loop running, until it is finished; its result, or -1 when it was
// destroyed first. A dialog that deletes itself on close is safe here.
QCoro::Task<int> showModal(QDialog *dialog);

} // namespace kv
