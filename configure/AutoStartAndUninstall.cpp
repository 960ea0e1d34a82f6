// The main window's auto-start box and the "UNINSTALL" run.
#include "MainWindow.h"

#include "AutoStart.h"
#include "FileNames.h"
#include "ProgramFolder.h"
#include "QtDialogs.h"
#include "Questionnaire.h"
#include "RunningPrograms.h"
#include "UninstallSteps.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QListWidget>
#include <QPointer>

namespace {

// How long the uninstall waits for the client to end once asked to quit
// (shortened in test builds when the tests ask).
std::chrono::milliseconds clientQuitLimit()
{
    std::chrono::milliseconds limit{30000};
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1)
        limit /= divisor;
#endif
    return limit;
}

QCoro::Task<> tell(const QString &id, const QString &text, kv::Question::Icon icon = kv::Question::Icon::Warning)
{
    kv::Question question;
    question.id = id;
    question.text = text;
    question.buttons = {QStringLiteral("OK")};
    question.icon = icon;
    co_await kv::dialogs().askAsync(question);
}

struct KnownAccount
{
    rAccountVars record;
    int row = -1;
};

// After the scan: stops the client and disconnects every account. False
// when it stopped before changing anything (a mail program or the client
// still runs); otherwise leftInPlace names what is still in place, and
// accountsLeft tells whether an account among them still uses the proxy.
QCoro::Task<bool> UninstallAllAccounts(TWrenfoldConfigure &window, QStringList &leftInPlace, bool &accountsLeft)
{
    QPointer<TWrenfoldConfigure> self(&window);
    window.hide();
    const bool closed = co_await CloseRunningMailPrograms(window.Installers, window.ViewRawMode, &window);
    if (!self)
        co_return false;
    if (!closed) {
        co_await tell(QStringLiteral("UninstallFailed"), QStringLiteral("Uninstall Failed.\r\neMail Programs must be shut down first."));
        co_return false;
    }
    if (!co_await StopClient(clientQuitLimit())) {
        co_await tell(QStringLiteral("UninstallFailed"),
                      QStringLiteral("Uninstall Failed.\r\nThe Kestrelvane Client does not end. Quit it from its tray "
                                     "menu, then run the uninstall again."));
        co_return false;
    }
    if (!self)
        co_return false;

    window.cbAutoStart->setChecked(false);
    try {
        window.SaveAutoStart();
    } catch (const std::exception &error) {
        leftInPlace.append(QString::fromUtf8(error.what()));
    }

    // Each listed account as it was, to check afterwards that its program
    // no longer points at the proxy, also where the scan dropped it.
    QList<KnownAccount> known;
    TWFAccounts &store = *window.AccountStore;
    {
        const QSignalBlocker quiet(window.CheckListBox1);
        for (int i = 0; i < window.CheckListBox1->count(); ++i) {
            QListWidgetItem *item = window.CheckListBox1->item(i);
            if (store.ReadAccount(item->text()))
                known.append({store.AccountVars, item->data(Qt::UserRole).toInt()});
            item->setCheckState(Qt::Unchecked);
        }
    }
    window.Uninstalling = true;
    co_await window.ApplyChanges();
    if (!self)
        co_return false;

    // Every record the apply kept, and every program that still talks to
    // the proxy (LOCALHOST, whatever its ports), record or not.
    QStringList accounts = store.readSections();
    for (const KnownAccount &account : std::as_const(known)) {
        const bool automatic = account.record.AccountType == QLatin1String("Auto");
        if (automatic && !accounts.contains(account.record.AccountName)
            && window.StillUsesProxy(account.row, account.record))
            accounts.append(account.record.AccountName);
    }
    for (const QString &account : std::as_const(accounts))
        leftInPlace.append(QStringLiteral("The eMail Account: %1 still uses Kestrelvane.").arg(account));
    accountsLeft = !accounts.isEmpty();
    co_return true;
}

} // namespace

TAutoStartCommand TWrenfoldConfigure::ReadAutoStartEntry()
{
    return ReadAutoStartCommand();
}

void TWrenfoldConfigure::SaveAutoStart()
{
    const TAutoStartCommand command = AutoStartClientCommand();
    switch (AutoStartChange(AutoStartTag == 1, cbAutoStart->isChecked(), AutoStartCommand, command)) {
    case TAutoStartChange::None:
        return;
    case TAutoStartChange::Write:
        WriteAutoStartEntry(command);
        AutoStartCommand = command;
        return;
    case TAutoStartChange::Delete:
        DeleteAutoStartEntry();
        AutoStartCommand = {};
        return;
    }
}

QCoro::Task<> TWrenfoldConfigure::RunUninstall()
{
    QPointer<TWrenfoldConfigure> self(this);
    ExitCode = 0;
    QPointer<TExitQuestions> questions = new TExitQuestions;
    const int Kind = co_await TExitQuestions::AskUninstallKind();
    // The answers go out in the browser; whether they could be sent does
    // not change the uninstall.
    if (Kind == 2 && questions)
        co_await kv::showModal(questions.data());
    delete questions.data();
    if (!self)
        co_return;
    if (Kind == 0) {
        Finish();
        co_return;
    }

    // The accounts whose files the client may have written.
    const QStringList accountNames = AccountStore->readSections();
    Guarded([this] { ScanAccounts(); });
    co_await ShowReports();
    if (!self)
        co_return;
    QStringList leftInPlace;
    bool accountsLeft = false;
    const bool done = co_await UninstallAllAccounts(*this, leftInPlace, accountsLeft);
    if (!self)
        co_return;
    if (!done) {
        Finish();
        co_return;
    }
    if (Kind == 2 && !accountsLeft) {
        AccountStore.reset();
        QStringList failed = DeleteDataFiles(AppDir, DataFileNames(AppDir, accountNames));
        // The updater keeps its list of the release, and leaves a new
        // updater, beside the programs.
        const QString programs = kv::programsFolder();
        if (QFileInfo(programs) != QFileInfo(AppDir))
            failed += DeleteDataFiles(programs, {QString(kv::files::Information),
                                                 QString(kv::files::UpdaterProgram) + QLatin1String(".eee")});
        for (const QString &name : failed)
            leftInPlace.append(QStringLiteral("The file %1 could not be deleted.").arg(name));
    }
    if (!leftInPlace.isEmpty()) {
        QString text = QStringLiteral("Uninstall Failed.\r\nLeft in place:\r\n") + leftInPlace.join(QStringLiteral("\r\n"));
        if (Kind == 2 && accountsLeft)
            text += QStringLiteral("\r\nNo data file was deleted, so that these accounts keep their original settings.");
        co_await tell(QStringLiteral("UninstallFailed"), text);
    } else {
        // Every window is gone by now: the user is told before the end.
        co_await tell(QStringLiteral("UninstallDone"), UninstallDoneText(Kind == 2), kv::Question::Icon::Information);
    }
    if (!self)
        co_return;
    ExitCode = leftInPlace.isEmpty() ? 1 : 0;
    Finish();
}
