// The mailbox scan: before the mail program's first mailbox command, and
// again after its RSET, the session reads the mailbox with its own STAT,
// UIDL, LIST and a TOP of every message that has no saved record, has the
// classifier read each TOP answer, and keeps the account's held records
// (".pvw") for the next scan.
#include "Account.h"
#include "Await.h"
#include "Classification.h"
#include "SessionHost.h"
#include "JXUtil.h"
#include "PopData.h"
#include "SavedClassification.h"
#include "ScanAhead.h"
#include "Sentlist.h"
#include "StampCache.h"

#include <charconv>

namespace {

const char TopTimeOutText[] = "ISP Mail Server Timeout in Verify List.\r\n"
                              "Some or all stamps cannot be validated\r\n"
                              "Suggest you try again later.";

bool startsWithDigit(const QByteArray &text)
{
    return !text.isEmpty() && text.at(0) >= '0' && text.at(0) <= '9';
}

} // namespace

bool TPopData::PreviewAvailable() const
{
    return Host() && Settings().PreviewAvailable;
}

QCoro::Task<> TPopData::Verify()
{
    if (!MessageList)
        MessageList = std::make_unique<TMessageList>();
    ResetMessageList();
    // The view holds still from one scan to the next, so that the numbers
    // the mail program was given keep naming the same messages.
    Rewriter->Settings = ViewSettings();
    m_mailTaken = false;
    NewClassifier();
    if (Account && !PreviewAvailable())
        Account->HeldMessages.clear();
    // The server takes its time over the first STAT of a session (it reads
    // the mailbox): the saved records and the ledger are read meanwhile.
    m_whileFirstAnswer = [this] {
        PruneSentlist();
        StampCache->Load();
        if (Account && PreviewAvailable()) {
            LoadSavedClassification(GetAccountName(), Account->HeldMessages);
            ExpirePending();
        }
    };
    SetLocalCmds({lcGetStats, lcUIDL, lcGetList, lcVerify, lcEnd});
    try {
        co_await RunLocalCommands();
    } catch (...) {
        // The runner has reported the failure and aborted the session; the
        // session goes on with what the list holds.
    }
    m_whileFirstAnswer = {};
    Rewriter->ReverifyRequested = false;
    try {
        Classifier->ApplyPreviewDecisions();
        Classifier->ApplyWhitelist();
        MessageList->Recount();
        Sentlist->SaveIfChanged();
    } catch (const std::exception &e) {
        // The mail program is served with what the scan found all the same.
        const QString message = QString::fromUtf8(e.what());
        LogLine(message);
        if (TSessionHost *host = Host())
            host->WriteErrorLog(QStringLiteral("POP session \"%1\": %2").arg(GetAccountName(), message));
    }
}

void TPopData::ResetMessageList()
{
    MessageList->Reset();
}

void TPopData::NewClassifier()
{
    TClientClassifyEnvironment::rHooks hooks;
    hooks.Log = [this](const QString &line) { LogLine(line); };
    hooks.LogWanted = [this] { return LogWanted(); };
    hooks.EndLocalCommands = [this] { EndLocalCommands(); };
    Classifier.reset();
    ClassifyEnv = std::make_unique<TClientClassifyEnvironment>(Host(), Account.data(), std::move(hooks));
    Classifier = std::make_unique<TClassifier>(*MessageList, *Sentlist, *StampCache, *ChallengeList, *ClassifyEnv);
}

// In server order, each line goes to the classifier as it comes, until a
// stamp must be validated first: from then on the lines, and the answers
// of the next TOPs, wait in the held messages, whose stamps are asked about
// ahead while the scan reads on.
void TPopData::TopLine(const QByteArray &line)
{
    rScanAhead &ahead = *m_scanAhead;
    if (ahead.Pipelined) {
        WindowTopLine(line);
        return;
    }
    QByteArrayList stamps;
    ahead.Answer.Line(line, stamps);
    if (ahead.Held.isEmpty()) {
        if (!Classifier->TopLine(line)) {
            rHeldMessage held;
            held.Slot = MessageList->CurrentIndex;
            held.Begun = true;
            held.Lines.append(line);
            ahead.Held.append(std::move(held));
            AskAbout(Classifier->PendingStamp());
        }
    } else {
        rHeldMessage &held = ahead.Held.last();
        held.Lines.append(line);
        if (!stamps.isEmpty()) {
            held.Stamps += stamps;
            AskAhead();
        }
    }
    if (ahead.Answer.Ended()) {
        if (!ahead.Held.isEmpty()) {
            ahead.Held.last().Ended = true;
            ahead.Held.last().Failed = ahead.Answer.Failed();
        }
        DoneEvent->set();
    }
}

