// Command and answer rewriting, as far as the session core needs it: lines
// pass with their numbers unchanged. What the session relies on already is
// here: a command keeps one CR LF, a STAT answered while a preview is pending
// shows an empty mailbox, and an answered RSET asks for a new scan.
#include "JXUtil.h"
#include "PopData.h"

void TPopData::BindFilters()
{
    ResetSession();
}

QByteArray TPopData::RewriteCommand(const QByteArray &text)
{
    if (PopState != psTransaction)
        return text;
    return TrimTrailingCRLF(text) + "\r\n";
}

void TPopData::ClientResponse(const QByteArray &text, bool &, QByteArray &newText)
{
    newText = text;
    if (PopState != psTransaction || CmdIndex == ciPassAnswers || Closed)
        return;
    // The block leaves with exactly the line break it came with.
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == '\n' || text.at(end - 1) == '\r'))
        --end;
    QByteArray body = text.left(end);
    if (CmdIndex == 0 && GetPhase() != 0)
        body = "+OK 0 0";
    else if (CmdIndex == ciRset)
        ReverifyRequested = true;
    newText = body + text.mid(end);
}
