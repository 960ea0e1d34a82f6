#include "Rewriting.h"

#include "JXUtil.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

const QByteArray NoSuchMessage = "-ERR no such message\r\n";
const QByteArray StampHeaderLine = "x-KESTRELVANE:";
// Marks that a subject may carry from an earlier retrieval.
const char *const OldMarks[] = {"[G]", "[B]", "[Q]", "[C]", "[W]", "[I]", "[F]"};

bool beginsWith(const QByteArray &text, const QByteArray &word)
{
    return text.size() >= word.size() && CompareLeading(text, word) == 0;
}

bool beginsWithDigit(const QByteArray &text)
{
    return !text.isEmpty() && text.at(0) >= '0' && text.at(0) <= '9';
}

void cut(const QByteArray &text, char separator, QByteArray &head, QByteArray &rest)
{
    rest = text;
    CutToken(rest, separator, head);
}

// A whole decimal number, and nothing else.
bool readNumber(const QByteArray &text, qint64 &value)
{
    if (!beginsWithDigit(text))
        return false;
    bool ok = false;
    value = text.toLongLong(&ok, 10);
    return ok;
}

bool acceptedAt(const TMessageList &list, qsizetype slot)
{
    return list.MessageArray.at(slot).ClientNumber != 0;
}

qint32 serverNumber(qsizetype slot)
{
    return qint32(slot + 1);
}

// The name of the client's marker field, without its colon.
constexpr QByteArrayView MarkerName("x-KVNMarker");

// What a reader trims off a field's name: blanks, tabs, vertical tabs, form
// feeds, CRs and no-break spaces (byte 0xA0).
bool isNameSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\xA0';
}

// Where the name of a header line that some reader takes for the marker
// field begins; -1 for any other line. The name in any letter case, trimmed
// of such white space on either side, then the colon, or the end of the line
// (the field folded onto the next line), a bare CR included. A line that
// begins with a blank folds onto the field before it, but a reader takes it
// for a field when it is the header's first: it is renamed wherever it
// stands, which changes nothing of what a folded field means.
qsizetype markerAt(QByteArrayView line)
{
    qsizetype at = 0;
    while (at < line.size() && isNameSpace(line.at(at)))
        ++at;
    const QByteArrayView name = line.sliced(at);
    if (name.size() < MarkerName.size() || name.first(MarkerName.size()).compare(MarkerName, Qt::CaseInsensitive) != 0)
        return -1;
    const QByteArrayView rest = name.sliced(MarkerName.size());
    return rest.isEmpty() || rest.front() == ':' || isNameSpace(rest.front()) ? at : -1;
}

// The field renamed; whatever stood before and after the name stays.
QByteArray renameMarker(QByteArrayView line, qsizetype at)
{
    const QByteArrayView untrusted(UntrustedMarkerHeader, sizeof(UntrustedMarkerHeader) - 2);
    return line.first(at).toByteArray() + untrusted.toByteArray() + line.sliced(at + MarkerName.size()).toByteArray();
}

// Every piece of the line that a reader breaking lines at a bare CR would
// take for a line of its own is a field of its own: a marker among them is
// renamed too.
void renameMarkers(QByteArray &line)
{
    if (const qsizetype at = markerAt(line); at >= 0)
        line = renameMarker(line, at);
    for (qsizetype cr = line.indexOf('\r'); cr >= 0; cr = line.indexOf('\r', cr + 1)) {
        const QByteArrayView after = QByteArrayView(line).sliced(cr + 1);
        if (const qsizetype at = markerAt(after); at >= 0)
            line = line.first(cr + 1) + renameMarker(after, at);
    }
}

// One line of an answer: its text and its line end ("\r\n", "\n", or none
// for the end of a block without LF).
struct rAnswerLine
{
    QByteArrayView text;
    QByteArrayView end;
    QByteArrayView whole;
};