// A window of TOPs: the line belongs to the answer of the first held
// message still waiting for one.
void TPopData::WindowTopLine(const QByteArray &line)
{
    rScanAhead &ahead = *m_scanAhead;
    rHeldMessage *held = nullptr;
    for (rHeldMessage &each : ahead.Held) {
        if (!each.Reuse && !each.Ended) {
            held = &each;
            break;
        }
    }
    if (!held) {
        LogLine(QStringLiteral("Not an answer of the scan: ") + QString::fromLatin1(line.left(60)));
        return;
    }
    QByteArrayList stamps;
    ahead.Answer.Line(line, stamps);
    held->Lines.append(line);
    if (!stamps.isEmpty()) {
        held->Stamps += stamps;
        AskAhead();
    }
    if (!ahead.Answer.Ended())
        return;
    held->Ended = true;
    held->Failed = ahead.Answer.Failed();
    ahead.TopFailed = ahead.TopFailed || held->Failed;
    ahead.Answer = TStampScanner();
    --ahead.Unanswered;
    DoneEvent->set();
}

void TPopData::AskAbout(const QByteArray &stamp)
{
    if (stamp.isEmpty() || m_scanAhead->Validations.Asked(stamp))
        return;
    LogLine(QStringLiteral("VALIDATE: ") + QString::fromLatin1(stamp));
    m_scanAhead->Validations.Ask(stamp);
}

void TPopData::AskAhead()
{
    rScanAhead &ahead = *m_scanAhead;
    if (!ahead.ServerAnswered || Classifier->ServerSilent())
        return;
    for (rHeldMessage &held : ahead.Held) {
        while (!held.Stamps.isEmpty()) {
            if (ahead.Validations.Open() >= ValidationsAheadLimit)
                return;
            const QByteArray stamp = held.Stamps.takeFirst();
            // A cached stamp is not asked about (nor marked seen before the
            // classifier reaches it).
            if (!StampCache->Contains(stamp))
                AskAbout(stamp);
        }
    }
}

bool TPopData::FeedHeldMessages()
{
    rScanAhead &ahead = *m_scanAhead;
    while (!ahead.Held.isEmpty()) {
        rHeldMessage &held = ahead.Held.first();
        if (held.Reuse) {
            ReuseSavedClass(held.Slot);
            MarkToDelete(held.Slot);
            MarkPending(held.Slot);
            ahead.Held.removeFirst();
            continue;
        }
        // The classifier ends the scan at an error answer: the answers
        // still under way are read first, so that none reaches the mail
        // program.
        if (held.Failed && ahead.Unanswered > 0)
            return false;
        if (!held.Begun) {
            Classifier->BeginMessage(held.Slot);
            held.Begun = true;
        }
        const QByteArray waiting = Classifier->PendingStamp();
        if (!waiting.isEmpty()) {
            const std::optional<rValidation> outcome = ahead.Validations.Take(waiting);
            if (!outcome) {
                AskAbout(waiting);
                return false;
            }
            Classifier->SupplyValidation(waiting, *outcome);
            if (outcome->Answered && !ahead.ServerAnswered) {
                ahead.ServerAnswered = true;
                AskAhead();
            }
        }
        while (held.Fed < held.Lines.size() && Classifier->TopLine(held.Lines.at(held.Fed)))
            ++held.Fed;
        if (held.Fed < held.Lines.size()) {
            AskAbout(Classifier->PendingStamp());
            continue;
        }
        // The answer under way: its next lines go to the classifier.
        if (!held.Ended)
            return false;
        const bool failed = held.Failed;
        ahead.Held.removeFirst();
        // The scan ends at that message: the messages after it are not read.
        if (failed) {
            ahead.Held.clear();
            return true;
        }
        AskAhead();
    }
    return true;
}

