#include "Whitelist.h"

#include "FileNames.h"
#include "JXUtil.h"

#include <QMutexLocker>

TWhitelist::TWhitelist(const QString &folder)
    : m_file(folder + QLatin1Char('/') + kv::files::Whitelist)
{ }

bool TWhitelist::LoadWhitelist()
{
    QMutexLocker locker(&m_lock);
    // The stamp is taken before reading: a save that comes between the two
    // is then seen as a change at the next test, never missed.
    const kv::FileStamp stamp = kv::fileStamp(m_file);
    if (!stamp.exists)
        return true;
    TSaveStringList fresh(true, TSaveStringList::Duplicates::Ignore);
    QString error;
    QByteArray data;
    switch (kv::readWholeFile(m_file, &data, &error)) {
    case kv::ReadStatus::Missing:
        return true;
    case kv::ReadStatus::Failed:
        m_lastError = fileReadErrorText(m_file, error);
        if (m_reporter && stamp != m_failedStamp)
            m_reporter(m_lastError);
        m_failedStamp = stamp;
        return false;
    case kv::ReadStatus::Ok:
        break;
    }
    fresh.setText(data);
    // A file out of its sorted order, or with a line twice, is written
    // whole at the next addition; after that, additions go at its end.
    m_appended = fresh.text() == data ? 0 : NotSorted;
    for (const Change &change : std::as_const(m_journal))
        apply(change, fresh);
    m_list = fresh;
    m_added.clear();
    m_stamp = stamp;
    m_failedStamp = {};
    m_lastError.clear();
    return true;
}

void TWhitelist::SaveWhitelist()
{
    QMutexLocker locker(&m_lock);
    if (m_journal.isEmpty())
        return;
    kv::FileLock lock(m_file);
    if (!lock.isLocked())
        throw kv::Exception(QStringLiteral("file write error on: ") + m_file);
    const kv::FileStamp stamp = kv::fileStamp(m_file);
    TSaveStringList current(true, TSaveStringList::Duplicates::Ignore);
    QString error;
    if (current.loadFromFile(m_file, &error) == kv::ReadStatus::Failed)
        throw EFileReadError(fileReadErrorText(m_file, error));
    const QByteArray before = current.text();
    for (const Change &change : std::as_const(m_journal))
        apply(change, current);
    if (current.text() != before) {
        current.saveToFile(m_file);
        m_stamp = kv::fileStamp(m_file);
        m_appended = 0;
    } else {
        m_stamp = stamp;
    }
    m_journal.clear();
    m_list = current;
    m_added.clear();
}

void TWhitelist::AddToWhitelist(const QByteArray &address)
{
    QMutexLocker locker(&m_lock);
    const QByteArray entry = LowerTrimmed(address);
    if (!storable(entry))
        return;
    reloadIfChanged();
    if (listed(entry))
        return;
    if (m_journal.isEmpty() && appendToFile(entry)) {
        m_added.insert(entry);
        return;
    }
    mergeAdded();
    record({ true, entry });
    SaveWhitelist();
}

bool TWhitelist::appendToFile(const QByteArray &entry)
{
    // Now and then the file is written whole again, sorted.
    if (m_appended >= std::max<qsizetype>(MinAppends, (m_list.count() + m_added.size()) / 16))
        return false;
    kv::FileLock lock(m_file);
    if (!lock.isLocked())
        throw kv::Exception(QStringLiteral("file write error on: ") + m_file);
    // Only onto the file as this copy knows it; another program's save is
    // merged by the whole write.
    const kv::FileStamp stamp = kv::fileStamp(m_file);
    if (!stamp.exists || stamp != m_stamp)
        return false;
    // One write of the whole line: a reader never sees half of it. A line
    // that cannot be written (a full disk) leaves the file as it was; the
    // entry then waits in the journal for the whole write.
    if (!kv::appendToFile(m_file, entry + "\r\n"))
        return false;
    m_stamp = kv::fileStamp(m_file);
    ++m_appended;
    return true;
}

bool TWhitelist::listed(const QByteArray &entry) const
{
    return m_added.contains(entry) || m_list.contains(entry);
}

void TWhitelist::mergeAdded()
{
    for (const QByteArray &entry : std::as_const(m_added))
        m_list.add(entry);
    m_added.clear();
}

const TSaveStringList &TWhitelist::Entries()
{
    QMutexLocker locker(&m_lock);
    mergeAdded();
    return m_list;
}

bool TWhitelist::IsWhitelisted(const QByteArray &address)
{
    QMutexLocker locker(&m_lock);
    QByteArray domain = LowerTrimmed(address);
    if (m_passes == 0 || !m_passTested) {
        reloadIfChanged();
        m_passTested = m_passes > 0;
    }
    if (m_list.isEmpty() && m_added.isEmpty())
        return false;
    if (listed(domain))
        return true;
    QByteArray local;
    CutToken(domain, '@', local);
    return listed("@@" + domain);
}

void TWhitelist::BeginPass()
{
    QMutexLocker locker(&m_lock);
    // Tested at the pass's first look-up: many passes look nothing up.
    if (m_passes++ == 0)
        m_passTested = false;
}

void TWhitelist::EndPass()
{
    QMutexLocker locker(&m_lock);
    if (m_passes > 0)
        --m_passes;
}

void TWhitelist::AddEntry(const QByteArray &entry)
{
    QMutexLocker locker(&m_lock);
    mergeAdded();
    const QByteArray clean = LowerTrimmed(entry);
    if (storable(clean))
        record({ true, clean });
}

void TWhitelist::RemoveEntry(const QByteArray &entry)
{
    QMutexLocker locker(&m_lock);
    mergeAdded();
    record({ false, LowerTrimmed(entry) });
}

bool TWhitelist::storable(const QByteArray &entry)
{
    return !entry.isEmpty() && !HasControlCharacter(entry);
}

void TWhitelist::reloadIfChanged()
{
    const kv::FileStamp stamp = kv::fileStamp(m_file);
    if (stamp.exists && stamp != m_stamp)
        LoadWhitelist();
}

void TWhitelist::record(Change change)
{
    apply(change, m_list);
    m_journal.append(std::move(change));
}

void TWhitelist::apply(const Change &change, TSaveStringList &list)
{
    if (change.add) {
        list.add(change.entry);
        return;
    }
    const qsizetype at = list.indexOf(change.entry);
    if (at >= 0)
        list.removeAt(at);
}