rAnswerLine answerLine(QByteArrayView block, qsizetype &pos)
{
    const qsizetype lf = block.indexOf('\n', pos);
    const qsizetype next = lf < 0 ? block.size() : lf + 1;
    const QByteArrayView whole = block.sliced(pos, next - pos);
    qsizetype textEnd = whole.size();
    if (lf >= 0) {
        --textEnd;
        if (textEnd > 0 && whole.at(textEnd - 1) == '\r')
            --textEnd;
    }
    pos = next;
    return {whole.first(textEnd), whole.sliced(textEnd), whole};
}

} // namespace

qint32 FindServerNumber(const TMessageList &list, qint64 n, bool accepted)
{
    qint64 counted = 0;
    for (qsizetype slot = 0; slot < list.MessageArray.size(); ++slot) {
        if (acceptedAt(list, slot) != accepted)
            continue;
        ++counted;
        if (counted == n || (accepted && list.MessageArray.at(slot).ClientNumber == n))
            return serverNumber(slot);
    }
    return 0;
}

qint32 MapClientToServer(const TMessageList &list, TViewMode viewMode, qint64 n)
{
    switch (viewMode) {
    case vmAccepted: return FindServerNumber(list, n, true);
    case vmHeld: return FindServerNumber(list, n, false);
    default: return n > 0 && n <= std::numeric_limits<qint32>::max() ? qint32(n) : 0;
    }
}

qint32 MapServerToClient(const TMessageList &list, TViewMode viewMode, qint64 n)
{
    const qsizetype size = list.MessageArray.size();
    if (size == 0)
        return 0;
    const bool inList = n >= 1 && n <= size;
    switch (viewMode) {
    case vmAccepted: return inList ? list.MessageArray.at(n - 1).ClientNumber : 0;
    case vmHeld: return inList && !acceptedAt(list, n - 1) ? CountHiddenUpTo(list, n) : 0;
    default: return n > 0 && n <= std::numeric_limits<qint32>::max() ? qint32(n) : 0;
    }
}

qint32 CountHiddenUpTo(const TMessageList &list, qint64 n)
{
    qint32 hidden = 0;
    for (qsizetype slot = 0; slot < list.MessageArray.size() && slot < n; ++slot)
        if (!acceptedAt(list, slot))
            ++hidden;
    return hidden;
}

QByteArray ParenContent(const QByteArray &text)
{
    const qsizetype open = text.indexOf('(');
    if (open < 0)
        return {};
    const qsizetype close = text.indexOf(')', open + 1);
    return close < 0 ? text.mid(open + 1) : text.mid(open + 1, close - open - 1);
}

// ---------------------------------------------------------------------------

TPopRewriter::TPopRewriter(const TSessionView &session, rViewSettings settings, bool greeting)
    : Settings(settings)
    , Answers(greeting)
    , m_session(session)
{
}

rCommandRewrite TPopRewriter::RewriteCommand(const rCommandLine &command, TAnswerTracker::Tag tag)
{
    rCommandRewrite result = m_session.State() == psTransaction ? FilterCommand(command)
                                                                : rCommandRewrite{command.ToServer(), {}, {}};
    if (command.Entry && command.Entry->Answer == awCapa)
        result.Row = {command.Entry};
    if (result.Forwarded())
        Answers.Expect(command, tag, result.Row);
    return result;
}

// In TRANSACTION every line is a mailbox command: the state machine has put
// the session there for it.
rCommandRewrite TPopRewriter::FilterCommand(const rCommandLine &command)
{
    const rPopCommandEntry &entry =
        command.Entry && command.Entry->State == psTransaction ? *command.Entry : CommandRow(pvNoop);
    m_singleListing = false;
    rCommandRewrite result;
    switch (entry.Arguments) {
    case arPass: result = PassCommand(command); break;
    case arRenumber: result = RenumberArgument(command); break;
    }
    if (result.Forwarded()) {
        result.Text += "\r\n";
        result.Row = {&entry, m_singleListing, m_requestedNumber, CurrentMessage};
    }
    return result;
}

