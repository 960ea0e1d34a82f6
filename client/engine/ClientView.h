#pragma once
// What the client's engine asks of the window over it (the main form):
// showing, asking and opening windows. The engine goes on without one: then
// nothing is shown and the questions take their scripted or default answers.

#include "MessageList.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class QObject;
class TAccount;
class TBatchProgress;
class TPopData;
class TTrayState;

class TClientView
{
public:
    virtual ~TClientView() = default;

    // The tray icon's state; none while there is no icon.
    virtual TTrayState *TrayState() = 0;
    // A line for the diagnostic log, redacted already.
    virtual void ShowLogLine(const QString &line) = 0;
    // The sound that goes with a line in ErrorLog.txt.
    virtual void Beep() = 0;
    // An account has been read from WFAccounts.ini: unsaved edits of the
    // accounts on the Advanced page are void.
    virtual void AccountLoaded() = 0;
    // The accounts have been started again.
    virtual void AccountsReloaded() = 0;
    virtual void DisablePreviewItem() = 0;
    // The settings changed below the pages (the end of a session turned the
    // responses off): the pages show them again.
    virtual void ShowSettings() = 0;
    // The preview window over a session's held mail (TSessionHost).
    virtual bool OpenPreview(TAccount *account, TPopData *session, const TDynamicMessageArray &messages,
                             int challengeMode) = 0;
    // The shutdown: an open preview window goes without its decisions.
    virtual void DiscardPreview() = 0;
    // The window of a batch of ten or more entries.
    virtual std::unique_ptr<TBatchProgress> OpenBatchProgress(int count) = 0;
    // The SMTP filter's two questions; a form on screen closes when owner is
    // destroyed.
    virtual QCoro::Task<bool> AskBypassStamp(QObject *owner) = 0;
    virtual QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner) = 0;
};
