// The session's side of the command and answer rewriting: each session owns
// one TPopRewriter, lends it the session's state before each command and
// answer block, and takes back what the filter changed (the command index
// after a retrieved message's headers, the message named, the RSET request).
#include "SessionHost.h"
#include "PopData.h"

void TPopData::BindFilters()
{
    ResetSession();
    Rewriter = std::make_unique<TPopRewriter>(MessageList.get(), ViewSettings());
    Rewriter->UpdateTrayIcon = [this] { UpdateTrayIcon(); };
}

rViewSettings TPopData::ViewSettings() const
{
    rViewSettings settings;
    if (Host()) {
        const rSessionSettings session = Settings();
        settings.ViewMode = session.ViewMode;
        settings.MsgHandlingItem = session.MsgHandlingItem;
        settings.AddHeader = session.AddHeader;
    }
    return settings;
}

void TPopData::LendRewriterState()
{
    Rewriter->MessageList = MessageList.get();
    Rewriter->PopState = PopState;
    Rewriter->CmdIndex = CmdIndex;
    Rewriter->CurrentMessage = CurrentMessage;
    Rewriter->PassRest = PassRest;
    Rewriter->ReverifyRequested = ReverifyRequested;
    Rewriter->Closed = Closed;
}

void TPopData::TakeRewriterState()
{
    CmdIndex = Rewriter->CmdIndex;
    CurrentMessage = Rewriter->CurrentMessage;
    PassRest = Rewriter->PassRest;
    ReverifyRequested = Rewriter->ReverifyRequested;
}

rCommandRewrite TPopData::RewriteCommand(const QByteArray &text)
{
    LendRewriterState();
    rCommandRewrite result = Rewriter->RewriteCommand(text);
    TakeRewriterState();
    return result;
}

void TPopData::ClientResponse(const QByteArray &text, bool &forward, QByteArray &newText)
{
    LendRewriterState();
    Rewriter->ClientResponse(text, forward, newText);
    TakeRewriterState();
}
