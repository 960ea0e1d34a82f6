#include "PopCommand.h"

#include "JXUtil.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace {

const rPopCommandEntry *findEntry(const QByteArray &word)
{
    if (word.isEmpty())
        return nullptr;
    for (const rPopCommandEntry &entry : PopCommandTable) {
        if (word == entry.Word)
            return &entry;
    }
    return nullptr;
}

} // namespace

const char *PopStateName(TPopState state)
{
    switch (state) {
    case psNone: return "NONE";
    case psAuthorization: return "AUTHORIZATION";
    case psTransaction: return "TRANSACTION";
    case psUpdate: return "UPDATE";
    case psLocalCommand: return "LOCAL COMMAND";
    case psListEnded: return "LIST ENDED";
    }
    return "?";
}

// Each row sits at its verb.
static_assert([] {
    for (int i = 0; i < int(std::size(PopCommandTable)); ++i) {
        if (PopCommandTable[i].Verb != i)
            return false;
    }
    return true;
}());

rCommandLine SplitCommandLine(const QByteArray &line)
{
    rCommandLine result;
    result.Text = line;
    // Every CR and LF at the end: a bare "\n" is an empty line, which goes
    // on as one line and gets one answer.
    qsizetype end = line.size();
    while (end > 0 && (line.at(end - 1) == '\r' || line.at(end - 1) == '\n'))
        --end;
    result.Line = line.first(end);
    const QByteArray &text = result.Line;
    qsizetype pos = 0;
    qsizetype wordEnd = 0;
    while (pos < text.size()) {
        while (pos < text.size() && IsCommandSpace(text.at(pos)))
            ++pos;
        const qsizetype start = pos;
        while (pos < text.size() && !IsCommandSpace(text.at(pos)))
            ++pos;
        if (pos == start)
            break;
        const QByteArray token = text.mid(start, pos - start);
        if (result.Word.isEmpty()) {
            result.Word = token.toUpper();
            result.Plain = start == 0;
            wordEnd = pos;
        } else {
            result.Args.append(token);
        }
    }
    qsizetype rest = wordEnd;
    while (rest < text.size() && IsCommandSpace(text.at(rest)))
        ++rest;
    result.Rest = text.mid(rest);
    result.Plain = result.Plain
                   && std::none_of(text.cbegin(), text.cend(), [](char c) { return c != ' ' && IsCommandSpace(c); });
    result.Entry = findEntry(result.Word);
    return result;
}

bool rCommandLine::HasNumberArgument() const
{
    return std::any_of(Args.cbegin(), Args.cend(), [](const QByteArray &arg) {
        return !arg.isEmpty() && arg.at(0) >= '0' && arg.at(0) <= '9';
    });
}

bool rCommandLine::MultiLineAnswer() const
{
    if (!Entry)
        return false;
    return Entry->Lines == alMany || (Entry->Lines == alManyWhenBare && Args.isEmpty());
}

QByteArray rCommandLine::Normalised() const
{
    if ((Is(pvUser) || Is(pvPass)) && !Rest.isEmpty())
        return Word + ' ' + Rest;
    // A word the client does not know keeps its letters: it may be a login
    // exchange's line.
    QByteArray text = Word;
    if (!Entry) {
        const auto first = std::find_if(Line.cbegin(), Line.cend(), [](char c) { return !IsCommandSpace(c); });
        text = Line.mid(first - Line.cbegin(), Word.size());
    }
    for (const QByteArray &arg : Args)
        text += ' ' + arg;
    return text;
}

// ------------------------------------------------------------ classification

rCommandStep PlanCommand(TPopState state, TPreviewPhase previewPhase, const rCommandLine &command)
{
    rCommandStep step;
    step.state = state;
    if (previewPhase == ppPending && state == psTransaction && command.Is(pvQuit)) {
        step.kind = rCommandStep::skPreviewQuit;
        step.state = psTransaction;
        return step;
    }
    if (state == psLocalCommand)
        return step;
    step.clearsVisible = command.Is(pvDele);
    if (command.Is(pvQuit)) {
        if (state == psTransaction) {
            step.kind = rCommandStep::skUpdate;
            step.state = psUpdate;
            step.waitFirst = true;
            step.log = "UPDATE STATE";
        } else {
            step.kind = rCommandStep::skForceQuit;
            step.log = "FORCE QUIT";
        }
        return step;
    }
    // A mailbox command waits for the answers before it; the first mailbox
    // command after any login starts the scan.
    const rPopCommandEntry *entry = command.Entry;
    if (entry && (entry->State == psTransaction || entry->State == psAuthorization)) {
        const bool mailbox = entry->State == psTransaction;
        step.kind = mailbox ? rCommandStep::skTransaction : rCommandStep::skAuthorize;
        step.state = entry->State;
        step.waitFirst = mailbox;
        step.resetCounters = !mailbox;
        step.log = mailbox ? "TRANSACTION STATE" : "AUTHORIZE STATE";
        return step;
    }
    if (state == psAuthorization) {
        step.kind = rCommandStep::skInAuth;
        return step;
    }
    step.kind = rCommandStep::skUnknown;
    step.state = psNone;
    step.resetCounters = true;
    step.log = "UNKNOWN STATE";
    return step;
}

