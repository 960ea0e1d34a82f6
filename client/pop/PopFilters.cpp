// The session's side of the command and answer rewriting: each session owns
// one TPopRewriter, which reads the session's state through the session's
// TSessionView and keeps what it changes itself.
#include "SessionHost.h"
#include "PopData.h"

void TPopData::BindFilters()
{
    ResetSession();
    // The server's greeting is the first answer owed.
    m_rewriter = std::make_unique<TPopRewriter>(*this, ViewSettings(), true);
    m_rewriter->UpdateTrayIcon = [this] { UpdateTrayIcon(); };
}

rViewSettings TPopData::ViewSettings() const
{
    rViewSettings settings;
    if (Host()) {
        const rSessionSettings session = Settings();
        settings.ViewMode = session.View();
        settings.MsgHandlingItem = session.Handling();
        settings.AddHeader = session.AddHeader;
    }
    return settings;
}
