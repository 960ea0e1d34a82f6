#include "MailboxScan.h"

#include "Account.h"
#include "LocalCommands.h"
#include "Await.h"
#include "Classification.h"
#include "EndOfSession.h"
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

TMailboxScan::TMailboxScan(TScanSession &session) : m_session(session) {}

TMailboxScan::~TMailboxScan() = default;

TLocalCommandRunner &TMailboxScan::runner() const
{
    return m_session.Runner();
}

TMessageList &TMailboxScan::list() const
{
    return m_session.List();
}

QCoro::Task<> TMailboxScan::Verify()
{
    ResetMessageList();
    m_listingError.clear();
    m_scanSaved = false;
    NewClassifier();
    if (m_session.Account() && !m_session.PreviewAvailable())
        m_session.Account()->HeldMessages.clear();
    // The server takes its time over the first STAT of a session (it reads
    // the mailbox): the saved records and the ledger are read meanwhile.
    runner().SetWhileFirstAnswer([this] {
        m_session.PruneLedger();
        m_session.Stamps().Load();
        if (m_session.Account() && m_session.PreviewAvailable()) {
            LoadSavedClassification(m_session.GetAccountName(), m_session.Account()->HeldMessages);
            m_session.ExpirePending();
        }
    });
    runner().SetLocalCmds({lcGetStats, lcUIDL, lcGetList, lcVerify, lcEnd});
    try {
        co_await runner().RunLocalCommands();
    } catch (...) {
        // The runner has reported the failure and aborted the session; the
        // session goes on with what the list holds.
    }
    runner().SetWhileFirstAnswer({});
    m_session.RescanBegun();
    try {
        Classifier->ApplyPreviewDecisions();
        Classifier->ApplyWhitelist();
        list().Recount();
        m_session.Ledger().SaveIfChanged();
        // The decisions carried out are kept as such: a sender whitelisted
        // by the preview is confirmed once, not at every check.
        if (m_scanSaved && m_session.Account() && m_session.PreviewAvailable()
            && m_session.Account()->HeldMessages != list().MessageArray) {
            m_session.Account()->HeldMessages = list().MessageArray;
            SaveClassification(m_session.GetAccountName(), m_session.Account()->HeldMessages);
        }
    } catch (const std::exception &e) {
        // The mail program is served with what the scan found all the same.
        const QString message = QString::fromUtf8(e.what());
        m_session.LogLine(message);
        if (TSessionHost *host = m_session.Host())
            host->WriteErrorLog(QStringLiteral("POP session \"%1\": %2").arg(m_session.GetAccountName(), message));
    }
}

void TMailboxScan::ResetMessageList()
{
    list().Reset();
}

void TMailboxScan::NewClassifier()
{
    TClientClassifyEnvironment::rHooks hooks;
    hooks.Log = [this](const QString &line) { m_session.LogLine(line); };
    hooks.LogWanted = [this] { return m_session.LogWanted(); };
    hooks.EndLocalCommands = [this] { runner().EndLocalCommands(); };
    Classifier.reset();
    ClassifyEnv = std::make_unique<TClientClassifyEnvironment>(m_session.Host(), m_session.Account(), std::move(hooks));
    Classifier = std::make_unique<TClassifier>(m_session.List(), m_session.Ledger(), m_session.Stamps(), m_session.Challenges(), *ClassifyEnv);
}

// In server order, each line goes to the classifier as it comes, until a
// stamp must be validated first: from then on the lines, and the answers
// of the next TOPs, wait in the held messages, whose stamps are asked about
// ahead while the scan reads on.
void TMailboxScan::TopLine(const QByteArray &line)
{
    if (TopAnswerTooLong(line))
        return;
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
            held.Slot = list().CurrentIndex;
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
        m_topBytes = 0;
        runner().SignalDone();
    }
}