int TPopRewriter::ClientResponse(const QByteArray &text, bool &forward, QByteArray &newText,
                                 const TAnswerTracker::LineSeen &seen)
{
    QList<TAnswerTracker::rPiece> pieces;
    const int completed = Answers.Cut(text, pieces, seen);
    if (pieces.size() == 1 && pieces.constFirst().from == 0 && pieces.constFirst().to == text.size()) {
        // The common case: the block is part of one answer.
        const TAnswerTracker::rPiece &piece = pieces.constFirst();
        if (piece.begins)
            beginAnswer(piece.row);
        rewritePiece(text, forward, newText);
        return completed;
    }
    newText.clear();
    bool any = false;
    for (const TAnswerTracker::rPiece &piece : std::as_const(pieces)) {
        if (!piece.own.isEmpty()) {
            newText += piece.own;
            any = true;
            continue;
        }
        if (piece.begins)
            beginAnswer(piece.row);
        bool pieceForward = true;
        QByteArray out;
        rewritePiece(text.sliced(piece.from, piece.to - piece.from), pieceForward, out);
        if (pieceForward) {
            newText += out;
            any = true;
        }
    }
    forward = any;
    return completed;
}

void TPopRewriter::beginAnswer(const rAnswerRow &row)
{
    m_answer = row.Answer();
    if (row.NamesMessage())
        CurrentMessage = row.Message;
    m_singleListing = row.Single;
    m_requestedNumber = row.Requested;
    // The answer begins with a status line and, for RETR and TOP, headers.
    m_statusPending = true;
    m_passRest = false;
    m_lastCrlf = true;
    m_listingLines = 0;
}

void TPopRewriter::rewritePiece(const QByteArray &text, bool &forward, QByteArray &newText)
{
    // CAPA's answer is rewritten in every state; a mailbox command's until
    // it has ended its part (a message's headers).
    if (m_answer == awCapa) {
        HideStls(text, forward, newText);
        return;
    }
    if (m_answer == awPass || m_passRest) {
        newText = text;
        return;
    }
    FilterResponse(text, newText, forward);
}

void TPopRewriter::HideStls(const QByteArray &text, bool &forward, QByteArray &newText)
{
    newText.clear();
    const QByteArrayView block(text);
    for (qsizetype pos = 0; pos < block.size();) {
        const rAnswerLine line = answerLine(block, pos);
        const bool status = std::exchange(m_statusPending, false);
        if (!status && line.text.trimmed().compare(QByteArrayView("STLS"), Qt::CaseInsensitive) == 0)
            continue;
        newText += line.whole;
    }
    if (newText.isEmpty())
        forward = false;
}

void TPopRewriter::FilterResponse(const QByteArray &text, QByteArray &newText, bool &forward)
{
    if (m_session.IsClosed()) {
        newText = text;
        return;
    }
    newText.clear();
    // Listings and messages are read line by line with their own line ends.
    switch (m_answer) {
    case awListing: RenumberListing(text, forward, newText); return;
    case awMark: MarkMessage(text, forward, newText); return;
    default: break;
    }
    // Any other answer is read without its final line break, and the block
    // leaves with exactly the break it came with.
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == '\r' || text.at(end - 1) == '\n'))
        --end;
    const QByteArray body = end == text.size() ? text : text.first(end);
    switch (m_answer) {
    case awStat: RewriteStat(body, forward, newText); break;
    case awDele: PassDeleResponse(body, forward, newText); break;
    case awReverify: PassAndRequestReverify(body, forward, newText); break;
    case awPass:
    case awListing:
    case awMark:
    case awCapa: PassResponse(body, forward, newText); break;
    }
    newText += QByteArrayView(text).sliced(end);
}

void TPopRewriter::RewriteStat(const QByteArray &text, bool &, QByteArray &newText)
{
    m_statusPending = false;
    newText = text;
    if (text.isEmpty() || !messages())
        return;
    QByteArray head;
    QByteArray rest;
    cut(text, ' ', head, rest);
    if (!head.startsWith('+'))
        return;
    if (Settings.ViewMode == vmAccepted || Settings.ViewMode == vmHeld) {
        qint64 count = 0;
        qint64 size = 0;
        viewTotals(Settings.ViewMode == vmAccepted, count, size);
        newText = head + ' ' + QByteArray::number(count) + ' ' + QByteArray::number(size);
    }
    if (UpdateTrayIcon)
        UpdateTrayIcon();
}

