// The session opens the preview window over its scan at the preview QUIT;
// the window, when it closes, saves the user's decisions and ends the session
// that opened it.
#include "Account.h"
#include "PopData.h"
#include "SavedClassification.h"
#include "SessionHost.h"

QCoro::Task<> TPopData::ShowPreview()
{
    TSessionHost *host = Host();
    if (host && m_account && m_messageList) {
        if (host->OpenPreview(m_account, this, m_messageList->MessageArray, Settings().ResponseMsgsItem))
            LogLine(QStringLiteral("PREVIEW"));
    }
    UpdateTrayIcon();
    co_return;
}

void TPopData::SaveAndEndSession()
{
    // The preview window has left its decisions in the held records.
    if (m_account)
        SaveClassification(GetAccountName(), m_account->HeldMessages);
    EndSession();
}