// ------------------------------------------------------------ answer tracker

bool IsAnswerEnd(QByteArrayView line, bool previousEndedCrlf)
{
    return previousEndedCrlf && line == ".\r\n";
}

void TAnswerTracker::Expect(const rCommandLine &command, Tag tag, const rAnswerRow &row)
{
    m_pending.append({tag, command.MultiLineAnswer(), row, command.Is(pvQuit), {}});
}

bool TAnswerTracker::ExpectOwn(const QByteArray &answer)
{
    if (m_pending.isEmpty())
        return false;
    m_pending.append({atOther, false, {}, false, answer});
    ++m_own;
    return true;
}

void TAnswerTracker::complete(rLine &result)
{
    m_quitAnswered = m_pending.takeFirst().quit;
    result.completes = true;
    while (!m_pending.isEmpty() && !m_pending.constFirst().own.isEmpty()) {
        result.ownAnswers += m_pending.takeFirst().own;
        --m_own;
    }
}

TAnswerTracker::rLine TAnswerTracker::Feed(QByteArrayView line, bool crlf)
{
    rLine result;
    const bool previousCrlf = std::exchange(m_lastCrlf, crlf);
    if (m_pending.isEmpty() || m_quitAnswered)
        return result;
    result.tag = m_pending.constFirst().tag;
    result.row = m_pending.constFirst().row;
    if (m_inBody) {
        // IsAnswerEnd, on the line without its CR LF.
        if (crlf && previousCrlf && line == ".") {
            m_inBody = false;
            complete(result);
        }
        return result;
    }
    result.status = true;
    if (m_pending.constFirst().multiLine && line.startsWith("+OK")) {
        m_inBody = true;
        return result;
    }
    complete(result);
    return result;
}

int TAnswerTracker::Cut(QByteArrayView block, QList<rPiece> &pieces, const LineSeen &seen)
{
    int completed = 0;
    if (m_quitAnswered)
        return completed;
    qsizetype pieceFrom = 0;
    bool pieceBegins = false;
    rAnswerRow pieceRow = FrontRow();
    const auto close = [&](qsizetype to) {
        if (to > pieceFrom)
            pieces.append({pieceFrom, to, pieceRow, pieceBegins, {}});
        pieceFrom = to;
    };
    for (qsizetype pos = 0; pos < block.size();) {
        // Inside a multi-line answer only a "." line after a CR LF can end
        // it: the pass goes from one such place to the next.
        if (m_inBody && !(m_lastCrlf && block.at(pos) == '.')) {
            const qsizetype dot = block.indexOf("\r\n.", pos);
            if (dot < 0) {
                const qsizetype last = block.lastIndexOf('\n');
                if (last >= pos)
                    m_lastCrlf = last > 0 && block.at(last - 1) == '\r';
                break;
            }
            pos = dot + 2;
            m_lastCrlf = true;
        }
        const qsizetype lf = block.indexOf('\n', pos);
        if (lf < 0)
            break; // after the final LF
        QByteArrayView line = block.sliced(pos, lf - pos);
        const bool crlf = line.endsWith('\r');
        if (crlf)
            line.chop(1);
        const bool startsAnswer = !m_inBody;
        if (startsAnswer) {
            close(pos);
            pieceRow = FrontRow();
            pieceBegins = true;
        }
        const rLine result = Feed(line, crlf);
        if (seen && (result.status || result.completes))
            seen(line, result);
        pos = lf + 1;
        if (result.completes) {
            ++completed;
            close(pos);
            if (!result.ownAnswers.isEmpty())
                pieces.append({pos, pos, {}, false, result.ownAnswers});
            if (m_quitAnswered)
                return completed;
            pieceRow = FrontRow();
            pieceBegins = false;
        }
    }
    close(block.size());
    return completed;
}