void TPopRewriter::viewTotals(bool accepted, qint64 &count, qint64 &size) const
{
    const TMessageList &list = *messages();
    count = accepted ? list.VisibleCount : list.HiddenCount;
    size = accepted ? list.VisibleSize : list.HiddenSize;
    for (const qint32 n : m_deleted) {
        if (n < 1 || n > list.MessageArray.size() || acceptedAt(list, n - 1) != accepted)
            continue;
        --count;
        // The total may have stopped at its largest value: never below 0.
        size = std::max<qint64>(0, size - std::max<qint64>(0, list.MessageArray.at(n - 1).Size));
    }
}

// "N rest" with N the server's number: the view's number in front of rest,
// appended to out; nothing when the message is not in the view. A line
// that names no message (no number, or nothing after it) goes on as it is.
// Once per line of a full listing: no copies but the one into out.
bool TPopRewriter::renumberListingLine(const TMessageList *list, QByteArrayView line, QByteArray &out) const
{
    qsizetype cut = 0;
    while (cut < line.size() && line.at(cut) != ' ' && line.at(cut) != '\0')
        ++cut;
    const bool numbered = !line.isEmpty() && line.at(0) >= '0' && line.at(0) <= '9' && cut + 1 < line.size();
    if (!numbered) {
        out += line;
        return true;
    }
    bool ok = false;
    const qint64 n = line.first(cut).toLongLong(&ok, 10);
    const qint32 mapped = list && ok ? viewNumber(*list, n) : 0;
    if (mapped <= 0)
        return false;
    char digits[16];
    const char *end = std::to_chars(digits, digits + sizeof digits, mapped).ptr;
    out += QByteArrayView(digits, end - digits);
    out += ' ';
    out += line.sliced(cut + 1);
    return true;
}

qint32 TPopRewriter::viewNumber(const TMessageList &list, qint64 n) const
{
    if (Settings.ViewMode != vmHeld || n < 1 || n > list.MessageArray.size() || acceptedAt(list, n - 1))
        return MapServerToClient(list, Settings.ViewMode, n);
    if (n < m_hiddenSlots) {
        m_hiddenSlots = 0;
        m_hiddenCount = 0;
    }
    for (; m_hiddenSlots < n; ++m_hiddenSlots)
        if (!acceptedAt(list, m_hiddenSlots))
            ++m_hiddenCount;
    return m_hiddenCount;
}

// "5 messages (1500 octets)" with the view's count and, when the server
// gave one, its size in parentheses.
QByteArray TPopRewriter::viewStatus(const QByteArray &rest) const
{
    if (!messages() || (Settings.ViewMode != vmAccepted && Settings.ViewMode != vmHeld))
        return rest;
    qint64 count = 0;
    qint64 size = 0;
    viewTotals(Settings.ViewMode == vmAccepted, count, size);
    qsizetype digits = 0;
    while (digits < rest.size() && beginsWithDigit(rest.sliced(digits)))
        ++digits;
    QByteArray status = QByteArray::number(count) + rest.sliced(digits);
    const qsizetype open = status.indexOf('(');
    if (open >= 0) {
        qsizetype end = open + 1;
        while (end < status.size() && beginsWithDigit(status.sliced(end)))
            ++end;
        if (end > open + 1)
            status.replace(open + 1, end - open - 1, QByteArray::number(size));
    }
    return status;
}

// The status line of a listing's answer.
QByteArray TPopRewriter::listingStatus(const QByteArray &line) const
{
    QByteArray head;
    QByteArray rest;
    cut(line, ' ', head, rest);
    if (head != "+OK" || !beginsWithDigit(rest))
        return line;
    // That of a full listing ("+OK 5 messages:") counts the view, not the
    // mailbox, so it does not tell how much mail is held.
    if (!m_singleListing)
        return "+OK " + viewStatus(rest);
    // That of a single message names its number: whatever number the server
    // gave, it is the message asked for.
    QByteArray renumbered;
    if (!renumberListingLine(messages(), rest, renumbered)) {
        QByteArray number;
        QByteArray tail;
        cut(rest, ' ', number, tail);
        renumbered = QByteArray::number(m_requestedNumber) + ' ' + tail;
    }
    return "+OK " + renumbered;
}

