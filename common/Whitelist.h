#pragma once
// The whitelist: addresses, and whole domains, whose mail is accepted without
// a stamp. Whitelist.lst holds one entry per line (CR LF after each), sorted
// without regard to case: an address, lower case and trimmed, or "@@" and a
// domain, which accepts every address of exactly that domain.
//
// The client and Replyward each keep a copy. A copy rereads the file whenever
// its stamp (size, modification time in nanoseconds, inode) has changed, and a
// save applies this copy's own additions and removals to the file's current
// content under a file lock, so a save by another program is never undone. A
// file that exists but cannot be read is reported and never replaced.
//
// The client's AddToWhitelist appends its line to a file that no other
// program changed since this copy read or wrote it, instead of writing the
// whole file: the file stays sorted except for the lines appended since its
// last whole write, and is written whole, sorted, again once those pass a
// sixteenth of the list (readers sort as they read).

#include "StringListFix.h"

#include <QList>
#include <QRecursiveMutex>
#include <QSet>

#include <functional>
#include <limits>

class TWhitelist
{
public:
    using ErrorReporter = std::function<void(const QString &)>;

    explicit TWhitelist(const QString &folder);

    // Replaces the list by the file's entries when the file exists (with this
    // copy's unsaved edits applied again). A missing file leaves the list as
    // it is. A file that cannot be read leaves it too, is reported (once for
    // each state of the file) and gives false.
    bool LoadWhitelist();
    // Writes this copy's edits into the current file. Nothing is written when
    // there are none, or when they change nothing. Raises EFileReadError when
    // the file cannot be read and EFileWriteError "file write error on: <path>"
    // when it cannot be written; the edits then stay pending and the file
    // stays as it was.
    void SaveWhitelist();
    // Adds the address, lower-cased and trimmed, and saves at once; an address
    // already listed, or with a control character in it, writes nothing. A
    // line that cannot be appended is kept for the whole write. Raises as
    // SaveWhitelist does.
    void AddToWhitelist(const QByteArray &address);
    // Whether the address, or "@@" and its domain, is listed.
    bool IsWhitelisted(const QByteArray &address);
    // Between these two (they nest), look-ups take the file as the pass's
    // first look-up found it: one test of the file for a walk over many
    // messages instead of one for every look-up. For walks that run to their end
    // without giving way to the event loop.
    void BeginPass();
    void EndPass();

    // Edits kept until the next SaveWhitelist (Replyward's add and delete).
    void AddEntry(const QByteArray &entry);
    void RemoveEntry(const QByteArray &entry);

    const TSaveStringList &Entries();
    QString WhitelistFile() const { return m_file; }
    bool Changed() const { return !m_journal.isEmpty(); }
    QString LastError() const { return m_lastError; }
    // Called with the text of every read failure, for the caller's log.
    void setErrorReporter(ErrorReporter reporter) { m_reporter = std::move(reporter); }
    QRecursiveMutex &WhitelistLock() { return m_lock; }

private:
    struct Change
    {
        bool add;
        QByteArray entry;
    };

    // Not empty, and no control character, which the file could not hold.
    static bool storable(const QByteArray &entry);
    void reloadIfChanged();
    bool listed(const QByteArray &entry) const;
    // Appends the entry's line when the file is as this copy last saw it
    // and not too far out of order; false when it must be written whole.
    bool appendToFile(const QByteArray &entry);
    // The appended entries join the sorted list.
    void mergeAdded();
    void record(Change change);
    static void apply(const Change &change, TSaveStringList &list);

    QString m_file;
    TSaveStringList m_list { true, TSaveStringList::Duplicates::Ignore };
    kv::FileStamp m_stamp;
    kv::FileStamp m_failedStamp;
    QList<Change> m_journal;
    // Entries appended to the file and not yet in m_list (lower case): the
    // sorted list is not shifted for every recipient.
    QSet<QByteArray> m_added;
    // Lines appended since the file was last written whole and sorted.
    static constexpr qsizetype MinAppends = 64;
    static constexpr qsizetype NotSorted = std::numeric_limits<qsizetype>::max();
    qsizetype m_appended = 0;
    QString m_lastError;
    ErrorReporter m_reporter;
    QRecursiveMutex m_lock;
    int m_passes = 0;
    // The file was tested within the current pass.
    bool m_passTested = false;
};
