#pragma once
// The challenge ledger. Invitations.lst holds one line per challenge or
// recruitment mail sent to the sender of a held message:
//     key "=" day ":" subject        (CR LF after every line)
// where the key is the sender's address, or for an account with a serial the
// address lower-cased and trimmed, character 31 and the serial; the day is a
// day number (DayNumber); a subject that begins with character 31 marks the
// line, which then is no longer pending and is not queued when it expires.
// ToDelete.lst holds the keys of senders whose held mail is deleted on the
// server at the next check of the account. Both files are kept sorted
// without regard to case; readers must not depend on the order.
//
// Replyward has its own ledger over the two files; the client's sessions and
// mailer runs share one parsed copy of them (a TSentlist::Store), each with a
// ledger of its own over it for its account. A store records the changes
// made through its ledgers (lines added, removed, expired or marked; keys
// queued or unqueued) and a save applies them to the files' current content
// under a file lock, so concurrent writers lose nothing; a change that could
// not be written stays in the store for the next save. A file that exists but
// cannot be read is never replaced.

#include "Files.h"
#include "StringListFix.h"

#include <QDate>
#include <QHash>
#include <QList>
#include <QRecursiveMutex>

#include <functional>
#include <memory>
#include <optional>

// Whole days since 30 December 1899: the day numbers of the list files.
int DayNumber(const QDate &date);
// Today's day number by the local date.
int TodayDayNumber();

// One lock for every ledger of the process, taken when lines are added,
// looked up, removed or expired. Recursive: the expiry walk expires under it.
QRecursiveMutex &SentlistLock();

struct rLedgerLine
{
    QByteArray key;
    int day = 0;
    QByteArray subject;
    bool marked() const { return subject.startsWith('\x1f'); }
};

class TSentlist
{
public:
    using TodayProvider = std::function<int()>;
    // The parsed files of one folder and the changes not yet written.
    class Store;

    // Hold days below 1 count as 1, so a bad setting never expires every
    // line at once. Nothing is read until LoadAndExpire. This ledger has a
    // store of its own.
    TSentlist(const QString &folder, int holdDays, TodayProvider today = TodayDayNumber);
    // A ledger over a store that other ledgers share: their changes show in
    // it at once, and a save by any of them writes them all.
    TSentlist(std::shared_ptr<Store> store, int holdDays, TodayProvider today = TodayDayNumber);
    TSentlist(const TSentlist &) = delete;
    TSentlist &operator=(const TSentlist &) = delete;

    // The lines of Invitations.lst as last read, with the store's changes.
    const QByteArray &at(qsizetype index) const;
    qsizetype count() const;
    bool isEmpty() const;
    const QByteArrayList &lines() const;
    // The keys of ToDelete.lst, likewise.
    const TSaveStringList &DeleteList() const;

    // Saves pending changes, rereads both files when they changed since the
    // store last read or wrote them, and expires lines older than the hold
    // days (every account's lines), then saves. Returns false when a file
    // exists but cannot be read (LastError() says which): the list keeps
    // what it held, nothing is expired and the file is left as it is. A
    // failed save raises as SaveIfChanged does.
    bool LoadAndExpire(int serial);
    // Applies the store's changes to the current files and writes them.
    // Raises EFileReadError when a file cannot be read and kv::Exception
    // "file write error on: <path>" when one cannot be written; the changes
    // not yet written stay pending in the store, so a later save, through
    // any of its ledgers, tries again.
    void SaveIfChanged();

    // Per-sender operations: the address as the caller has it; the key is
    // MakeKey(address lower-cased and trimmed, Serial()). Letter case is
    // ignored throughout. Lines whose day is not a number are skipped.
    bool Contains(const QByteArray &address) const;
    void RemoveEntry(const QByteArray &address);
    // Days since the sender's first line was sent; 0 when there is none.
    int AgeInDays(const QByteArray &address) const;
    void AddEntry(const QByteArray &address, const QByteArray &dayText, const QByteArray &subject);
    void MarkEntry(const QByteArray &address);
    void MarkAndQueueDelete(const QByteArray &address);
    void RemoveFromToDelete(const QByteArray &address);
    bool InToDelete(const QByteArray &address) const;

