#include "EndOfSession.h"

#include "Account.h"
#include "Classification.h"
#include "LocalCommands.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "PopData.h"
#include "Mailer.h"
#include "Sentlist.h"
#include "SessionHost.h"
#include "StringListFix.h"

#include <QFile>
#include <QSet>

#include <algorithm>
#include <string_view>

namespace {

QByteArray entryAddress(const QByteArray &entry)
{
    const qsizetype open = entry.indexOf('<');
    if (open < 0)
        return {};
    const qsizetype close = entry.indexOf('>', open + 1);
    return close < 0 ? entry.mid(open + 1) : entry.mid(open + 1, close - open - 1);
}

} // namespace

TMessageList &TEndOfSession::list() const
{
    return m_session.List();
}

void TEndOfSession::ExpirePending()
{
    if (!m_session.Account())
        return;
    if (!m_session.Ledger().LoadAndExpire(m_session.Account()->Serial))
        m_session.LogLine(m_session.Ledger().LastError());
    const auto expired = [this](const rMessage &message) {
        return !message.DeleteMark && message.Class == 'P' && !m_session.Ledger().InToDelete(message.Sender)
               && !m_session.Ledger().Contains(message.Sender);
    };
    // Read through first: a copy of the records to change is made only when
    // one has expired, and the look-ups go on from that one.
    const TDynamicMessageArray &records = std::as_const(m_session.Account()->HeldMessages);
    const qsizetype first = std::find_if(records.begin(), records.end(), expired) - records.begin();
    if (first == records.size())
        return;
    TDynamicMessageArray held = records;
    held[first].Class = 'X';
    for (qsizetype i = first + 1; i < held.size(); ++i)
        if (expired(held.at(i)))
            held[i].Class = 'X';
    m_session.Account()->HeldMessages = held;
}

// Both write a record only when it changes (see TMessageList::MessageArray).
void TEndOfSession::MarkToDelete(qsizetype slot)
{
    const rMessage &message = std::as_const(list().MessageArray).at(slot);
    // A forced download is never deleted by the queue. Nor is a message whose
    // stamp got no answer marked: the mark would settle its record, and the
    // next session would delete it unchecked. It is read again, and the
    // queued key waits for it (DeleteMarked).
    if (!message.DeleteMark && message.Class != 'F' && !message.StampUnchecked
        && m_session.Ledger().InToDelete(message.Sender))
        list().MessageArray[slot].DeleteMark = true;
}

void TEndOfSession::MarkPending(qsizetype slot)
{
    const rMessage &message = std::as_const(list().MessageArray).at(slot);
    // The class first: it settles most messages without a ledger look-up.
    static constexpr std::string_view Settled = "BCFGISW";
    if (!message.DeleteMark && message.Class != 'P' && Settled.find(message.Class) == std::string_view::npos
        && m_session.Ledger().Contains(message.Sender))
        list().MessageArray[slot].Class = 'P';
}

// At QUIT (save) the account's queued keys are taken over by the records'
// marks; they stay in ToDelete.lst until DeleteMarked has sent the deletions
// they stand for. Only the keys seen here are taken: one that Replyward
// queues meanwhile waits for the next check.
void TEndOfSession::MarkAllToDelete(bool save)
{
    for (qsizetype i = 0; i < list().MessageArray.size(); ++i)
        MarkToDelete(i);
    if (!save)
        return;
    const int serial = m_session.Account() ? m_session.Account()->Serial : 0;
    m_takenKeys.clear();
    for (const QByteArray &key : m_session.Ledger().DeleteList().lines())
        if (serial == 0 || TSentlist::SerialOfKey(key) == serial)
            m_takenKeys.append(key);
    m_session.Ledger().SaveIfChanged();
}

bool TEndOfSession::PruneChallengeList()
{
    const TDynamicMessageArray &messages = list().MessageArray;
    // The senders of mail marked for deletion, folded as CompareText finds
    // them equal: one pass over the messages, not one per entry.
    QSet<QByteArray> deleted;
    for (const rMessage &message : messages)
        if (message.DeleteMark)
            deleted.insert(FoldCase(message.Sender));
    for (qsizetype i = m_session.Challenges().count() - 1; i >= 0; --i) {
        const QByteArray address = entryAddress(m_session.Challenges().at(i));
        if ((address.isEmpty() && !messages.isEmpty()) || deleted.contains(FoldCase(address)))
            m_session.Challenges().removeAt(i);
    }
    return !m_session.Challenges().isEmpty();
}