QCoro::Task<> TPopData::ReadHeldMessages(qsizetype keep)
{
    for (;;) {
        FeedHeldMessages();
        if (m_scanAhead->Held.size() <= keep)
            co_return;
        const QByteArray waiting = Classifier->PendingStamp();
        if (!waiting.isEmpty()) {
            co_await m_scanAhead->Validations.WaitFor(waiting);
        } else if (m_scanAhead->Unanswered > 0) {
            // The first held message waits for answers of the window.
            DoneEvent->reset();
            co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
        } else {
            throw kv::Exception(QStringLiteral("The scan holds a message that waits for nothing"));
        }
        CheckGoingOn();
    }
}

// A scan that cannot read the mailbox says so: the list fails, and the
// runner tells the mail program, the tray and the error log, and ends the
// session before anything is deleted. An empty or partial mailbox is never
// shown as the truth.
void TPopData::FailScanAnswer(bool atStatus, const QString &message)
{
    if (!atStatus) {
        if (m_listingError.isEmpty())
            m_listingError = message;
        return;
    }
    FailLocalCommands(message);
}

bool TPopData::SkipFailedListing(const QByteArray &line)
{
    if (m_listingError.isEmpty())
        return false;
    if (line == ".")
        FailScanAnswer(true, std::exchange(m_listingError, QString()));
    return true;
}

void TPopData::StatLine(const QByteArray &line)
{
    if (LogWanted())
        LogLine(QStringLiteral("STAT: ") + GetAccountName() + QString::fromLatin1(line));
    m_awaitingStatus = false;
    QByteArray rest = line;
    QByteArray word;
    CutToken(rest, ' ', word);
    QByteArray count;
    CutToken(rest, ' ', count);
    bool ok = false;
    const int messages = count.toInt(&ok, 10);
    if (line.startsWith('-') || !startsWithDigit(count) || !ok || messages < 0) {
        FailScanAnswer(true, GetAccountName() + QStringLiteral("\r\nPOP ERROR in STAT: ") + QString::fromLatin1(line));
        return;
    }
    ResetMessageList();
    m_statCount = messages;
    if (messages >= 1)
        CommandDone();
    else
        EndLocalCommands(); // an empty mailbox is neither listed nor scanned
}

// The UIDs must come for the numbers 1, 2, 3 ... in order, one for every
// message that STAT counted: the scan finds message n's UID at index n - 1.
void TPopData::UidlLine(const QByteArray &line)
{
    if (LogWanted())
        LogLine(QStringLiteral("UIDL: ") + GetAccountName() + QString::fromLatin1(line));
    if (SkipFailedListing(line))
        return;
    const bool status = std::exchange(m_awaitingStatus, false);
    if (line.startsWith("+OK")) {
        MessageList->UidList.clear();
        UidlNumberRead = false;
        return;
    }
    // A server without UIDL: the list ends now rather than at its time-out.
    if (status && line.startsWith("-ERR")) {
        FailScanAnswer(true, GetAccountName() + QStringLiteral("\r\nPOP ERROR in UIDL: ") + QString::fromLatin1(line));
        return;
    }
    if (line.isEmpty())
        return;
    if (line == ".") {
        if (MessageList->UidList.size() != m_statCount)
            FailScanAnswer(true, QStringLiteral("UIDL List Error: %1 UIDs for %2 messages")
                                     .arg(MessageList->UidList.size())
                                     .arg(m_statCount));
        else
            CommandDone();
        return;
    }
    // Once per message: the number is read in place, the UID copied once.
    QByteArrayView uid = line;
    if (!UidlNumberRead && startsWithDigit(line)) {
        qsizetype cut = 0;
        while (cut < line.size() && line.at(cut) != ' ' && line.at(cut) != '\0')
            ++cut;
        bool ok = false;
        UidlNumber = uid.first(cut).toInt(&ok, 10);
        if (!ok)
            UidlNumber = -1; // never in sequence
        UidlNumberRead = true;
        uid = cut < line.size() ? uid.sliced(cut + 1) : QByteArrayView();
    }
    if (!uid.isEmpty() && UidlNumberRead && MessageList->UidList.size() + 1 == UidlNumber) {
        MessageList->UidList.append(uid.toByteArray());
        UidlNumberRead = false;
        return;
    }
    FailScanAnswer(false, QStringLiteral("UIDL List Error"));
}

