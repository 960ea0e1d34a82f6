// The end-of-session work of the POP session and the ledger marks that the
// scan applies: held mail whose challenge is over is read again, queued
// senders' mail is marked for deletion, new senders get their challenge or
// recruitment mail (or are only recorded), and the marked messages are
// deleted on the server one DELE at a time.
#include "Account.h"
#include "Classification.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "PopData.h"
#include "Mailer.h"
#include "Sentlist.h"
#include "SessionHost.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <string_view>

namespace {

// Invitations.lst's key of a line: up to the first '=' after the first '@',
// so that an '=' in the address's local part does not end it.
QByteArray lineKey(const QByteArray &line)
{
    const qsizetype at = line.indexOf('@');
    const qsizetype equals = line.indexOf('=', at < 0 ? 0 : at);
    return equals < 0 ? line : line.left(equals);
}

QByteArray entryAddress(const QByteArray &entry)
{
    const qsizetype open = entry.indexOf('<');
    if (open < 0)
        return {};
    const qsizetype close = entry.indexOf('>', open + 1);
    return close < 0 ? entry.mid(open + 1) : entry.mid(open + 1, close - open - 1);
}

bool InSerials(int serial, const QList<int> &serials)
{
    return serials.contains(serial);
}

} // namespace

void TPopData::ExpirePending()
{
    if (!Account)
        return;
    if (!Sentlist->LoadAndExpire(Account->Serial))
        LogLine(Sentlist->LastError());
    const auto expired = [this](const rMessage &message) {
        return !message.DeleteMark && message.Class == 'P' && !Sentlist->InToDelete(message.Sender)
               && !Sentlist->Contains(message.Sender);
    };
    // Read through first: a copy of the records to change is made only when
    // one has expired, and the look-ups go on from that one.
    const TDynamicMessageArray &records = std::as_const(Account->HeldMessages);
    const qsizetype first = std::find_if(records.begin(), records.end(), expired) - records.begin();
    if (first == records.size())
        return;
    TDynamicMessageArray held = records;
    held[first].Class = 'X';
    for (qsizetype i = first + 1; i < held.size(); ++i)
        if (expired(held.at(i)))
            held[i].Class = 'X';
    Account->HeldMessages = held;
}

// Both write a record only when it changes (see TMessageList::MessageArray).
void TPopData::MarkToDelete(qsizetype slot)
{
    const rMessage &message = std::as_const(MessageList->MessageArray).at(slot);
    // A forced download is never deleted by the queue.
    if (!message.DeleteMark && message.Class != 'F' && Sentlist->InToDelete(message.Sender))
        MessageList->MessageArray[slot].DeleteMark = true;
}

void TPopData::MarkPending(qsizetype slot)
{
    const rMessage &message = std::as_const(MessageList->MessageArray).at(slot);
    // The class first: it settles most messages without a ledger look-up.
    static constexpr std::string_view Settled = "BCFGISW";
    if (!message.DeleteMark && message.Class != 'P' && Settled.find(message.Class) == std::string_view::npos
        && Sentlist->Contains(message.Sender))
        MessageList->MessageArray[slot].Class = 'P';
}

// At QUIT (save) the account's queued keys are taken over by the records'
// marks; they stay in ToDelete.lst until DeleteMarked has sent the deletions
// they stand for. Only the keys seen here are taken: one that Replyward
// queues meanwhile waits for the next check.
void TPopData::MarkAllToDelete(bool save)
{
    for (qsizetype i = 0; i < MessageList->MessageArray.size(); ++i)
        MarkToDelete(i);
    if (!save)
        return;
    const int serial = Account ? Account->Serial : 0;
    m_takenKeys.clear();
    for (const QByteArray &key : Sentlist->DeleteList().lines())
        if (serial == 0 || TSentlist::SerialOfKey(key) == serial)
            m_takenKeys.append(key);
    Sentlist->SaveIfChanged();
}

bool TPopData::PruneChallengeList()
{
    const TDynamicMessageArray &messages = MessageList->MessageArray;
    // The senders of mail marked for deletion, folded as CompareText finds
    // them equal: one pass over the messages, not one per entry.
    QSet<QByteArray> deleted;
    for (const rMessage &message : messages)
        if (message.DeleteMark)
            deleted.insert(FoldCase(message.Sender));
    for (qsizetype i = ChallengeList->count() - 1; i >= 0; --i) {
        const QByteArray address = entryAddress(ChallengeList->at(i));
        if ((address.isEmpty() && !messages.isEmpty()) || deleted.contains(FoldCase(address)))
            ChallengeList->removeAt(i);
    }
    return !ChallengeList->isEmpty();
}

