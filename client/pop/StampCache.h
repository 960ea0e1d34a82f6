#pragma once
// The stamps the central server has confirmed for one account, kept in
// "<account>.vmg" from one connection to the next so that a stamp already
// confirmed is not sent for validation again. A save keeps only the stamps
// met in the current connection, so the file follows the mail still on the
// server. File: one stamp per line, CR LF, sorted without regard to case.

#include "AccountFiles.h"
#include "StringListFix.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QHash>
#include <QString>

#include <functional>

// What the stamp cache needs of the session that owns it.
struct rStampCacheSession
{
    // True while a verification that RSET asked for has not run yet.
    std::function<bool()> ReverifyRequested;
    ErrorSink WriteErrorLog = ClientErrorLog();
};

class TStampCache
{
public:
    // The account's file is read at the first use, or at Load. Without a
    // ReverifyRequested the cache has no session and never prunes.
    explicit TStampCache(const QString &accountName, rStampCacheSession session = {});
    // Saves; a failure is logged, never raised.
    ~TStampCache();
    TStampCache(const TStampCache &) = delete;
    TStampCache &operator=(const TStampCache &) = delete;

    // Reads the file when it exists, once; its stamps are not seen yet.
    void Load() const;
    // True when the stamp is cached (letter case ignored); marks it seen.
    bool Lookup(const QByteArray &stamp);
    // Whether the stamp is cached, without marking it seen.
    bool Contains(const QByteArray &stamp) const;
    // Adds the stamp, seen; one already cached keeps its spelling.
    void AddStamp(const QByteArray &stamp);
    // Drops every stamp not seen, unless a verification is still pending.
    void Prune();
    // Prune, then the whole file replaced atomically. False (and logged)
    // when it cannot be written.
    bool Save();

    QString FileName() const { return m_fileName; }
    qsizetype count() const;
    // The stamps in file order.
    QByteArrayList Stamps() const;
    bool IsSeen(const QByteArray &stamp) const;

private:
    struct Entry
    {
        QByteArray text;
        bool seen = false;
    };

    static QByteArray key(const QByteArray &stamp);
    TSaveStringList sortedList() const;
    void log(const QString &text) const;

    QString m_fileName;
    rStampCacheSession m_session;
    // Filled by the first use: a session reads the file while the server
    // counts the mailbox, not while the mail program waits for the greeting.
    mutable bool m_loaded = false;
    mutable QHash<QByteArray, Entry> m_stamps;
};