    // Deletes every line of the key; queues the key unless every such line
    // was marked.
    void ExpireEntry(const QByteArray &key);
    void ExpireAddress(const QByteArray &address, int serial);
    void DeleteEntry(qsizetype index);
    void AddToDelete(const QByteArray &key);
    void DeleteToDeleteAt(qsizetype index);
    // Serial 0: every queued key; else the keys of that serial.
    void ClearToDelete(int serial);
    // Deletes the lines and queued keys whose serial is none of the given
    // ones (those of accounts since removed). A line's key ends at the first
    // '=' after its '@'. The walk is not repeated over the same content for
    // the same serials.
    void DropOtherSerials(const QList<int> &serials);

    // serial 0 or below: the address unchanged; else the address lower-cased
    // and trimmed, character 31 and the serial in decimal.
    static QByteArray MakeKey(const QByteArray &address, int serial);
    // The number after the first character 31; 0 when none or not a number.
    static int SerialOfKey(QByteArrayView key);
    // Splits a ledger line; nothing for a line whose day is not a number.
    static std::optional<rLedgerLine> ParseLine(const QByteArray &line);

    bool Changed() const;
    int Serial() const { return m_serial; }
    int HoldDays() const { return m_holdDays; }
    QString FileName() const { return m_fileName; }
    QString DeleteFileName() const { return m_deleteFileName; }
    QString LastError() const { return m_lastError; }

private:
    struct Change
    {
        enum Kind { AddLine, RemoveLine, ExpireLine, MarkKey, Queue, Unqueue } kind;
        QByteArray text; // the line, or the key
        QByteArray key; // ExpireLine: the key to queue
    };

    QByteArray senderKey(const QByteArray &address) const;
    // The sender's key folded, in a buffer kept for the next look-up.
    const QByteArray &foldedKeyOf(const QByteArray &address) const;
    // Whether any line is the sender's; by the key index.
    bool hasKey(const QByteArray &address) const;
    void countKey(QByteArrayView line, int delta) const;
    // The first line of the sender's key; -1 when none.
    qsizetype firstLineOf(const QByteArray &address) const;
    void record(Change change);
    bool readList(const QString &fileName, TSaveStringList &list, std::optional<kv::FileStamp> &read, bool &same);
    static void apply(const Change &change, TSaveStringList &lines, TSaveStringList &queue);

    std::shared_ptr<Store> m_store;
    int m_holdDays;
    TodayProvider m_today;
    int m_serial = 0;
    QString m_fileName;
    QString m_deleteFileName;
    QString m_lastError;
    mutable QByteArray m_lookUpKey;
};

class TSentlist::Store
{
public:
    explicit Store(const QString &folder);
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    QString Folder() const { return m_folder; }
    // How often a file's content was read and set as the lines or the
    // queue: once per change of the file, however many ledgers load it.
    int Reads() const { return m_reads; }

private:
    friend class TSentlist;
    // The content changed: what was known of it goes.
    void forgetReads();

    QString m_folder;
    TSaveStringList m_lines { true, TSaveStringList::Duplicates::Accept };
    TSaveStringList m_queue { true, TSaveStringList::Duplicates::Ignore };
    QList<Change> m_journal;
    // The files' stamps when the lines and the queue were last set from
    // them, or written, while the store holds exactly what they give; and
    // the day and hold days of an expiry walk over those lines that found
    // nothing: the usual load finds both files as they were and has
    // nothing to read, parse or expire.
    std::optional<kv::FileStamp> m_linesStamp;
    std::optional<kv::FileStamp> m_queueStamp;
    std::optional<std::pair<int, int>> m_walked;
    // The serials the content was last pruned for (DropOtherSerials).
    std::optional<QList<int>> m_prunedFor;
    // The folded keys of the lines whose day is a number, each with its
    // number of lines: built at the first look-up after the lines were set,
    // then kept by the changes. A scan looks up every sender.
    std::optional<QHash<QByteArray, int>> m_keys;
    int m_reads = 0;
};
