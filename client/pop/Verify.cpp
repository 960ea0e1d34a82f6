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
#include "Sentlist.h"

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
    if (Account) {
        if (PreviewAvailable()) {
            LoadSavedClassification(GetAccountName(), Account->HeldMessages);
            ExpirePending();
        } else {
            Account->HeldMessages.clear();
        }
    }
    SetLocalCmds({lcGetStats, lcUIDL, lcGetList, lcVerify, lcEnd});
    try {
        co_await RunLocalCommands();
    } catch (...) {
        // The runner has reported the failure and aborted the session; the
        // session goes on with what the list holds.
    }
    ReverifyRequested = false;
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
    hooks.AnswerEnded = [this] { DoneEvent->set(); };
    hooks.EndLocalCommands = [this] { EndLocalCommands(); };
    Classifier.reset();
    ClassifyEnv = std::make_unique<TClientClassifyEnvironment>(Host(), Account.data(), std::move(hooks));
    Classifier = std::make_unique<TClassifier>(*MessageList, *Sentlist, *StampCache, *ChallengeList, *ClassifyEnv);
}

// A line that waits for its stamp's validation keeps the lines after it
// waiting too; the TOP loop asks the validating server and feeds them on.
void TPopData::TopLine(const QByteArray &line)
{
    if (!m_waitingTopLines.isEmpty() || !Classifier->TopLine(line)) {
        const bool first = m_waitingTopLines.isEmpty();
        m_waitingTopLines.append(line);
        if (first)
            DoneEvent->set();
    }
}

QCoro::Task<> TPopData::ValidateWaitingStamps()
{
    while (!m_waitingTopLines.isEmpty()) {
        const QByteArray stamp = Classifier->PendingStamp();
        LogLine(QStringLiteral("VALIDATE: ") + QString::fromLatin1(stamp));
        const rValidation outcome = co_await AskValidation(ClassifyEnv->RequestValidation(stamp));
        CheckGoingOn();
        Classifier->SupplyValidation(stamp, outcome);
        while (!m_waitingTopLines.isEmpty() && Classifier->TopLine(m_waitingTopLines.constFirst()))
            m_waitingTopLines.removeFirst();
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
    QByteArray uid = line;
    if (!UidlNumberRead && startsWithDigit(line)) {
        QByteArray number;
        CutToken(uid, ' ', number);
        bool ok = false;
        UidlNumber = number.toInt(&ok, 10);
        if (!ok)
            UidlNumber = -1; // never in sequence
        UidlNumberRead = true;
    }
    if (!uid.isEmpty() && UidlNumberRead && MessageList->UidList.size() + 1 == UidlNumber) {
        MessageList->UidList.append(uid);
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
    const QString error = GetAccountName() + QStringLiteral(": Error in LIST cmd.");
    if (line == "QUIT" || line == ".") {
        if (MessageList->Lines.size() != m_statCount)
            FailScanAnswer(true, error + QStringLiteral(" %1 lines for %2 messages")
                                             .arg(MessageList->Lines.size())
                                             .arg(m_statCount));
        else
            CommandDone();
        return;
    }
    // The status line ("+OK 5 messages:") is never a message line.
    if (status && CompareLeading(line, "+OK") == 0)
        return;
    const qsizetype blank = line.indexOf(' ');
    if (IsListLine(line) && line.left(blank) == QByteArray::number(MessageList->Lines.size() + 1))
        MessageList->Lines.append(line);
    else
        FailScanAnswer(status, error + QStringLiteral(" ") + QString::fromLatin1(line.left(60)));
}

QCoro::Task<> TPopData::VerifyList()
{
    if (!Sentlist->LoadAndExpire(Account ? Account->Serial : 0))
        LogLine(Sentlist->LastError());
    ChallengeList->clear();
    if (!Classifier)
        NewClassifier();
    LineHandler = &TPopData::TopLine;
    // 30 body lines let the bounce rules find a bounced address in the body.
    const QByteArray suffix = Host() && Settings().ResponseMsgsItem == 2 ? " 30" : " 0";
    SavedRecords = Account ? TSavedRecordIndex(Account->HeldMessages) : TSavedRecordIndex();
    MessageList->MessageArray.reserve(MessageList->Lines.size());
    for (qsizetype i = 0; i < MessageList->Lines.size(); ++i) {
        ClearBuffers();
        if (ReuseSavedClass(i)) {
            MarkToDelete(i);
            MarkPending(i);
            continue;
        }
        Classifier->BeginMessage(i);
        m_waitingTopLines.clear();
        DoneEvent->reset();
        const QByteArray number = QByteArray::number(i + 1);
        LogLine(QStringLiteral("TOP: ") + QString::fromLatin1(number));
        SendLocal(&TPopData::TopLine, "TOP " + number + suffix + "\r\n");
        try {
            // The wait ends at the end of the answer, or when a stamp must be
            // validated first: the validation is awaited like any other
            // answer, and the rest of the answer is read after it.
            for (;;) {
                co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds,
                                               QString::fromLatin1(TopTimeOutText));
                CheckGoingOn();
                if (m_waitingTopLines.isEmpty())
                    break;
                DoneEvent->reset();
                co_await ValidateWaitingStamps();
            }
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
        // An error answer to TOP ends the scan at that message.
        if (PopState == psListEnded)
            break;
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

bool TPopData::ReuseSavedClass(qsizetype slot)
{
    if (slot >= MessageList->UidList.size() || SavedRecords.isEmpty())
        return false;
    const rMessage *saved = SavedRecords.Find(MessageList->UidList.at(slot));
    if (!saved)
        return false;
    // Numbers and marks come as saved; Recount numbers them again. A record
    // reused despite an unchecked stamp carries the user's decision.
    rMessage &record = MessageList->Slot(slot) = *saved;
    record.StampUnchecked = false;
    ++MessageList->MessageCount;
    return true;
}