QCoro::Task<> TEndOfSession::SendResponses()
{
    TSessionHost *host = m_session.Host();
    if (!host || !m_session.Account() || !PruneChallengeList())
        co_return;
    QPointer<QObject> self(m_session.SessionObject());
    const rSessionSettings settings = m_session.Settings();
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
            m_session.LogLine(QStringLiteral("No response messages: nobody is mailed or recorded."));
            co_return;
        }
        mode = mmRecordOnly;
    }
    rRecruiterSetup setup = host->RecruiterSetup(*m_session.Account());
    setup.UnreadableLogin = QString::fromLatin1(m_session.UnreadableLogin());
    const QByteArrayList entries = m_session.Challenges().lines();
    const QByteArray ownAddress = m_session.Account()->EMailAddress.toUtf8();
    const int serial = m_session.Account()->Serial;
    try {
        co_await SendChallenges(setup, entries, ownAddress, mode, m_session.Credentials(), serial);
    } catch (const std::exception &e) {
        // The batch failed alone: the deletions and the QUIT still go on. A
        // ledger file that could not be written has been told already.
        const QString message = QString::fromUtf8(e.what());
        if (self)
            m_session.LogLine(QStringLiteral("Mailer: ") + message);
        TSessionHost *client = m_session.Host();
        if (client && !dynamic_cast<const EFileWriteError *>(&e))
            client->WriteErrorLog(QStringLiteral("Mailer: ") + message);
    }
}

// Every deletion of the session asks here: never under "Bypass", never for a
// message whose stamp got no answer in this session. With good mail shown and
// bad mail deleted, and no challenges, every message the mail program did not
// see goes too.
bool TEndOfSession::WillDelete(const rMessage &message) const
{
    if (!m_session.Host())
        return false;
    const rSessionSettings settings = m_session.Settings();
    const bool deleteHidden = settings.Responses() != rmChallenge && settings.Handling() == mhDeleteBad;
    return (message.DeleteMark || (deleteHidden && message.ClientNumber == 0))
        && MayDeleteOnServer(message, settings.MsgHandlingItem);
}

QCoro::Task<> TEndOfSession::DeleteMarked()
{
    if (!m_session.Account() || !m_session.Host())
        co_return;
    QPointer<QObject> self(m_session.SessionObject());
    if (!m_session.Ledger().LoadAndExpire(m_session.Account()->Serial))
        m_session.LogLine(m_session.Ledger().LastError());
    // A message that the queue marked but that may not go now keeps the
    // queue for the next session.
    bool withheld = false;
    for (qsizetype i = 0; i < list().MessageArray.size(); ++i) {
        const rMessage &message = std::as_const(list().MessageArray).at(i);
        if (!WillDelete(message)) {
            withheld = withheld || message.DeleteMark
                       || (message.StampUnchecked && m_session.Ledger().InToDelete(message.Sender));
            continue;
        }
        // Not used past the wait: the list may change meanwhile.
        m_session.Ledger().MarkEntry(message.Sender);
        m_session.Runner().SetDeleteNumber(QByteArray::number(i + 1));
        m_session.Runner().SetLocalCmds({lcDelete});
        co_await m_session.Runner().RunLocalCommands();
        if (!self)
            co_return;
    }
    if (!withheld) {
        for (const QByteArray &key : std::as_const(m_takenKeys)) {
            const qsizetype index = m_session.Ledger().DeleteList().indexOf(key);
            if (index >= 0)
                m_session.Ledger().DeleteToDeleteAt(index);
        }
    }
    m_takenKeys.clear();
    m_session.Ledger().SaveIfChanged();
}

void TEndOfSession::PruneSentlist()
{
    if (std::exchange(m_sentlistPruned, true))
        return;
    TSessionHost *host = m_session.Host();
    if (!host)
        return;
    const QList<int> serials = host->GetSerials();
    // No accounts loaded: nothing tells which lines are orphans.
    if (serials.isEmpty())
        return;
    if (!m_session.Ledger().LoadAndExpire(0)) {
        m_session.LogLine(m_session.Ledger().LastError());
        return;
    }
    m_session.Ledger().DropOtherSerials(serials);
    m_session.Ledger().SaveIfChanged();
}
