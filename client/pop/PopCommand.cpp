#include "PopCommand.h"

#include "JXUtil.h"

#include <algorithm>

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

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

// The mailbox commands lead the table, each at its CmdIndex.
static_assert([] {
    for (int i = rcStat; i <= rcQuit; ++i) {
        if (PopCommandTable[i].CmdIndex != i || PopCommandTable[i].Verb != i)
            return false;
    }
    return true;
}());

const rPopCommandEntry &MailboxCommand(int cmdIndex)
{
    // Any other index passes its answers, as NOOP does.
    return cmdIndex >= rcStat && cmdIndex <= rcQuit ? PopCommandTable[cmdIndex] : PopCommandTable[pvNoop];
}

rCommandLine SplitCommandLine(const QByteArray &line)
{
    rCommandLine result;
    result.Text = line;
    result.Line = TrimTrailingCRLF(line);
    const QByteArray &text = result.Line;
    qsizetype pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && isBlank(text.at(pos)))
            ++pos;
        const qsizetype start = pos;
        while (pos < text.size() && !isBlank(text.at(pos)))
            ++pos;
        if (pos == start)
            break;
        const QByteArray token = text.mid(start, pos - start);
        if (result.Word.isEmpty() && result.Args.isEmpty() && start == 0)
            result.Word = token.toUpper();
        else
            result.Args.append(token);
    }
    qsizetype rest = 0;
    while (rest < text.size() && !isBlank(text.at(rest)))
        ++rest;
    while (rest < text.size() && isBlank(text.at(rest)))
        ++rest;
    result.Rest = text.mid(rest);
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
    const bool indented = Word.isEmpty() && !Args.isEmpty();
    const rPopCommandEntry *entry = indented ? findEntry(Args.constFirst().toUpper()) : Entry;
    if (!entry)
        return false;
    const bool bare = Args.size() < (indented ? 2 : 1);
    return entry->Lines == alMany || (entry->Lines == alManyWhenBare && bare);
}

// ------------------------------------------------------------ classification

rCommandStep PlanCommand(TPopState state, TPreviewPhase previewPhase, const rCommandLine &command)
{
    rCommandStep step;
    step.state = state;
    step.cmdIndex = -1; // unchanged
    if (previewPhase == ppPending && state == psTransaction && command.Is(pvQuit)) {
        step.kind = rCommandStep::skPreviewQuit;
        step.state = psTransaction;
        step.cmdIndex = ciPreviewQuit;
        return step;
    }
    if (state == psLocalCommand)
        return step;
    step.clearsVisible = command.Is(pvDele);
    if (command.Is(pvQuit)) {
        if (state == psTransaction) {
            step.kind = rCommandStep::skUpdate;
            step.state = psUpdate;
            step.cmdIndex = ciPassAnswers;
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
        step.cmdIndex = entry->CmdIndex;
        step.waitFirst = mailbox;
        step.resetCounters = !mailbox;
        step.log = mailbox ? "TRANSACTION STATE" : "AUTHORIZE STATE";
        return step;
    }
    if (state == psAuthorization) {
        step.kind = rCommandStep::skInAuth;
        step.cmdIndex = ciInLogin;
        return step;
    }
    step.kind = rCommandStep::skUnknown;
    step.state = psNone;
    step.cmdIndex = ciPassAnswers;
    step.resetCounters = true;
    step.log = "UNKNOWN STATE";
    return step;
}

// ------------------------------------------------------------ answer tracker

void TAnswerTracker::Expect(const rCommandLine &command, Tag tag)
{
    m_pending.append({tag, command.MultiLineAnswer()});
}

TAnswerTracker::rLine TAnswerTracker::Feed(QByteArrayView line)
{
    rLine result;
    if (m_pending.isEmpty())
        return result;
    result.tag = m_pending.constFirst().tag;
    if (m_inBody) {
        if (line == ".") {
            m_inBody = false;
            m_pending.removeFirst();
            result.completes = true;
        }
        return result;
    }
    result.status = true;
    if (m_pending.constFirst().multiLine && line.startsWith("+OK")) {
        m_inBody = true;
        return result;
    }
    m_pending.removeFirst();
    result.completes = true;
    return result;
}