// A header and a few lines of a message: an answer that goes on past the
// bound would only grow the held lines or a folded header without end.
bool TMailboxScan::TopAnswerTooLong(const QByteArray &line)
{
    m_topBytes += line.size() + 2;
    if (m_topBytes <= MaxTopAnswer)
        return false;
    FailScanAnswer(true, m_session.GetAccountName()
                             + QStringLiteral(": the mail server's answer to TOP is longer than %1 bytes").arg(MaxTopAnswer));
    return true;
}

// A window of TOPs: the line belongs to the answer of the first held
// message still waiting for one.
void TMailboxScan::WindowTopLine(const QByteArray &line)
{
    if (TopAnswerTooLong(line))
        return;
    rScanAhead &ahead = *m_scanAhead;
    rHeldMessage *held = nullptr;
    for (rHeldMessage &each : ahead.Held) {
        if (!each.Reuse && !each.Ended) {
            held = &each;
            break;
        }
    }
    if (!held) {
        m_session.LogLine(QStringLiteral("Not an answer of the scan: ") + QString::fromLatin1(line.left(60)));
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
    m_topBytes = 0;
    --ahead.Unanswered;
    runner().SignalDone();
}

void TMailboxScan::AskAbout(const QByteArray &stamp)
{
    if (stamp.isEmpty() || m_scanAhead->Validations.Asked(stamp))
        return;
    m_session.LogLine(QStringLiteral("VALIDATE: ") + QString::fromLatin1(stamp));
    m_scanAhead->Validations.Ask(stamp);
}

void TMailboxScan::AskAhead()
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
            if (!m_session.Stamps().Contains(stamp))
                AskAbout(stamp);
        }
    }
}

