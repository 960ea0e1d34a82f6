#pragma once
// The mailbox scan: before the mail program's first mailbox command, and
// again after its RSET, the session reads the mailbox with its own STAT,
// UIDL, LIST and a TOP of every message that has no saved record, has the
// classifier read each TOP answer, and keeps the account's held records
// (".pvw") for the next scan.
//
// The scan owns what lives for one scan: the classifier and its
// environment, the count that STAT gave, the UIDL line being read, the saved
// records by UID, the reading ahead and a listing's error. It fills the
// session's message list and reaches the server through the session's
// command runner.

#include "SavedClassification.h"

#include <QByteArray>
#include <QString>
#include <qcoro/qcorotask.h>

#include <memory>

class TClassifier;
class TClientClassifyEnvironment;
class TLocalCommandRunner;
class TMessageList;
class TPopData;
struct rScanAhead;

class TMailboxScan
{
public:
    explicit TMailboxScan(TPopData &session);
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

    TPopData &m_session;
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
    // Lines of the listing under way, its status line included.
    qsizetype m_listingLines = 0;
    // Bytes of the TOP answer under way.
    qsizetype m_topBytes = 0;
};