void TPopRewriter::RenumberListing(const QByteArray &text, bool &forward, QByteArray &newText)
{
    const TMessageList *list = messages();
    newText.reserve(text.size());
    const QByteArrayView block(text);
    for (qsizetype pos = 0; pos < block.size();) {
        const rAnswerLine line = answerLine(block, pos);
        const bool previousCrlf = std::exchange(m_lastCrlf, line.end == "\r\n");
        // Each line keeps its own line end.
        const qsizetype mark = newText.size();
        if (line.text.isEmpty() && !m_statusPending)
            continue;
        const bool status = std::exchange(m_statusPending, false);
        // A listing names each message once: one that goes on beyond that
        // is no listing, and is not followed further.
        const qsizetype bound = (list ? std::max(list->MessageArray.size(), list->Lines.size()) : 0) + ListingMargin;
        if (!status && ++m_listingLines > bound)
            throw std::runtime_error("The mail server's listing has more lines than the mailbox has messages");
        if (status) {
            m_hiddenSlots = 0;
            m_hiddenCount = 0;
            newText += listingStatus(line.text.toByteArray());
        } else if (line.text.startsWith('-')) {
            newText += line.text;
        } else if (IsAnswerEnd(line.whole, previousCrlf)) {
            newText += line.whole;
            break;
        } else {
            if (!renumberListingLine(list, line.text, newText)) {
                newText.truncate(mark);
                continue;
            }
        }
        newText += line.end;
    }
    if (newText.isEmpty())
        forward = false;
}

const rMessage *TPopRewriter::currentRecord() const
{
    const TMessageList *list = messages();
    if (!list || CurrentMessage < 1 || CurrentMessage > list->MessageArray.size())
        return nullptr;
    return &list->MessageArray.at(CurrentMessage - 1);
}

QByteArray TPopRewriter::markSubject(const QByteArray &line, const rMessage &message) const
{
    const QByteArray mark = m_isQ ? QByteArray("[Q]") : '[' + QByteArray(1, message.Class) + ']';
    if (Settings.AddHeader)
        return MarkerHeader + (m_isQ ? QByteArray(" [Q]") : ' ' + mark + ' ') + "\r\n" + line;
    QByteArray subject = line;
    for (const char *old : OldMarks)
        subject = RemoveSubstring(old, subject);
    if (!m_label.isEmpty())
        subject = RemoveSubstring('[' + m_label + ']', subject);
    // The mark goes right after the colon and its blanks, whatever they are
    // (a tab, or none at all).
    const qsizetype colon = subject.indexOf(':') + 1;
    qsizetype start = colon;
    while (start < subject.size() && (subject.at(start) == ' ' || subject.at(start) == '\t'))
        ++start;
    QByteArray marked = subject.first(start);
    if (start == colon)
        marked += ' ';
    marked += mark;
    if (start < subject.size())
        marked += ' ' + subject.sliced(start);
    return marked;
}

QByteArray TPopRewriter::missingMark(const rMessage *message) const
{
    if (m_subjectMarked || Settings.MsgHandlingItem == mhShowBad || !message || message->Class == 0)
        return {};
    if (Settings.AddHeader)
        return markSubject({}, *message);
    return markSubject("Subject:", *message) + "\r\n";
}

