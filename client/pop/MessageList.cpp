/*
 * Keeps the message list's counts and client numbers, parses LIST answer lines, and indexes saved
 * classification records by UID so a scan can reuse them. Recount rebuilds every counter and
 * client number from MessageArray, while Accept only hands out the next visible number.
 * NoteUncheckedClasses records the class each unchecked-stamp message has now, and IsProvisional
 * compares against it. The record index leaves out provisional records, class 'X' records and any
 * UID that appears twice.
 */
#include "MessageList.h"

#include "JXUtil.h"
#include "StringListFix.h"

#include <QSet>
#include <limits>

namespace {

// The pieces before and after the first blank.
std::pair<QByteArray, QByteArray> splitListLine(const QByteArray &line)
{
    QByteArray rest = line;
    QByteArray number;
    CutToken(rest, ' ', number);
    return {number, rest};
}

// Sizes come from the server: a total stops at the largest number instead
// of running over, and a size below 0 counts as none.
void addSize(qint64 &total, qint64 size)
{
    if (size > 0)
        total = size > std::numeric_limits<qint64>::max() - total ? std::numeric_limits<qint64>::max() : total + size;
}

} // namespace

// A message is provisional while its stamp is unchecked, it is not marked for deletion, and its
// class either was never noted or has not changed since NoteUncheckedClasses noted it.
bool IsProvisional(const rMessage &message)
{
    return message.StampUnchecked && !message.DeleteMark
        && (message.UncheckedClass == 0 || message.Class == message.UncheckedClass);
}

bool IsListLine(const QByteArray &line)
{
    const auto [number, size] = splitListLine(line);
    bool numberOk = false;
    bool sizeOk = false;
    number.toInt(&numberOk, 10);
    size.toLongLong(&sizeOk, 10);
    // Both pieces must parse as base-10 numbers: "3 1200" passes, while "3 abc" fails.
    return numberOk && sizeOk;
}

qint64 ListLineSize(const QByteArray &line)
{
    // A size that does not parse comes back as 0.
    return TrimText(splitListLine(line).second).toLongLong(nullptr, 10);
}

void TMessageList::Reset()
{
    Lines.clear();
    MessageArray.clear();
    MessageCount = VisibleCount = HiddenCount = 0;
    TotalSize = VisibleSize = HiddenSize = 0;
}

void TMessageList::Recount()
{
    MessageCount = VisibleCount = HiddenCount = 0;
    TotalSize = VisibleSize = HiddenSize = 0;
    // Written only where a number changes (see MessageArray).
    for (qsizetype i = 0; i < MessageArray.size(); ++i) {
        const rMessage &message = std::as_const(MessageArray).at(i);
        ++MessageCount;
        addSize(TotalSize, message.Size);
        qint32 number = 0;
        // Visible messages are renumbered from 1 in array order, and hidden ones get 0. For
        // example, undeleted messages numbered 5, 0, 7 become 1, 0, 2.
        if (!message.DeleteMark && message.ClientNumber != 0) {
            number = ++VisibleCount;
            addSize(VisibleSize, message.Size);
        } else {
            ++HiddenCount;
            addSize(HiddenSize, message.Size);
        }
        if (message.ClientNumber != number)
            MessageArray[i].ClientNumber = number;
    }
}

void TMessageList::Accept(rMessage &message)
{
    // Only VisibleCount moves here, so sizes and MessageCount wait for the next Recount.
    message.ClientNumber = ++VisibleCount;
}

rMessage &TMessageList::Slot(qsizetype index)
{
    Q_ASSERT(index >= 0);
    // Grows the array so the index exists; the slots in between are default-constructed.
    if (MessageArray.size() <= index)
        MessageArray.resize(index + 1);
    return MessageArray[index];
}

QByteArray TMessageList::UidOf(qsizetype index) const
{
    // An index past the UID list yields an empty UID.
    return UidList.value(index);
}

void TMessageList::NoteUncheckedClasses()
{
    // Written only where it changes, as in Recount.
    for (qsizetype i = 0; i < MessageArray.size(); ++i) {
        const rMessage &message = std::as_const(MessageArray).at(i);
        const char cls = message.Class;
        if (message.StampUnchecked && message.UncheckedClass != cls)
            MessageArray[i].UncheckedClass = cls;
    }
}

TSavedRecordIndex::TSavedRecordIndex(const TDynamicMessageArray &records, const QByteArrayList &listed)
    : m_records(records)
{
    // The UIDs met twice, among the records or in the listing.
    QSet<QByteArray> shared;
    QSet<QByteArray> met;
    met.reserve(m_records.size());
    m_byUid.reserve(m_records.size());
    for (qsizetype i = 0; i < m_records.size(); ++i) {
        const rMessage &record = m_records.at(i);
        if (record.UID.isEmpty())
            continue;
        if (met.contains(record.UID))
            shared.insert(record.UID);
        else
            met.insert(record.UID);
        // Only the first usable record of a UID is indexed, but a later duplicate still drops it
        // below.
        if (record.Class != 'X' && !IsProvisional(record) && !m_byUid.contains(record.UID))
            m_byUid.insert(record.UID, i);
    }
    met.clear();
    for (const QByteArray &uid : listed) {
        if (met.contains(uid))
            shared.insert(uid);
        else
            met.insert(uid);
    }
    // Dropped here: for example, a listing of "a", "b", "a" removes "a" even when a single record
    // has it.
    for (const QByteArray &uid : std::as_const(shared))
        m_byUid.remove(uid);
}

bool TSavedRecordIndex::MatchesAll(const QByteArrayList &uids) const
{
    if (uids.size() != m_records.size())
        return false;
    for (qsizetype i = 0; i < uids.size(); ++i)
        if (m_byUid.value(uids.at(i), -1) != i || m_records.at(i).StampUnchecked)
            return false;
    return true;
}

const rMessage *TSavedRecordIndex::Find(const QByteArray &uid) const
{
    const auto found = m_byUid.constFind(uid);
    return found == m_byUid.constEnd() ? nullptr : &m_records.at(*found);
}
