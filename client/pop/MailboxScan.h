#pragma once
// The mailbox scan: before the mail program's first mailbox command, and
// again after its RSET, the session reads the mailbox with its own STAT,
// UIDL, LIST and a TOP of every message that has no saved record, has the
// classifier read each TOP answer, and keeps the account's held records
// (".pvw") for the next scan.
//
// The scan owns what lives for one scan (the classifier, STAT's count, the
// saved records by UID, the reading ahead); it fills the session's message
// list through TScanSession.

#include "PopCommand.h"
#include "SavedClassification.h"
#include "SessionWork.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

// What one scan holds at the most, whatever the server says: the messages
// it lists and reads, and the bytes of one listing's lines. A mailbox beyond
// either is too large for the client. A fifth more than the largest mailbox
// the client is measured with (100,000 messages, UIDs of 70 characters); so
// many records, each with the longest sender and subject kept
// (Classification.h), stay below 300 MB.
inline constexpr qsizetype MaxScanMessages = 120000;
inline constexpr qsizetype MaxListingBytes = 32 * 1024 * 1024;

class TClassifier;
class TClientClassifyEnvironment;
class TStampCache;
struct rScanAhead;

// What the scan asks of its session beyond TSessionWork.
class TScanSession : public TSessionWork
{
public:
    virtual TPopState State() const = 0;
    virtual TStampCache &Stamps() = 0;
    virtual bool PreviewAvailable() const = 0;
    virtual QString GetAccountName() const = 0;
    virtual bool LogWanted() const = 0;
    virtual void ClearBuffers() = 0;
    virtual void CheckGoingOn() const = 0;
    virtual void ReportError(const QString &notice, const QString &detail) = 0;
    virtual void AbortSession(const QString &reason) = 0;
    // The ledger's work that the scan asks for: once a session, the lines
    // of accounts that are gone; held records whose challenge is over; the
    // marks of a message that the ledger names (its sender queued for
    // deletion, or challenged); the queue's marks on every message.
    virtual void PruneLedger() = 0;
    virtual void ExpirePending() = 0;
    virtual void MarkFromLedger(qsizetype slot) = 0;
    virtual void MarkQueuedSenders() = 0;
    // The scan has begun: an RSET's request for it is met.
    virtual void RescanBegun() = 0;
};

class TMailboxScan
{
public:
    explicit TMailboxScan(TScanSession &session);
    ~TMailboxScan();

    QCoro::Task<> Verify();
    void ResetMessageList();
    // A new classifier for the session's list, ledger and stamp cache.
    void NewClassifier();
    // The answer handlers of the list. A handler that meets an answer it
    // cannot take ends the list and raises; the error reaches the error log
    // through the relay, and Verify goes on with what the list holds.
    void StatLine(const QByteArray &line);
    void UidlLine(const QByteArray &line);
    void ListLine(const QByteArray &line);
    // The list's lcVerify: a TOP of every message.
    QCoro::Task<> VerifyList();
    // True when the account's saved record of the slot's UID was taken.
    bool ReuseSavedClass(qsizetype slot);
    bool HasSavedRecord(qsizetype slot) const;
    // The saved record of the slot's UID, when it was made for a message of
    // the slot's size.
    const rMessage *SavedRecordOf(qsizetype slot) const;
    // The TOP answer handler of the scan: each line goes to the classifier,
    // or waits with its message while an earlier stamp is being validated.
    void TopLine(const QByteArray &line);
    void WindowTopLine(const QByteArray &line);
    void CapaLine(const QByteArray &line);
    // At least PipelineFromMessages messages from this slot on have no saved
    // record.
    bool ManyToRead(qsizetype from) const;
    bool ReuseAllSavedRecords();
    QCoro::Task<> AskPipelining();
    // Gives the classifier the held messages in server order, as far as the
    // outcomes of their stamps have come; false while one waits for its stamp.
    bool FeedHeldMessages();
    // Feeds them, waiting for outcomes, until at most keep are held.
    QCoro::Task<> ReadHeldMessages(qsizetype keep);
    // Asks the validating server about the stamp unless asked already.
    void AskAbout(const QByteArray &stamp);
    // Asks about the held messages' stamps ahead, while the scan may.
    void AskAhead();

    // One per scan: what becomes of each message, and the passes after it.
    std::unique_ptr<TClientClassifyEnvironment> ClassifyEnv;
    std::unique_ptr<TClassifier> Classifier;
    // The UIDL line being read: its message number has been taken.
    bool UidlNumberRead = false;
    int UidlNumber = 0;
    // The account's held records by UID, for the TOP loop under way.
    TSavedRecordIndex SavedRecords;

private:
    // A scan answer that cannot be taken: an error in the status line ends
    // the list at once, one inside a listing once the listing has ended.
    void FailScanAnswer(bool atStatus, const QString &message);
    // True while the rest of a failed listing is dropped.
    bool SkipFailedListing(const QByteArray &line);
    // Counts the line into the TOP answer under way; one that goes on past
    // MaxTopAnswer ends the scan.
    bool TopAnswerTooLong(const QByteArray &line);

    TLocalCommandRunner &runner() const;
    TMessageList &list() const;

    TScanSession &m_session;
    // A listing met a line it cannot take: the rest of it, up to its ".",
    // is dropped before the list ends with this error, so that none of it
    // reaches the mail program as the answer to its own command.
    QString m_listingError;
    // The scan's messages that wait for a stamp's validation, and the
    // validations asked ahead.
    std::unique_ptr<rScanAhead> m_scanAhead;
    // The message count of the scan's STAT: UIDL and LIST must list as many.
    qsizetype m_statCount = 0;
    // The TOP loop went to its end and saved the held records.
    bool m_scanSaved = false;
    // Lines of the listing under way, its status line included, and their
    // bytes.
    qsizetype m_listingLines = 0;
    qsizetype m_listingBytes = 0;
    // Bytes of the TOP answer under way.
    qsizetype m_topBytes = 0;
};