// The LIST lines must number the messages 1, 2, 3 ... in order, as many as
// STAT counted.
void TPopData::ListLine(const QByteArray &line)
{
    if (LogWanted())
        LogLine(QStringLiteral("CONT: ") + GetAccountName() + QString::fromLatin1(line));
    if (SkipFailedListing(line))
        return;
    const bool status = std::exchange(m_awaitingStatus, false);
    const auto error = [this] { return GetAccountName() + QStringLiteral(": Error in LIST cmd."); };
    if (line == "QUIT" || line == ".") {
        if (MessageList->Lines.size() != m_statCount)
            FailScanAnswer(true, error() + QStringLiteral(" %1 lines for %2 messages")
                                             .arg(MessageList->Lines.size())
                                             .arg(m_statCount));
        else
            CommandDone();
        return;
    }
    // The status line ("+OK 5 messages:") is never a message line.
    if (status && CompareLeading(line, "+OK") == 0)
        return;
    // Once per message: the number is compared without building either.
    const qsizetype blank = line.indexOf(' ');
    char next[24];
    const char *nextEnd = std::to_chars(next, next + sizeof next, MessageList->Lines.size() + 1).ptr;
    const QByteArrayView number = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
    if (IsListLine(line) && number == QByteArrayView(next, nextEnd - next))
        MessageList->Lines.append(line);
    else
        FailScanAnswer(status, error() + QStringLiteral(" ") + QString::fromLatin1(line.left(60)));
}

QCoro::Task<> TPopData::VerifyList()
{
    if (!Sentlist->LoadAndExpire(Account ? Account->Serial : 0))
        LogLine(Sentlist->LastError());
    ChallengeList->clear();
    if (!Classifier)
        NewClassifier();
    m_scanAhead = std::make_unique<rScanAhead>(
        [this](const QByteArray &stamp) { return AskValidation(ClassifyEnv->RequestValidation(stamp)); });
    rScanAhead &ahead = *m_scanAhead;
    LineHandler = &TPopData::TopLine;
    // 30 body lines let the bounce rules find a bounced address in the body.
    const QByteArray suffix = Host() && Settings().Responses() == rmChallenge ? " 30" : " 0";
    SavedRecords = Account ? TSavedRecordIndex(Account->HeldMessages) : TSavedRecordIndex();
    try {
        const bool reusedAll = ReuseAllSavedRecords();
        if (!reusedAll)
            MessageList->MessageArray.reserve(MessageList->Lines.size());
        for (qsizetype i = reusedAll ? MessageList->Lines.size() : 0; i < MessageList->Lines.size(); ++i) {
            // Earlier answers of a window may be under way.
            if (!ahead.Pipelined)
                ClearBuffers();
            if (!ahead.Held.isEmpty())
                co_await ReadHeldMessages(HeldMessageLimit - 1);
            if (ahead.TopFailed || PopState == psListEnded)
                break;
            if (ahead.Held.isEmpty() && ReuseSavedClass(i)) {
                MarkToDelete(i);
                MarkPending(i);
                continue;
            }
            // At the first message to read: a scan that reads nothing asks
            // nothing.
            if (!std::exchange(ahead.CapabilitiesAsked, true) && ManyToRead(i))
                co_await AskPipelining();
            if (ahead.Held.isEmpty() && !ahead.Pipelined) {
                Classifier->BeginMessage(i);
            } else {
                // Waits its turn behind the held messages.
                rHeldMessage held;
                held.Slot = i;
                held.Reuse = HasSavedRecord(i);
                ahead.Held.append(std::move(held));
                if (ahead.Held.last().Reuse)
                    continue;
            }
            const QByteArray number = QByteArray::number(i + 1);
            LogLine(QStringLiteral("TOP: ") + QString::fromLatin1(number));
            if (ahead.Pipelined) {
                if (!SendWindowed("TOP " + number + suffix + "\r\n"))
                    break;
                ++ahead.Unanswered;
                continue;
            }
            ahead.Answer = TStampScanner();
            DoneEvent->reset();
            SendLocal(&TPopData::TopLine, "TOP " + number + suffix + "\r\n");
            co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
            CheckGoingOn();
            // An error answer to TOP ends the scan at that message.
            if (PopState == psListEnded || (!ahead.Held.isEmpty() && ahead.Held.last().Failed))
                break;
        }
        co_await ReadHeldMessages(0);
    } catch (const EWaitTimeOut &) {
        EndLocalCommands();
        throw;
    } catch (const std::exception &e) {
        EndLocalCommands();
        const QString message = QString::fromUtf8(e.what());
        ReportError(GetAccountName() + QStringLiteral("- Process Verify Exception:\r\n") + message, message);
        AbortSession(message);
        throw;
    }
    SavedRecords = {};
    MessageList->Recount();
    MarkAllToDelete(false);
    MessageList->NoteUncheckedClasses();
    MessageList->HiddenCount = MessageList->MessageCount - MessageList->VisibleCount;
    Sentlist->SaveIfChanged();
    CommandDone();
    if (!Account)
        co_return;
    if (PreviewAvailable())
        Account->HeldMessages = MessageList->MessageArray;
    SaveClassification(GetAccountName(), Account->HeldMessages);
}

