#pragma once
// The mail program's view of the mailbox. After the scan every message has a
// class and, when accepted, a ClientNumber; the mail program is shown only
// the messages of its view, numbered 1, 2, 3 in server order, without the
// mailbox being touched:
//   view 1 (message handling 0, 1): the accepted messages, by ClientNumber;
//   view 2 (message handling 2): the others, by position among them;
//   view 0 (3, 4, any other value): every message, by the server's number.
// Commands have their message numbers mapped from the view to the server;
// answers have STAT totals, listing numbers and retrieved subjects rewritten.
//
// Numbering: "client number" is the mail program's, "server number" the
// POP server's (slot + 1 in the message list).
//
// Every session owns its own TPopRewriter: the filter tables are bound to
// that object, so two sessions never share state.

#include "MessageList.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QSet>

#include <array>
#include <functional>

// Index of a command word in the session's command table.
enum TRewriteCommand : int {
    rcStat = 0,
    rcList = 1,
    rcUidl = 2,
    rcRetr = 3,
    rcDele = 4,
    rcNoop = 5, // also: the answers pass unchanged
    rcRset = 6,
    rcTop = 7,
    rcQuit = 8,
};
inline constexpr int RewriteTransactionState = 2;

// A mail program's command line as the client reads it: the command word
// (letter case does not count, POP3 words are case-insensitive) and its
// arguments, with any run of blanks and tabs as one separator. Word is upper
// case; the line end is not part of the last argument.
struct rCommandLine
{
    QByteArray Word;
    QByteArrayList Args;
};
rCommandLine SplitCommandLine(const QByteArray &line);

// Number mapping over the scanned message list. 0: no such message.
qint32 FindServerNumber(const TMessageList &list, qint64 n, bool accepted);
qint32 MapClientToServer(const TMessageList &list, int viewMode, qint64 n);
qint32 MapServerToClient(const TMessageList &list, int viewMode, qint64 n);
// Messages not accepted among server numbers 1 to n.
qint32 CountHiddenUpTo(const TMessageList &list, qint64 n);
// The text after the first "(" up to the next ")"; empty without "(".
QByteArray ParenContent(const QByteArray &text);

// The header that marks a retrieved message when the marker setting is on.
inline constexpr char MarkerHeader[] = "x-KVNMarker:";
// What an x-KVNMarker header that came with the mail is renamed to: only the
// client's own marker may carry that name.
inline constexpr char UntrustedMarkerHeader[] = "X-KVN-Untrusted-Marker:";

// The settings that shape the view; the session takes them at each scan, so
// that the numbers it gave the mail program keep naming the same messages.
struct rViewSettings
{
    int ViewMode = 1;
    int MsgHandlingItem = 1;
    // Mark with a header line instead of the subject.
    bool AddHeader = false;
};

// A mail program command after the rewriting: either Text goes to the
// server, or the client answers with Answer itself, nothing is sent and no
// server answer is to be awaited for it.
struct rCommandRewrite
{
    QByteArray Text;
    QByteArray Answer;
    bool Forwarded() const { return Answer.isEmpty(); }
};

class TPopRewriter
{
public:
    // Response filter: the block without its final line break.
    using TResponseFilter = void (TPopRewriter::*)(const QByteArray &text, bool &forward, QByteArray &newText);
    // Command filter: one command line without CR LF.
    using TCommandFilter = rCommandRewrite (TPopRewriter::*)(const QByteArray &text);

    explicit TPopRewriter(const TMessageList *list = nullptr, rViewSettings settings = {});

    // The session's state that the filters read and write. The session sets
    // PopState and CmdIndex for each command before it is rewritten;
    // MarkMessage sets CmdIndex to rcNoop once a message's headers ended.
    const TMessageList *MessageList = nullptr;
    rViewSettings Settings;
    int PopState = 0;
    int CmdIndex = rcNoop;
    // Server number named by the last renumbered command.
    int CurrentMessage = 0;
    // The headers of a retrieved message have ended.
    bool PassRest = false;
    // An RSET was answered: the next command starts a new scan.
    bool ReverifyRequested = false;
    bool Closed = false;
    // Called after a STAT answer was rewritten.
    std::function<void()> UpdateTrayIcon;

    // Binds both tables to this object.
    void BindFilters();

    // One command line of the mail program, as the session forwards it.
    rCommandRewrite RewriteCommand(const QByteArray &text);
    // A block of complete answer lines from the server.
    void ClientResponse(const QByteArray &text, bool &forward, QByteArray &newText);

    rCommandRewrite FilterCommand(int index, const QByteArray &text);
    void FilterResponse(int index, const QByteArray &text, QByteArray &newText, bool &forward);

    void RewriteStat(const QByteArray &text, bool &forward, QByteArray &newText);
    void RenumberListing(const QByteArray &text, bool &forward, QByteArray &newText);
    void MarkMessage(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassResponse(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassDeleResponse(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassAndRequestReverify(const QByteArray &text, bool &forward, QByteArray &newText);

    rCommandRewrite RenumberArgument(const QByteArray &text);
    rCommandRewrite PassCommand(const QByteArray &text);

private:
    bool renumberListingLine(QByteArrayView line, QByteArray &out) const;
    // MapServerToClient for the message of server number n, counting the
    // held-mail view's numbers on from the listing's last line.
    qint32 viewNumber(qint64 n) const;
    QByteArray listingStatus(const QByteArray &line) const;
    QByteArray viewStatus(const QByteArray &rest) const;
    // The view's totals without the messages the mail program deleted.
    void viewTotals(bool accepted, qint64 &count, qint64 &size) const;
    QByteArray markSubject(const QByteArray &line, const rMessage &message) const;
    const rMessage *currentRecord() const;

    std::array<TResponseFilter, 9> m_responseFilters {};
    std::array<TCommandFilter, 9> m_commandFilters {};
    // The next answer line is the status line of the command's answer.
    bool m_statusPending = false;
    // The held-mail view numbers a message by the hidden messages up to it.
    // A listing asks in server order, so the count goes on from its last
    // line: m_hiddenSlots slots counted, m_hiddenCount of them hidden. Each
    // answer's status line starts the count again.
    mutable qsizetype m_hiddenSlots = 0;
    mutable qint32 m_hiddenCount = 0;
    // The listing command named one message: its status line carries the
    // message's number.
    bool m_singleListing = false;
    // The mail program's number in the last renumbered command.
    qint64 m_requestedNumber = 0;
    // The retrieved message carries a stamp but is not accepted, and the
    // label of its stamp; kept over the blocks of one answer.
    bool m_isQ = false;
    QByteArray m_label;
    // The retrieved message's first Subject line has its mark.
    bool m_subjectMarked = false;
    // The line break run that FilterResponse took off the block.
    QByteArray m_blockRun;
    // Server numbers of the messages the mail program has deleted since the
    // last RSET: as on the server, STAT no longer counts them.
    QSet<qint32> m_deleted;
};
