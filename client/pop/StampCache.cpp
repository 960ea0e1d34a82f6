/*
 * Keeps the stamps in a hash keyed by their lower-cased text, each entry holding the spelling to
 * write and whether this connection met it. Every reader first calls Load, which fills the hash
 * from the file once. Lookup and AddStamp mark entries seen; Contains and IsSeen only read. Save,
 * which the destructor also calls, prunes the unseen entries and then writes the rest sorted.
 */
#include "StampCache.h"

#include "StringListFix.h"

#include <utility>

TStampCache::TStampCache(const QString &accountName, rStampCacheSession session)
    : m_fileName(AccountFilePath(accountName, QStringLiteral(".vmg")))
    , m_session(std::move(session))
{
}

TStampCache::~TStampCache()
{
    try {
        Save();
    } catch (...) {
        // Save logs its own failures; nothing may leave a destructor.
    }
}

QByteArray TStampCache::key(const QByteArray &stamp)
{
    // Folds A-Z only, as the file's order does.
    return stamp.toLower();
}

void TStampCache::log(const QString &text) const
{
    if (m_session.WriteErrorLog)
        m_session.WriteErrorLog(text);
}

void TStampCache::Load() const
{
    // The flag is set before the read, so a failed read is logged once and not retried; the cache
    // goes on empty and a later Save rewrites the file.
    if (std::exchange(m_loaded, true))
        return;
    TSaveStringList lines;
    QString error;
    if (lines.loadFromFile(m_fileName, &error) == kv::ReadStatus::Failed) {
        log(fileReadErrorText(m_fileName, error));
        return;
    }
    m_stamps.reserve(m_stamps.size() + lines.count());
    // Empty lines are skipped; of two lines differing only in case, the first one's spelling is
    // kept.
    for (const QByteArray &line : lines.lines())
        if (!line.isEmpty() && !m_stamps.contains(key(line)))
            m_stamps.insert(key(line), Entry { line, false });
}

bool TStampCache::Contains(const QByteArray &stamp) const
{
    Load();
    return m_stamps.contains(key(stamp));
}

qsizetype TStampCache::count() const
{
    Load();
    return m_stamps.size();
}

bool TStampCache::Lookup(const QByteArray &stamp)
{
    Load();
    const auto found = m_stamps.find(key(stamp));
    if (found == m_stamps.end())
        return false;
    found->seen = true;
    return true;
}

void TStampCache::AddStamp(const QByteArray &stamp)
{
    if (stamp.isEmpty())
        return;
    Load();
    // For a new key, operator[] makes an empty Entry: so adding "ABC" when "abc" is cached keeps
    // "abc".
    Entry &entry = m_stamps[key(stamp)];
    if (entry.text.isEmpty())
        entry.text = stamp;
    entry.seen = true;
}

void TStampCache::Prune()
{
    // With no hook, or while a verification is pending, every stamp stays.
    if (!m_session.ReverifyRequested || m_session.ReverifyRequested())
        return;
    Load();
    m_stamps.removeIf([](const auto &item) { return !item.value().seen; });
}

TSaveStringList TStampCache::sortedList() const
{
    Load();
    TSaveStringList list;
    for (const Entry &entry : m_stamps)
        list.add(entry.text);
    list.sort();
    return list;
}

QByteArrayList TStampCache::Stamps() const
{
    return sortedList().lines();
}

bool TStampCache::IsSeen(const QByteArray &stamp) const
{
    Load();
    const auto found = m_stamps.constFind(key(stamp));
    return found != m_stamps.constEnd() && found->seen;
}

bool TStampCache::Save()
{
    Prune();
    return WriteAccountFile(m_fileName, sortedList().text());
}