// The answer's lines as the strictest common reader sees them: the header
// ends only at an empty line that a CR LF ends and a CR LF comes before
// ("\r\r\n" or a bare LF leave it going on for some reader), and any piece
// after a bare CR may be a line of its own. Forged markers are renamed
// wherever some reader might still be in the header.
void TPopRewriter::MarkMessage(const QByteArray &text, bool &, QByteArray &newText)
{
    if (Settings.MsgHandlingItem == mhBypass) {
        // Nothing of the answer changes: its later blocks pass unfiltered.
        newText = text;
        m_passRest = true;
        return;
    }
    // Held mail shown is not marked; a forged marker is renamed all the same.
    const bool marking = Settings.MsgHandlingItem != mhShowBad;
    const rMessage *message = currentRecord();
    const QByteArrayView block(text);
    qsizetype pos = 0;
    while (pos < block.size() && !m_passRest) {
        const rAnswerLine raw = answerLine(block, pos);
        const bool previousCrlf = std::exchange(m_lastCrlf, raw.end == "\r\n");
        QByteArray line = raw.text.toByteArray();

        if (m_statusPending) {
            m_statusPending = false;
            m_isQ = false;
            m_label.clear();
            m_subjectMarked = false;
            m_headerMayHaveEnded = false;
            if (line.startsWith('-')) {
                // An error answer has no headers to mark.
                m_passRest = true;
            }
        } else if (line.isEmpty() && raw.end == "\r\n" && previousCrlf) {
            // The header has ended for every reader: the rest of the answer
            // passes as it is.
            if (!m_headerMayHaveEnded)
                newText += missingMark(message);
            m_headerMayHaveEnded = true;
            m_passRest = true;
        } else if (IsAnswerEnd(raw.whole, previousCrlf)) {
            // The message ends within its header.
            if (!m_headerMayHaveEnded)
                newText += missingMark(message);
            m_passRest = true;
        } else if (line.count('\r') == line.size()) {
            // Some reader ends the header here: a missing mark goes before.
            if (!m_headerMayHaveEnded)
                newText += missingMark(message);
            m_headerMayHaveEnded = true;
        } else {
            renameMarkers(line);
            const bool reading = !m_headerMayHaveEnded && marking && message;
            if (reading && beginsWith(line, StampHeaderLine)) {
                if (message->ClientNumber == 0)
                    m_isQ = true;
                m_label = ParenContent(line);
            } else if (reading && message->Class != 0 && !m_subjectMarked && beginsWith(line, "Subject:")) {
                // A second Subject line is left as it came: one mark per
                // message. What follows a bare CR may be a field of its own
                // and stays as it is.
                const qsizetype cr = line.indexOf('\r');
                line = cr < 0 ? markSubject(line, *message) : markSubject(line.first(cr), *message) + line.sliced(cr);
                m_subjectMarked = true;
            }
        }
        newText += line;
        newText += raw.end;
    }
    newText += block.sliced(pos);
}

void TPopRewriter::PassResponse(const QByteArray &text, bool &, QByteArray &newText)
{
    newText = text;
}

void TPopRewriter::PassDeleResponse(const QByteArray &text, bool &, QByteArray &newText)
{
    if (text.startsWith("+OK") && CurrentMessage > 0)
        m_deleted.insert(CurrentMessage);
    newText = text;
}

void TPopRewriter::PassAndRequestReverify(const QByteArray &text, bool &, QByteArray &newText)
{
    m_reverifyRequested = true;
    // The server has taken the deletions back.
    if (text.startsWith("+OK"))
        m_deleted.clear();
    newText = text;
}

rCommandRewrite TPopRewriter::RenumberArgument(const rCommandLine &command)
{
    m_singleListing = false;
    if (command.Args.isEmpty())
        return {command.Word, {}, {}};
    // Anything but a plain number ("2x", "-1") could reach a message outside
    // the view through a lenient server.
    qint64 n = 0;
    const QByteArray &number = command.Args.at(0);
    const TMessageList *list = messages();
    const qint32 mapped = list && readNumber(number, n) ? MapClientToServer(*list, Settings.ViewMode, n) : 0;
    if (mapped < 1 || mapped > list->MessageArray.size())
        return {{}, NoSuchMessage, {}};
    m_singleListing = true;
    m_requestedNumber = n;
    CurrentMessage = mapped;
    // The server gets the word as POP3 writes it and one blank between.
    QByteArray newText = command.Word + ' ' + QByteArray::number(mapped);
    for (qsizetype i = 1; i < command.Args.size(); ++i)
        newText += ' ' + command.Args.at(i);
    return {newText, {}, {}};
}

rCommandRewrite TPopRewriter::PassCommand(const rCommandLine &command)
{
    return {command.Plain ? command.Line : command.Normalised(), {}, {}};
}
