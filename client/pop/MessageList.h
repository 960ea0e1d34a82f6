#pragma once
// What one scan of the mailbox learns: a record per message on the server,
// kept in server order (slot i holds server number i + 1), and the counters
// from which the mail program's view of the mailbox is built.

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QList>

struct rMessage
{
    QByteArray Sender;
    QByteArray UID;
    QByteArray Subject;
    // The number the mail program sees; 0 = not accepted.
    qint32 ClientNumber = 0;
    // Octets, from LIST.
    qint64 Size = 0;
    // One-letter class code; character 0 in a fresh slot.
    char Class = 0;
    bool DeleteMark = false;
    bool SeenInPreview = false;
    // A stamp of the message got no answer from its validating server: its
    // class is provisional, so it is never deleted in this session and never
    // reused from the saved classification; the next scan checks it again.
    bool StampUnchecked = false;
    // The class the scan left on such a record; 0 while the scan runs. Once
    // the class or the deletion mark differs (the user decided in the preview
    // window), the record is settled: its decision is reused, not scanned
    // away.
    char UncheckedClass = 0;

    friend bool operator==(const rMessage &, const rMessage &) = default;
};

// The record's class is still only the scan's guess for an unchecked stamp.
bool IsProvisional(const rMessage &message);

// A fresh slot holds a zero record (rMessage{}).
using TDynamicMessageArray = QList<rMessage>;

class TMessageList
{
public:
    // The LIST lines as the server sent them, line i for server number i + 1.
    QByteArrayList Lines;
    // After a scan it shares its data with the account's held records (and
    // a scan of nothing new takes the saved ones as they are): records are
    // read through std::as_const and written only where they change, or a
    // write copies all of them.
    TDynamicMessageArray MessageArray;
    qint32 MessageCount = 0;
    // Accepted messages; also hands out the next ClientNumber.
    qint32 VisibleCount = 0;
    qint32 HiddenCount = 0;
    qint64 TotalSize = 0;
    qint64 VisibleSize = 0;
    qint64 HiddenSize = 0;
    // Slot whose TOP answer is being read.
    qint32 CurrentIndex = 0;
    // The UIDs from UIDL, the UID of server number i + 1 at index i.
    QByteArrayList UidList;

    // Start of a scan: LIST lines, counters and records go; the UID list
    // and CurrentIndex stay.
    void Reset();
    // Numbers the accepted messages 1, 2, 3 ... in server order and sums the
    // counters again; a message marked for deletion is never accepted.
    void Recount();
    // Gives the message the next provisional client number.
    void Accept(rMessage &message);
    // Slot i, the array grown with zero records when it is shorter.
    rMessage &Slot(qsizetype index);
    // UID of slot i; empty when UIDL gave none for it.
    QByteArray UidOf(qsizetype index) const;
    // End of a scan: what it left on the records with unchecked stamps.
    void NoteUncheckedClasses();
};

// A LIST line as the scan keeps it: "<number> <size>", both integers.
bool IsListLine(const QByteArray &line);
// The size in a LIST line: the integer after the first blank, blanks and
// control characters around it ignored; 0 for an empty line or a size that
// does not read.
qint64 ListLineSize(const QByteArray &line);

// The saved records that a scan may reuse, found by UID (letter case counts)
// in constant time: per UID the record whose class is not 'X' and that is not
// provisional. A UID that two records share, or that the server lists for
// more than one message, finds nothing: no record can tell those messages
// apart, so each is read afresh. Holds its own copy, so later edits of the
// source do not move it.
class TSavedRecordIndex
{
public:
    TSavedRecordIndex() = default;
    // listed: the UIDs the server lists now.
    explicit TSavedRecordIndex(const TDynamicMessageArray &records, const QByteArrayList &listed = {});
    // Nothing for an empty UID or one without a reusable record.
    const rMessage *Find(const QByteArray &uid) const;
    bool isEmpty() const { return m_byUid.isEmpty(); }
    // The records are the ones Find gives for these UIDs, one each, in this
    // order, and none has an unchecked stamp: the mailbox has not changed.
    bool MatchesAll(const QByteArrayList &uids) const;
    const TDynamicMessageArray &Records() const { return m_records; }

private:
    TDynamicMessageArray m_records;
    QHash<QByteArray, qsizetype> m_byUid;
};