QCoro::Task<> TPopData::SendResponses()
{
    TSessionHost *host = Host();
    if (!host || !Account || !PruneChallengeList())
        co_return;
    QPointer<TPopData> self(this);
    const rSessionSettings settings = Settings();
    const TResponseMessages responses = settings.Responses();
    const QString messageFile = host->RecruitMessagePath();
    if (responses == rmRecruitment && !QFile::exists(messageFile)) {
        kv::dialogs().showMessage(QStringLiteral(
            "Send Recruitment Message Option Disabled.\r\nA recruitement message file must be created."));
        host->TurnOffResponseMessages();
        co_return;
    }
    // "None" mails nobody: with held bad mail the senders are only recorded.
    int mode = mmRecruitment;
    if (responses == rmChallenge)
        mode = mmChallenge;
    else if (responses == rmNoResponse) {
        if (settings.Handling() != mhHoldBad) {
            LogLine(QStringLiteral("No response messages: nobody is mailed or recorded."));
            co_return;
        }
        mode = mmRecordOnly;
    }
    rRecruiterSetup setup = host->RecruiterSetup(*Account);
    setup.UnreadableLogin = QString::fromLatin1(m_unreadableLogin);
    const QByteArrayList entries = ChallengeList->lines();
    const QByteArray ownAddress = Account->EMailAddress.toUtf8();
    const int serial = Account->Serial;
    try {
        co_await SendChallenges(setup, entries, ownAddress, mode, Credentials, serial);
    } catch (const std::exception &e) {
        // The batch failed alone: the deletions and the QUIT still go on.
        const QString message = QString::fromUtf8(e.what());
        if (self)
            LogLine(QStringLiteral("Mailer: ") + message);
        if (TSessionHost *client = Host())
            client->WriteErrorLog(QStringLiteral("Mailer: ") + message);
    }
}

// Every deletion of the session asks here: never under "Bypass", never for a
// message whose stamp got no answer in this session. With good mail shown and
// bad mail deleted, and no challenges, every message the mail program did not
// see goes too.
bool TPopData::WillDelete(const rMessage &message) const
{
    if (!Host())
        return false;
    const rSessionSettings settings = Settings();
    const bool deleteHidden = settings.Responses() != rmChallenge && settings.Handling() == mhDeleteBad;
    return (message.DeleteMark || (deleteHidden && message.ClientNumber == 0))
        && MayDeleteOnServer(message, settings.MsgHandlingItem);
}

QCoro::Task<> TPopData::DeleteMarked()
{
    if (!Account || !Host())
        co_return;
    QPointer<TPopData> self(this);
    if (!Sentlist->LoadAndExpire(Account->Serial))
        LogLine(Sentlist->LastError());
    // A message that the queue marked but that may not go now keeps the
    // queue for the next session.
    bool withheld = false;
    for (qsizetype i = 0; i < MessageList->MessageArray.size(); ++i) {
        const rMessage &message = std::as_const(MessageList->MessageArray).at(i);
        if (!WillDelete(message)) {
            withheld = withheld || message.DeleteMark;
            continue;
        }
        // Not used past the wait: the list may change meanwhile.
        Sentlist->MarkEntry(message.Sender);
        DeleteNumber = QByteArray::number(i + 1);
        SetLocalCmds({lcDelete});
        co_await RunLocalCommands();
        if (!self)
            co_return;
    }
    if (!withheld) {
        for (const QByteArray &key : std::as_const(m_takenKeys)) {
            const qsizetype index = Sentlist->DeleteList().indexOf(key);
            if (index >= 0)
                Sentlist->DeleteToDeleteAt(index);
        }
    }
    m_takenKeys.clear();
    Sentlist->SaveIfChanged();
}

void TPopData::PruneSentlist()
{
    if (std::exchange(m_sentlistPruned, true))
        return;
    TSessionHost *host = Host();
    if (!host)
        return;
    const QList<int> serials = host->GetSerials();
    // No accounts loaded: nothing tells which lines are orphans.
    if (serials.isEmpty())
        return;
    if (!Sentlist->LoadAndExpire(0)) {
        LogLine(Sentlist->LastError());
        return;
    }
    for (qsizetype i = Sentlist->count() - 1; i >= 0; --i) {
        if (!InSerials(TSentlist::SerialOfKey(lineKey(Sentlist->at(i))), serials))
            Sentlist->DeleteEntry(i);
    }
    for (qsizetype i = Sentlist->DeleteList().count() - 1; i >= 0; --i) {
        if (!InSerials(TSentlist::SerialOfKey(Sentlist->DeleteList().at(i)), serials))
            Sentlist->DeleteToDeleteAt(i);
    }
    Sentlist->SaveIfChanged();
}
