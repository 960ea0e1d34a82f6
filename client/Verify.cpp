// The mailbox scan: before the mail program's first mailbox command, and
// again after its RSET, the session reads the mailbox with its own STAT,
// UIDL, LIST and a TOP of every message that has no saved record, has the
// classifier read each TOP answer, and keeps the account's held records
// (".pvw") for the next scan.
#include "Account.h"
#include "Await.h"
#include "Classification.h"
#include "ClientForm.h"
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
    return Client && Client->PreviewAvailable();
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
        if (Client)
            Client->WriteErrorLog(QStringLiteral("POP session \"%1\": %2").arg(GetAccountName(), message));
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
    ClassifyEnv = std::make_unique<TClientClassifyEnvironment>(Client.data(), Account.data(), std::move(hooks));
    Classifier = std::make_unique<TClassifier>(*MessageList, *Sentlist, *StampCache, *ChallengeList, *ClassifyEnv);
}

void TPopData::TopLine(const QByteArray &line)
{
    Classifier->TopLine(line);
}

void TPopData::FailScanAnswer(bool atStatus, const QString &message)
{
    if (!atStatus) {
        m_listingError = message;
        return;
    }
    EndLocalCommands();
    throw kv::Exception(message);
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
    if (line.startsWith('-') || !startsWithDigit(count) || !ok)
        FailScanAnswer(true, GetAccountName() + QStringLiteral("\r\nPOP ERROR in STAT"));
    ResetMessageList();
    if (messages >= 1)
        CommandDone();
    else
        EndLocalCommands(); // an empty mailbox is neither listed nor scanned
}

// The UIDs must come for the numbers 1, 2, 3 ... in order: the scan finds
// message n's UID at index n - 1.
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
    if (status && line.startsWith("-ERR"))
        FailScanAnswer(true, GetAccountName() + QStringLiteral("\r\nPOP ERROR in UIDL"));
    if (line.isEmpty())
        return;
    if (line == ".") {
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
    if (UidlNumberRead)
        FailScanAnswer(false, QStringLiteral("UIDL List Error"));
}

void TPopData::ListLine(const QByteArray &line)
{
    if (LogWanted())
        LogLine(QStringLiteral("CONT: ") + GetAccountName() + QString::fromLatin1(line));
    if (SkipFailedListing(line))
        return;
    const bool status = std::exchange(m_awaitingStatus, false);
    if (line == "QUIT" || line == ".") {
        CommandDone();
        return;
    }
    // The status line ("+OK 5 messages:") is never a message line.
    if (CompareLeading(line, "+OK") == 0)
        return;
    if (IsListLine(line))
        MessageList->Lines.append(line);
    else
        FailScanAnswer(status, GetAccountName() + QStringLiteral(": Error in LIST cmd."));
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
    const QByteArray suffix = Client && Client->ResponseMsgsItem() == 2 ? " 30" : " 0";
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
        DoneEvent->reset();
        const QByteArray number = QByteArray::number(i + 1);
        LogLine(QStringLiteral("TOP: ") + QString::fromLatin1(number));
        SendLocal(&TPopData::TopLine, "TOP " + number + suffix + "\r\n");
        try {
            co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds, QString::fromLatin1(TopTimeOutText));
            CheckGoingOn();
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
