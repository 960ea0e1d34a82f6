#include "Rewriting.h"

#include "JXUtil.h"

#include <charconv>
#include <limits>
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

// The number of line breaks in a run of CR and LF: a CR LF counts once.
int lineBreaks(const QByteArray &run)
{
    const int lf = int(run.count('\n'));
    return lf > 0 ? lf : int(run.count('\r'));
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

TPopRewriter::TPopRewriter(const TSessionView &session, rViewSettings settings)
    : Settings(settings)
    , m_session(session)
{
    BindFilters();
}

void TPopRewriter::BindFilters()
{
    using R = TPopRewriter;
    m_responseFilters[awPass] = &R::PassResponse;
    m_responseFilters[awStat] = &R::RewriteStat;
    m_responseFilters[awListing] = &R::RenumberListing;
    m_responseFilters[awMark] = &R::MarkMessage;
    m_responseFilters[awDele] = &R::PassDeleResponse;
    m_responseFilters[awReverify] = &R::PassAndRequestReverify;
    m_commandFilters[arPass] = &R::PassCommand;
    m_commandFilters[arRenumber] = &R::RenumberArgument;
}

rCommandRewrite TPopRewriter::RewriteCommand(const rCommandLine &command)
{
    if (m_session.State() != psTransaction)
        return {command.Text, {}};
    return FilterCommand(command);
}

// In TRANSACTION every line is a mailbox command: the state machine has put
// the session there for it.
rCommandRewrite TPopRewriter::FilterCommand(const rCommandLine &command)
{
    const rPopCommandEntry &entry =
        command.Entry && command.Entry->State == psTransaction ? *command.Entry : MailboxCommand(rcNoop);
    CmdIndex = entry.CmdIndex;
    rCommandRewrite result = (this->*m_commandFilters[entry.Arguments])(command);
    if (result.Forwarded()) {
        result.Text += "\r\n";
        // Its answer begins with a status line and, for RETR, headers.
        m_statusPending = true;
        PassRest = false;
    }
    return result;
}

void TPopRewriter::ClientResponse(const QByteArray &text, bool &forward, QByteArray &newText)
{
    if (m_session.State() != psTransaction || CmdIndex == rcNoop) {
        newText = text;
        return;
    }
    FilterResponse(CmdIndex, text, newText, forward);
}

void TPopRewriter::FilterResponse(int index, const QByteArray &text, QByteArray &newText, bool &forward)
{
    if (m_session.IsClosed() || index < rcStat || index > rcQuit) {
        newText = text;
        return;
    }
    // The filter sees the block without its final line break, and the block
    // leaves with exactly the break it came with.
    qsizetype end = text.size();
    while (end > 0 && (text.at(end - 1) == '\r' || text.at(end - 1) == '\n'))
        --end;
    m_blockRun = text.mid(end);
    newText.clear();
    (this->*m_responseFilters[MailboxCommand(index).Answer])(end == text.size() ? text : text.first(end), forward,
                                                               newText);
    newText += m_blockRun;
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
        size -= list.MessageArray.at(n - 1).Size;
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
    const char *next = text.constData();
    const char *const end = next + text.size();
    while (next < end) {
        const char *lineEnd = next;
        while (lineEnd < end && *lineEnd != '\r' && *lineEnd != '\n')
            ++lineEnd;
        const QByteArrayView line(next, lineEnd - next);
        next = lineEnd < end ? lineEnd + 1 : end;
        if (line.isEmpty())
            continue;
        // Lines go out joined by CR LF; the block's own last break follows.
        const qsizetype mark = newText.size();
        if (!newText.isEmpty())
            newText += "\r\n";
        if (std::exchange(m_statusPending, false)) {
            m_hiddenSlots = 0;
            m_hiddenCount = 0;
            newText += listingStatus(line.toByteArray());
        } else if (line.startsWith('-')) {
            newText += line;
        } else if (line == ".") {
            newText += line;
            break;
        } else if (!renumberListingLine(list, line, newText)) {
            newText.truncate(mark);
        }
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

void TPopRewriter::MarkMessage(const QByteArray &text, bool &, QByteArray &newText)
{
    if (Settings.MsgHandlingItem == mhBypass) {
        // Nothing of the answer changes: its later blocks pass unfiltered.
        newText = text;
        PassRest = true;
        CmdIndex = rcNoop;
        return;
    }
    // Held mail shown is not marked; a forged marker is renamed all the same.
    const bool marking = Settings.MsgHandlingItem != mhShowBad;
    const rMessage *message = currentRecord();
    qsizetype pos = 0;
    while (pos < text.size() && !PassRest) {
        const qsizetype lf = text.indexOf('\n', pos);
        const qsizetype end = lf < 0 ? text.size() : lf + 1;
        QByteArray line = text.mid(pos, end - pos);
        qsizetype contentEnd = line.size();
        while (contentEnd > 0 && (line.at(contentEnd - 1) == '\r' || line.at(contentEnd - 1) == '\n'))
            --contentEnd;
        const QByteArray ending = line.mid(contentEnd);
        line.truncate(contentEnd);
        pos = end;

        if (m_statusPending) {
            m_statusPending = false;
            m_isQ = false;
            m_label.clear();
            m_subjectMarked = false;
            if (line.startsWith('-')) {
                // An error answer has no headers to mark.
                PassRest = true;
                CmdIndex = rcNoop;
            }
        } else if (line.isEmpty()) {
            // The headers have ended: the rest of the answer passes as it is.
            PassRest = true;
            CmdIndex = rcNoop;
        } else if (beginsWith(line, MarkerHeader)) {
            line = UntrustedMarkerHeader + line.mid(qsizetype(sizeof(MarkerHeader)) - 1);
        } else if (marking && message && beginsWith(line, StampHeaderLine)) {
            if (message->ClientNumber == 0)
                m_isQ = true;
            m_label = ParenContent(line);
        } else if (marking && message && message->Class != 0 && !m_subjectMarked && beginsWith(line, "Subject:")) {
            // A second Subject line is left as it came: one mark per message.
            line = markSubject(line, *message);
            m_subjectMarked = true;
        }
        newText += line + ending;
    }
    newText += text.mid(pos);
    // The break that ends the block may hold the empty line after the headers.
    if (!PassRest && lineBreaks(m_blockRun) - (text.isEmpty() ? 0 : 1) >= 1) {
        PassRest = true;
        CmdIndex = rcNoop;
    }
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
    ReverifyRequested = true;
    // The server has taken the deletions back.
    if (text.startsWith("+OK"))
        m_deleted.clear();
    newText = text;
}

rCommandRewrite TPopRewriter::RenumberArgument(const rCommandLine &command)
{
    m_singleListing = false;
    if (command.Args.isEmpty())
        return {command.Word.isEmpty() ? command.Line : command.Word, {}};
    // Anything but a plain number ("2x", "-1") could reach a message outside
    // the view through a lenient server.
    qint64 n = 0;
    const QByteArray &number = command.Args.at(0);
    const TMessageList *list = messages();
    const qint32 mapped = list && readNumber(number, n) ? MapClientToServer(*list, Settings.ViewMode, n) : 0;
    if (mapped < 1 || mapped > list->MessageArray.size())
        return {{}, NoSuchMessage};
    m_singleListing = true;
    m_requestedNumber = n;
    CurrentMessage = mapped;
    // The server gets the word as POP3 writes it and one blank between.
    QByteArray newText = command.Word + ' ' + QByteArray::number(mapped);
    for (qsizetype i = 1; i < command.Args.size(); ++i)
        newText += ' ' + command.Args.at(i);
    return {newText, {}};
}

rCommandRewrite TPopRewriter::PassCommand(const rCommandLine &command)
{
    return {command.Line, {}};
}
