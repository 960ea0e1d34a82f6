#pragma once
// The mail program's view of the mailbox. After the scan every message has a
// class and, when accepted, a ClientNumber; the mail program is shown only
// the messages of its view, numbered 1, 2, 3 in server order, without the
// mailbox being touched:
//   vmAccepted (mhDeleteBad, mhHoldBad): the accepted messages, by ClientNumber;
//   vmHeld (mhShowBad): the others, by position among them;
//   vmAll (mhShowAll, mhBypass, any other value): every message, by the
//   server's number.
// Commands have their message numbers mapped from the view to the server;
// answers have STAT totals, listing numbers and retrieved subjects rewritten.
//
// Numbering: "client number" is the mail program's, "server number" the
// POP server's (slot + 1 in the message list).
//
// Every session owns its own TPopRewriter: the filter tables are bound to
// that object, so two sessions never share state.

#include "MessageList.h"
#include "PopCommand.h"
#include "SessionModes.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QSet>

#include <functional>

// Number mapping over the scanned message list. 0: no such message.
qint32 FindServerNumber(const TMessageList &list, qint64 n, bool accepted);
qint32 MapClientToServer(const TMessageList &list, TViewMode viewMode, qint64 n);
qint32 MapServerToClient(const TMessageList &list, TViewMode viewMode, qint64 n);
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
    TViewMode ViewMode = vmAccepted;
    TMsgHandling MsgHandlingItem = mhHoldBad;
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
    // How the server's answer to Text is rewritten.
    rAnswerRow Row;
    bool Forwarded() const { return Answer.isEmpty(); }
};

// The most lines a listing may have beyond one per message of the scan.
inline constexpr qsizetype ListingMargin = 100;

// What the rewriting reads of its session. The session alone changes it;
// the rewriter only looks.
class TSessionView
{
public:
    virtual ~TSessionView() = default;
    virtual TPopState State() const = 0;
    // None before the first scan.
    virtual const TMessageList *Messages() const = 0;
    // Further mail program text is dropped; answers pass unchanged.
    virtual bool IsClosed() const = 0;
};

class TPopRewriter
{
public:
    // greeting: the first answer to come is the server's greeting.
    explicit TPopRewriter(const TSessionView &session, rViewSettings settings = {}, bool greeting = false);

    // The view as the session took it at its last scan.
    rViewSettings Settings;
    // Server number named by the last renumbered command.
    int CurrentMessage = 0;
    // Called after a STAT answer was rewritten.
    std::function<void()> UpdateTrayIcon;

    // An RSET was answered: the next mailbox command starts a new scan.
    bool ReverifyRequested() const { return m_reverifyRequested; }
    // The scan has begun: the request is met.
    void ClearReverifyRequest() { m_reverifyRequested = false; }

    // The answers owed by the server, each with its row, in order.
    TAnswerTracker Answers;

    // One command line of the mail program, as the session forwards it: a
    // command that goes to the server is owed an answer (tagged for the
    // session's login tracking), rewritten by the row it gets here.
    rCommandRewrite RewriteCommand(const rCommandLine &command, TAnswerTracker::Tag tag = TAnswerTracker::atOther);
    // A block of complete answer lines from the server (each ended by LF):
    // each answer in it is rewritten by its own command's row, and the
    // client's own answers owed after one go right behind it. seen is told
    // of every status line and answer end; returns the answers completed.
    int ClientResponse(const QByteArray &text, bool &forward, QByteArray &newText,
                       const TAnswerTracker::LineSeen &seen = {});

private:
    rCommandRewrite FilterCommand(const rCommandLine &command);
    void FilterResponse(const QByteArray &text, QByteArray &newText, bool &forward);

    void RewriteStat(const QByteArray &text, bool &forward, QByteArray &newText);
    void RenumberListing(const QByteArray &text, bool &forward, QByteArray &newText);
    void MarkMessage(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassResponse(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassDeleResponse(const QByteArray &text, bool &forward, QByteArray &newText);
    void PassAndRequestReverify(const QByteArray &text, bool &forward, QByteArray &newText);
    // CAPA's answer without STLS, in any state of the session.
    void HideStls(const QByteArray &text, bool &forward, QByteArray &newText);

    rCommandRewrite RenumberArgument(const rCommandLine &command);
    rCommandRewrite PassCommand(const rCommandLine &command);

    void beginAnswer(const rAnswerRow &row);
    void rewritePiece(const QByteArray &text, bool &forward, QByteArray &newText);
    // The mark a message without a Subject line gets at the end of its
    // header; nothing when it has had one.
    QByteArray missingMark(const rMessage *message) const;
    // The list is the session's, looked up once per block.
    bool renumberListingLine(const TMessageList *list, QByteArrayView line, QByteArray &out) const;
    // MapServerToClient for the message of server number n, counting the
    // held-mail view's numbers on from the listing's last line.
    qint32 viewNumber(const TMessageList &list, qint64 n) const;
    QByteArray listingStatus(const QByteArray &line) const;
    QByteArray viewStatus(const QByteArray &rest) const;
    // The view's totals without the messages the mail program deleted.
    void viewTotals(bool accepted, qint64 &count, qint64 &size) const;
    QByteArray markSubject(const QByteArray &line, const rMessage &message) const;
    const rMessage *currentRecord() const;

    const TMessageList *messages() const { return m_session.Messages(); }

    const TSessionView &m_session;
    // The headers of a retrieved message have ended: the rest of the answer
    // passes as it is.
    bool m_passRest = false;
    bool m_reverifyRequested = false;
    // The next answer line is the status line of the command's answer.
    bool m_statusPending = false;
    // How the answer under way is rewritten.
    TAnswerRewrite m_answer = awPass;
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
    // Some reader may take the header as ended (an empty line by any
    // reading of CR and LF): no Subject is marked after it, but forged
    // markers are renamed up to the header's end by RFC 5322's CR LF CR LF.
    bool m_headerMayHaveEnded = false;
    // The answer's last line ended in CR LF.
    bool m_lastCrlf = true;
    // Lines of the listing under way.
    qsizetype m_listingLines = 0;
    // Server numbers of the messages the mail program has deleted since the
    // last RSET: as on the server, STAT no longer counts them.
    QSet<qint32> m_deleted;
};