bool TPopData::ManyToRead(qsizetype from) const
{
    qsizetype toRead = 0;
    for (qsizetype i = from; i < MessageList->Lines.size() && toRead < PipelineFromMessages; ++i)
        toRead += HasSavedRecord(i) ? 0 : 1;
    return toRead >= PipelineFromMessages;
}

// One round trip that lets the TOPs of a big scan go out a window at a time.
// A server that does not list PIPELINING, or has no CAPA, gets them one by
// one as before.
QCoro::Task<> TPopData::AskPipelining()
{
    DoneEvent->reset();
    SendLocal(&TPopData::CapaLine, "CAPA\r\n");
    co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
    CheckGoingOn();
    if (m_scanAhead->Pipelined)
        LogLine(QStringLiteral("The server takes the TOPs a window at a time"));
}

void TPopData::CapaLine(const QByteArray &line)
{
    if (LogWanted())
        LogLine(QStringLiteral("CAPA: ") + QString::fromLatin1(line));
    const bool status = std::exchange(m_awaitingStatus, false);
    if ((status && !line.startsWith("+OK")) || line == ".") {
        LineHandler = &TPopData::TopLine;
        DoneEvent->set();
        return;
    }
    if (!status && TrimmedView(line).compare(QByteArrayView("PIPELINING"), Qt::CaseInsensitive) == 0)
        m_scanAhead->Pipelined = true;
}

// Nothing new on the server: the list shares the saved records instead of
// copying them one by one, as ReuseSavedClass would have.
bool TPopData::ReuseAllSavedRecords()
{
    TDynamicMessageArray &array = MessageList->MessageArray;
    if (!array.isEmpty() || SavedRecords.isEmpty() || !SavedRecords.MatchesAll(MessageList->UidList)
        || MessageList->UidList.size() != MessageList->Lines.size())
        return false;
    array = SavedRecords.Records();
    MessageList->MessageCount += qint32(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        MarkToDelete(i);
        MarkPending(i);
    }
    return true;
}

bool TPopData::HasSavedRecord(qsizetype slot) const
{
    return slot < MessageList->UidList.size() && !SavedRecords.isEmpty()
           && SavedRecords.Find(MessageList->UidList.at(slot));
}

bool TPopData::ReuseSavedClass(qsizetype slot)
{
    if (!HasSavedRecord(slot))
        return false;
    const rMessage *saved = SavedRecords.Find(MessageList->UidList.at(slot));
    // Numbers and marks come as saved; Recount numbers them again. A record
    // reused despite an unchecked stamp carries the user's decision. In
    // server order the record is added as it is, not made and then set.
    TDynamicMessageArray &array = MessageList->MessageArray;
    rMessage *record = nullptr;
    if (slot == array.size()) {
        array.append(*saved);
        record = &array.last();
    } else {
        record = &(MessageList->Slot(slot) = *saved);
    }
    record->StampUnchecked = false;
    ++MessageList->MessageCount;
    return true;
}