bool TMailboxScan::FeedHeldMessages()
{
    rScanAhead &ahead = *m_scanAhead;
    // Whatever is fed in one go is classified against one state of the file.
    const TWhitelistPass pass(*ClassifyEnv);
    while (!ahead.Held.isEmpty()) {
        rHeldMessage &held = ahead.Held.first();
        if (held.Reuse) {
            ReuseSavedClass(held.Slot);
            m_session.MarkFromLedger(held.Slot);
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

QCoro::Task<> TMailboxScan::ReadHeldMessages(qsizetype keep)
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
            runner().ArmDone();
            co_await runner().WaitDone(SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
        } else {
            throw kv::Exception(QStringLiteral("The scan holds a message that waits for nothing"));
        }
        m_session.CheckGoingOn();
    }
}

// A scan that cannot read the mailbox says so: the list fails, and the
// runner tells the mail program, the tray and the error log, and ends the
// session before anything is deleted. An empty or partial mailbox is never
// shown as the truth.
void TMailboxScan::FailScanAnswer(bool atStatus, const QString &message)
{
    if (!atStatus) {
        if (m_listingError.isEmpty())
            m_listingError = message;
        return;
    }
    runner().FailLocalCommands(message);
}

bool TMailboxScan::SkipFailedListing(const QByteArray &line)
{
    m_listingBytes += line.size();
    if (m_listingBytes > MaxListingBytes) {
        m_listingError.clear();
        FailScanAnswer(true, m_session.GetAccountName()
                                 + QStringLiteral(": the mailbox is too large: its listing holds more than %1 bytes")
                                       .arg(MaxListingBytes));
        return true;
    }
    // A listing has a line per message that STAT counted, and the "."; one
    // that goes on beyond a margin is not read further.
    if (line != "." && ++m_listingLines > m_statCount + ListingMargin) {
        m_listingError.clear();
        FailScanAnswer(true, m_session.GetAccountName()
                                 + QStringLiteral(": the mail server's listing has more lines than the mailbox has "
                                                  "messages (%1)")
                                       .arg(m_statCount));
        return true;
    }
    if (m_listingError.isEmpty())
        return false;
    if (line == ".")
        FailScanAnswer(true, std::exchange(m_listingError, QString()));
    return true;
}

void TMailboxScan::StatLine(const QByteArray &line)
{
    if (m_session.LogWanted())
        m_session.LogLine(QStringLiteral("STAT: ") + m_session.GetAccountName() + QString::fromLatin1(line));
    runner().TakeStatus();
    QByteArray rest = line;
    QByteArray word;
    CutToken(rest, ' ', word);
    QByteArray count;
    CutToken(rest, ' ', count);
    bool ok = false;
    const int messages = count.toInt(&ok, 10);
    if (line.startsWith('-') || !startsWithDigit(count) || !ok || messages < 0) {
        FailScanAnswer(true, m_session.GetAccountName() + QStringLiteral("\r\nPOP ERROR in STAT: ") + QString::fromLatin1(line));
        return;
    }
    if (messages > MaxScanMessages) {
        FailScanAnswer(true, m_session.GetAccountName()
                                 + QStringLiteral(": the mailbox is too large: the mail server counts %1 messages, "
                                                  "the client reads %2 at the most")
                                       .arg(messages)
                                       .arg(MaxScanMessages));
        return;
    }
    ResetMessageList();
    m_statCount = messages;
    if (messages >= 1)
        runner().CommandDone();
    else
        runner().EndLocalCommands(); // an empty mailbox is neither listed nor scanned
}

// The UIDs must come for the numbers 1, 2, 3 ... in order, one for every
// message that STAT counted: the scan finds message n's UID at index n - 1.
void TMailboxScan::UidlLine(const QByteArray &line)
{
    if (m_session.LogWanted())
        m_session.LogLine(QStringLiteral("UIDL: ") + m_session.GetAccountName() + QString::fromLatin1(line));
    if (runner().AwaitingStatus())
        m_listingLines = m_listingBytes = 0;
    if (SkipFailedListing(line))
        return;
    const bool status = runner().TakeStatus();
    if (line.startsWith("+OK")) {
        list().UidList.clear();
        UidlNumberRead = false;
        return;
    }
    // A server without UIDL: the list ends now rather than at its time-out.
    if (status && line.startsWith("-ERR")) {
        FailScanAnswer(true, m_session.GetAccountName() + QStringLiteral("\r\nPOP ERROR in UIDL: ") + QString::fromLatin1(line));
        return;
    }
    if (line.isEmpty())
        return;
    if (line == ".") {
        if (list().UidList.size() != m_statCount)
            FailScanAnswer(true, QStringLiteral("UIDL List Error: %1 UIDs for %2 messages")
                                     .arg(list().UidList.size())
                                     .arg(m_statCount));
        else
            runner().CommandDone();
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
    if (!uid.isEmpty() && UidlNumberRead && list().UidList.size() + 1 == UidlNumber) {
        list().UidList.append(uid.toByteArray());
        UidlNumberRead = false;
        return;
    }
    FailScanAnswer(false, QStringLiteral("UIDL List Error"));
}

// The LIST lines must number the messages 1, 2, 3 ... in order, as many as
// STAT counted.
void TMailboxScan::ListLine(const QByteArray &line)
{
    if (m_session.LogWanted())
        m_session.LogLine(QStringLiteral("CONT: ") + m_session.GetAccountName() + QString::fromLatin1(line));
    if (runner().AwaitingStatus())
        m_listingLines = m_listingBytes = 0;
    if (SkipFailedListing(line))
        return;
    const bool status = runner().TakeStatus();
    const auto error = [this] { return m_session.GetAccountName() + QStringLiteral(": Error in LIST cmd."); };
    if (line == "QUIT" || line == ".") {
        if (list().Lines.size() != m_statCount)
            FailScanAnswer(true, error() + QStringLiteral(" %1 lines for %2 messages")
                                             .arg(list().Lines.size())
                                             .arg(m_statCount));
        else
            runner().CommandDone();
        return;
    }
    // The status line ("+OK 5 messages:") is never a message line.
    if (status && CompareLeading(line, "+OK") == 0)
        return;
    // Once per message: the number is compared without building either.
    const qsizetype blank = line.indexOf(' ');
    char next[24];
    const char *nextEnd = std::to_chars(next, next + sizeof next, list().Lines.size() + 1).ptr;
    const QByteArrayView number = QByteArrayView(line).first(blank < 0 ? line.size() : blank);
    if (IsListLine(line) && number == QByteArrayView(next, nextEnd - next))
        list().Lines.append(line);
    else
        FailScanAnswer(status, error() + QStringLiteral(" ") + QString::fromLatin1(line.left(60)));
}

QCoro::Task<> TMailboxScan::VerifyList()
{
    if (!m_session.Ledger().LoadAndExpire(m_session.Account() ? m_session.Account()->Serial : 0))
        m_session.LogLine(m_session.Ledger().LastError());
    m_session.Challenges().clear();
    if (!Classifier)
        NewClassifier();
    m_scanAhead = std::make_unique<rScanAhead>(
        [this](const QByteArray &stamp) { return AskValidation(ClassifyEnv->RequestValidation(stamp)); });
    rScanAhead &ahead = *m_scanAhead;
    runner().SetLineHandler([this](const QByteArray &line) { TopLine(line); });
    // 30 body lines let the bounce rules find a bounced address in the body.
    const QByteArray suffix = m_session.Host() && m_session.Settings().Responses() == rmChallenge ? " 30" : " 0";
    SavedRecords = m_session.Account() ? TSavedRecordIndex(m_session.Account()->HeldMessages, list().UidList)
                                     : TSavedRecordIndex();
    // The TOPs that the loop adds to a window without waiting go out in one
    // write: the server reads them at once and answers them in a few blocks,
    // where a write each cost a system call on both sides.
    QByteArray window;
    const auto sendWindow = [this, &window] {
        return window.isEmpty() || runner().SendWindowed(std::exchange(window, QByteArray()));
    };
    try {
        const bool reusedAll = ReuseAllSavedRecords();
        if (!reusedAll)
            list().MessageArray.reserve(list().Lines.size());
        for (qsizetype i = reusedAll ? list().Lines.size() : 0; i < list().Lines.size(); ++i) {
            // Earlier answers of a window may be under way.
            if (!ahead.Pipelined)
                m_session.ClearBuffers();
            if (!ahead.Held.isEmpty()) {
                // Only a full window waits for answers, and the TOPs added
                // to it meanwhile go out first.
                FeedHeldMessages();
                if (ahead.Held.size() >= HeldMessageLimit) {
                    if (!sendWindow())
                        break;
                    co_await ReadHeldMessages(HeldMessageLimit - 1);
                }
            }
            if (ahead.TopFailed || m_session.State() == psListEnded)
                break;
            if (ahead.Held.isEmpty() && ReuseSavedClass(i)) {
                m_session.MarkFromLedger(i);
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
            m_session.LogLine(QStringLiteral("TOP: ") + QString::fromLatin1(number));
            if (ahead.Pipelined) {
                window += "TOP " + number + suffix + "\r\n";
                ++ahead.Unanswered;
                continue;
            }
            ahead.Answer = TStampScanner();
            runner().ArmDone();
            runner().SendLocal([this](const QByteArray &line) { TopLine(line); },
                                        "TOP " + number + suffix + "\r\n");
            co_await runner().WaitDone(SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
            m_session.CheckGoingOn();
            // An error answer to TOP ends the scan at that message.
            if (m_session.State() == psListEnded || (!ahead.Held.isEmpty() && ahead.Held.last().Failed))
                break;
        }
        sendWindow();
        co_await ReadHeldMessages(0);
    } catch (const EWaitTimeOut &) {
        runner().EndLocalCommands();
        throw;
    } catch (const std::exception &e) {
        runner().EndLocalCommands();
        const QString message = QString::fromUtf8(e.what());
        m_session.ReportError(m_session.GetAccountName() + QStringLiteral("- Process Verify Exception:\r\n") + message, message);
        m_session.AbortSession(message);
        throw;
    }
    SavedRecords = {};
    list().Recount();
    m_session.MarkQueuedSenders();
    list().NoteUncheckedClasses();
    list().HiddenCount = list().MessageCount - list().VisibleCount;
    m_session.Ledger().SaveIfChanged();
    runner().CommandDone();
    if (!m_session.Account())
        co_return;
    if (m_session.PreviewAvailable())
        m_session.Account()->HeldMessages = list().MessageArray;
    SaveClassification(m_session.GetAccountName(), m_session.Account()->HeldMessages);
    m_scanSaved = true;
}

bool TMailboxScan::ManyToRead(qsizetype from) const
{
    qsizetype toRead = 0;
    for (qsizetype i = from; i < list().Lines.size() && toRead < PipelineFromMessages; ++i)
        toRead += HasSavedRecord(i) ? 0 : 1;
    return toRead >= PipelineFromMessages;
}

// One round trip that lets the TOPs of a big scan go out a window at a time.
// A server that does not list PIPELINING, or has no CAPA, gets them one by
// one as before.
QCoro::Task<> TMailboxScan::AskPipelining()
{
    runner().ArmDone();
    runner().SendLocal([this](const QByteArray &line) { CapaLine(line); }, "CAPA\r\n");
    co_await runner().WaitDone(SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
    m_session.CheckGoingOn();
    if (m_scanAhead->Pipelined)
        m_session.LogLine(QStringLiteral("The server takes the TOPs a window at a time"));
}

void TMailboxScan::CapaLine(const QByteArray &line)
{
    if (m_session.LogWanted())
        m_session.LogLine(QStringLiteral("CAPA: ") + QString::fromLatin1(line));
    const bool status = runner().TakeStatus();
    if ((status && !line.startsWith("+OK")) || line == ".") {
        runner().SetLineHandler([this](const QByteArray &line) { TopLine(line); });
        runner().SignalDone();
        return;
    }
    if (!status && TrimmedView(line).compare(QByteArrayView("PIPELINING"), Qt::CaseInsensitive) == 0)
        m_scanAhead->Pipelined = true;
}

// Nothing new on the server: the list shares the saved records instead of
// copying them one by one, as ReuseSavedClass would have.
bool TMailboxScan::ReuseAllSavedRecords()
{
    TDynamicMessageArray &array = list().MessageArray;
    if (!array.isEmpty() || SavedRecords.isEmpty() || !SavedRecords.MatchesAll(list().UidList)
        || list().UidList.size() != list().Lines.size())
        return false;
    for (qsizetype i = 0; i < list().Lines.size(); ++i)
        if (SavedRecords.Records().at(i).Size != ListLineSize(list().Lines.at(i)))
            return false;
    array = SavedRecords.Records();
    list().MessageCount += qint32(array.size());
    for (qsizetype i = 0; i < array.size(); ++i) {
        m_session.MarkFromLedger(i);
    }
    return true;
}

// A server may give an old UID to another message: a record made for a
// message of another size is not this message's.
const rMessage *TMailboxScan::SavedRecordOf(qsizetype slot) const
{
    if (slot >= list().UidList.size() || SavedRecords.isEmpty())
        return nullptr;
    const rMessage *saved = SavedRecords.Find(list().UidList.at(slot));
    return saved && saved->Size == ListLineSize(list().Lines.value(slot)) ? saved : nullptr;
}

bool TMailboxScan::HasSavedRecord(qsizetype slot) const
{
    return SavedRecordOf(slot) != nullptr;
}

bool TMailboxScan::ReuseSavedClass(qsizetype slot)
{
    const rMessage *saved = SavedRecordOf(slot);
    if (!saved)
        return false;
    // Numbers and marks come as saved; Recount numbers them again. A record
    // reused despite an unchecked stamp carries the user's decision. In
    // server order the record is added as it is, not made and then set.
    TDynamicMessageArray &array = list().MessageArray;
    rMessage *record = nullptr;
    if (slot == array.size()) {
        array.append(*saved);
        record = &array.last();
    } else {
        record = &(list().Slot(slot) = *saved);
    }
    record->StampUnchecked = false;
    ++list().MessageCount;
    return true;
}
