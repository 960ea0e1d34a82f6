#include "Sentlist.h"

#include "FileNames.h"
#include "Files.h"
#include "JXUtil.h"

#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <charconv>

namespace {

const char Mark = '\x1f';

std::optional<int> wholeNumber(QByteArrayView text)
{
    if (text.isEmpty())
        return std::nullopt;
    int value = 0;
    const char *begin = text.constData();
    const char *end = begin + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, value, 10);
    if (ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

// The line with its subject marked: character 31 replaces any it began with.
QByteArray markedLine(const QByteArray &line)
{
    const qsizetype colon = line.indexOf(':');
    const QByteArray head = colon < 0 ? line + ':' : line.left(colon + 1);
    const QByteArray subject = colon < 0 ? QByteArray() : line.mid(colon + 1);
    return head + Mark + StripLeadingChar(Mark, subject);
}

// A text in two pieces, compared as if joined: a key is the sender's trimmed
// address and its serial mark, which a look-up need not copy into one.
struct KeyText
{
    QByteArrayView head;
    QByteArrayView tail;

    qsizetype size() const { return head.size() + tail.size(); }
    char at(qsizetype i) const { return i < head.size() ? head.at(i) : tail.at(i - head.size()); }
};

// The lines of a sorted list that begin with the text, without regard to
// case: one run, found by binary search.
std::pair<qsizetype, qsizetype> linesBeginningWith(const TSaveStringList &list, const KeyText &begin)
{
    const QByteArrayList &lines = list.lines();
    const auto first = std::lower_bound(lines.begin(), lines.end(), begin,
                                        [](const QByteArray &line, const KeyText &text) { return CompareTextOf(QByteArrayView(line), text) < 0; });
    auto last = first;
    while (last != lines.end() && last->size() >= begin.size() && CompareTextOf(QByteArrayView(*last).first(begin.size()), begin) == 0)
        ++last;
    return {first - lines.begin(), last - lines.begin()};
}

// The start of the lines of a sender's key: the trimmed address, compared
// without regard to case as the lowered key would be, then the serial mark
// and '='.
class SenderKeyStart
{
public:
    SenderKeyStart(QByteArrayView address, int serial)
        : m_address(TrimmedView(address))
    {
        char *end = m_tail;
        if (serial > 0) {
            *end++ = Mark;
            end = std::to_chars(end, m_tail + sizeof m_tail - 1, serial).ptr;
        }
        *end++ = '=';
        m_tailSize = end - m_tail;
    }
    SenderKeyStart(const SenderKeyStart &) = delete;
    SenderKeyStart &operator=(const SenderKeyStart &) = delete;

    KeyText text() const { return {m_address, QByteArrayView(m_tail, m_tailSize)}; }

private:
    QByteArrayView m_address;
    char m_tail[16];
    qsizetype m_tailSize = 0;
};

// Index of the line exactly as given in a sorted list; -1 when none.
qsizetype exactLine(const TSaveStringList &list, const QByteArray &line)
{
    const auto [first, last] = linesBeginningWith(list, KeyText {line, {}});
    for (qsizetype i = first; i < last; ++i)
        if (list.at(i) == line)
            return i;
    return -1;
}

// The line as it was read, or as another writer may have marked it since.
qsizetype indexOfLine(const TSaveStringList &list, const QByteArray &line)
{
    const qsizetype at = exactLine(list, line);
    return at >= 0 ? at : exactLine(list, markedLine(line));
}

// The key of a ledger line as ParseLine splits it; nothing for a line whose
// day is not a number.
std::optional<QByteArrayView> keyOfLine(QByteArrayView line)
{
    const qsizetype colon = line.indexOf(':');
    const QByteArrayView head = colon < 0 ? line : line.first(colon);
    const qsizetype eq = head.lastIndexOf('=');
    if (eq <= 0 || !wholeNumber(head.sliced(eq + 1)))
        return std::nullopt;
    return head.first(eq);
}

// Whether a line that begins with a key of the size and '=' is a line of
// that key: ParseLine would split it there, with a day that is a number.
bool keyEndsAt(QByteArrayView line, qsizetype keySize)
{
    const std::optional<QByteArrayView> key = keyOfLine(line);
    return key && key->size() == keySize;
}

// Calls the function with each line of the key, given as its start (the key
// and '='), until it returns false: every such line begins with the start,
// so they lie in one run of the sorted list.
template <typename Function>
void forLinesOfKey(const TSaveStringList &list, const KeyText &start, Function function)
{
    const auto [first, last] = linesBeginningWith(list, start);
    for (qsizetype i = first; i < last; ++i)
        if (keyEndsAt(list.at(i), start.size() - 1) && !function(i))
            return;
}

QList<qsizetype> linesOfKey(const TSaveStringList &list, const QByteArray &key)
{
    QList<qsizetype> found;
    forLinesOfKey(list, KeyText {key, "="}, [&](qsizetype i) {
        found.append(i);
        return true;
    });
    return found;
}

// The first line of the key, given as its start; -1 when none.
qsizetype firstLineOfKey(const TSaveStringList &list, const KeyText &start)
{
    qsizetype found = -1;
    forLinesOfKey(list, start, [&](qsizetype i) {
        found = i;
        return false;
    });
    return found;
}

// Whether the text is the list's lines, each followed by CR LF: reading it
// would give the list as it is. Compared in place, with no copy of either.
bool holdsText(const TSaveStringList &list, QByteArrayView text)
{
    qsizetype at = 0;
    for (const QByteArray &line : list.lines()) {
        if (text.size() - at < line.size() + 2 || text.sliced(at, line.size()) != QByteArrayView(line)
            || text.sliced(at + line.size(), 2) != "\r\n")
            return false;
        at += line.size() + 2;
    }
    return at == text.size();
}

// A line's key for pruning: up to the first '=' after the first '@', so that
// an '=' in the address's local part does not end it.
QByteArrayView pruneKey(QByteArrayView line)
{
    const qsizetype at = line.indexOf('@');
    const qsizetype equals = line.indexOf('=', at < 0 ? 0 : at);
    return equals < 0 ? line : line.first(equals);
}

} // namespace

int DayNumber(const QDate &date)
{
    return int(QDate(1899, 12, 30).daysTo(date));
}

int TodayDayNumber()
{
    return DayNumber(QDate::currentDate());
}

QRecursiveMutex &SentlistLock()
{
    static QRecursiveMutex lock;
    return lock;
}

TSentlist::Store::Store(const QString &folder) : m_folder(folder)
{
}

void TSentlist::Store::forgetReads()
{
    m_linesStamp.reset();
    m_queueStamp.reset();
    m_walked.reset();
    m_prunedFor.reset();
}

TSentlist::TSentlist(const QString &folder, int holdDays, TodayProvider today)
    : TSentlist(std::make_shared<Store>(folder), holdDays, std::move(today))
{
}

TSentlist::TSentlist(std::shared_ptr<Store> store, int holdDays, TodayProvider today)
    : m_store(std::move(store))
    , m_holdDays(std::max(holdDays, 1))
    , m_today(std::move(today))
    , m_fileName(m_store->m_folder + QLatin1Char('/') + kv::files::Invitations)
    , m_deleteFileName(m_store->m_folder + QLatin1Char('/') + kv::files::ToDelete)
{
    if (!m_today)
        m_today = TodayDayNumber;
}

const QByteArray &TSentlist::at(qsizetype index) const
{
    return m_store->m_lines.at(index);
}

qsizetype TSentlist::count() const
{
    return m_store->m_lines.count();
}

bool TSentlist::isEmpty() const
{
    return m_store->m_lines.isEmpty();
}

const QByteArrayList &TSentlist::lines() const
{
    return m_store->m_lines.lines();
}

const TSaveStringList &TSentlist::DeleteList() const
{
    return m_store->m_queue;
}

bool TSentlist::Changed() const
{
    return !m_store->m_journal.isEmpty();
}

QByteArray TSentlist::MakeKey(const QByteArray &address, int serial)
{
    if (serial <= 0)
        return address;
    return LowerTrimmed(address) + Mark + QByteArray::number(serial);
}

int TSentlist::SerialOfKey(QByteArrayView key)
{
    const qsizetype at = key.indexOf(Mark);
    if (at < 0)
        return 0;
    return wholeNumber(key.sliced(at + 1)).value_or(0);
}

std::optional<rLedgerLine> TSentlist::ParseLine(const QByteArray &line)
{
    // The day is the text between the last '=' before the first ':' and that
    // ':'. Keys hold no ':', subjects may hold anything, and an address may
    // hold '=' in its local part ("bounce+x=y@host"), so this finds the key
    // that AddEntry wrote in every such line.
    const qsizetype colon = line.indexOf(':');
    const QByteArray head = colon < 0 ? line : line.left(colon);
    const qsizetype eq = head.lastIndexOf('=');
    if (eq <= 0)
        return std::nullopt;
    const std::optional<int> day = wholeNumber(head.mid(eq + 1));
    if (!day)
        return std::nullopt;
    return rLedgerLine { head.left(eq), *day, colon < 0 ? QByteArray() : line.mid(colon + 1) };
}

QByteArray TSentlist::senderKey(const QByteArray &address) const
{
    // MakeKey of the lowered address, built in one go.
    QByteArray key = LowerTrimmed(address);
    if (m_serial > 0) {
        const QByteArray serial = QByteArray::number(m_serial);
        key.reserve(key.size() + 1 + serial.size());
        key += Mark;
        key += serial;
    }
    return key;
}

qsizetype TSentlist::firstLineOf(const QByteArray &address) const
{
    if (!hasKey(address))
        return -1;
    const SenderKeyStart start(address, m_serial);
    return firstLineOfKey(m_store->m_lines, start.text());
}

const QByteArray &TSentlist::foldedKeyOf(const QByteArray &address) const
{
    // The key as MakeKey builds it, folded; the buffer keeps its room, so a
    // look-up per message allocates nothing.
    const SenderKeyStart start(address, m_serial);
    const KeyText key = start.text();
    const qsizetype size = key.size() - 1; // without the '='
    m_lookUpKey.resize(size);
    char *out = m_lookUpKey.data();
    for (qsizetype i = 0; i < size; ++i)
        *out++ = char(kv::asciiLower(static_cast<unsigned char>(key.at(i))));
    return m_lookUpKey;
}

bool TSentlist::hasKey(const QByteArray &address) const
{
    Store &store = *m_store;
    if (!store.m_keys) {
        store.m_keys.emplace();
        store.m_keys->reserve(count());
        for (const QByteArray &line : lines())
            countKey(line, 1);
    }
    return store.m_keys->contains(foldedKeyOf(address));
}

void TSentlist::countKey(QByteArrayView line, int delta) const
{
    const std::optional<QByteArrayView> key = keyOfLine(line);
    if (!key)
        return;
    QHash<QByteArray, int> &keys = *m_store->m_keys;
    const QByteArray folded = FoldCase(*key);
    int &n = keys[folded];
    n += delta;
    if (n <= 0)
        keys.remove(folded);
}

void TSentlist::apply(const Change &change, TSaveStringList &lines, TSaveStringList &queue)
{
    switch (change.kind) {
    case Change::AddLine:
        lines.add(change.text);
        break;
    case Change::RemoveLine:
    case Change::ExpireLine: {
        const qsizetype at = indexOfLine(lines, change.text);
        if (at < 0)
            break; // gone already: another writer removed or expired it
        const bool marked = ParseLine(lines.at(at))->marked();
        lines.removeAt(at);
        if (change.kind == Change::ExpireLine && !marked)
            queue.add(change.key);
        break;
    }
    case Change::MarkKey: {
        const QList<qsizetype> marked = linesOfKey(lines, change.text);
        for (const qsizetype i : marked)
            lines.replace(i, markedLine(lines.at(i)));
        if (!marked.isEmpty())
            lines.sort();
        break;
    }
    case Change::Queue:
        queue.add(change.text);
        break;
    case Change::Unqueue: {
        const qsizetype at = queue.indexOf(change.text);
        if (at >= 0)
            queue.removeAt(at);
        break;
    }
    }
}

void TSentlist::record(Change change)
{
    Store &store = *m_store;
    store.forgetReads();
    if (store.m_keys) {
        // Marking changes no key.
        if (change.kind == Change::AddLine) {
            countKey(change.text, 1);
        } else if (change.kind == Change::RemoveLine || change.kind == Change::ExpireLine) {
            const qsizetype at = indexOfLine(store.m_lines, change.text);
            if (at >= 0)
                countKey(store.m_lines.at(at), -1);
        }
    }
    apply(change, store.m_lines, store.m_queue);
    store.m_journal.append(std::move(change));
}

bool TSentlist::LoadAndExpire(int serial)
{
    SaveIfChanged();
    m_serial = serial;
    m_lastError.clear();
    Store &store = *m_store;
    bool sameLines = false;
    bool sameQueue = false;
    readList(m_fileName, store.m_lines, store.m_linesStamp, sameLines);
    readList(m_deleteFileName, store.m_queue, store.m_queueStamp, sameQueue);
    if (!m_lastError.isEmpty())
        return false;

    const int today = m_today();
    const std::pair<int, int> walk { today, m_holdDays };
    if (!sameLines)
        store.m_walked.reset();
    if (isEmpty() || store.m_walked == walk)
        return true;
    {
        QMutexLocker locker(&SentlistLock());
        // Keys first, then the expiry: ExpireEntry removes every line of a
        // key at once, which would upset a walk over the lines.
        QByteArrayList expired;
        QSet<QByteArray> seen;
        for (qsizetype i = count() - 1; i >= 0; --i) {
            const std::optional<rLedgerLine> line = ParseLine(at(i));
            if (!line || today - line->day <= m_holdDays)
                continue;
            // Keys are equal without regard to case.
            const QByteArray folded = FoldCase(line->key);
            if (!seen.contains(folded)) {
                seen.insert(folded);
                expired.append(line->key);
            }
        }
        for (const QByteArray &key : std::as_const(expired))
            ExpireEntry(key);
        if (expired.isEmpty())
            store.m_walked = walk;
    }
    SaveIfChanged();
    return true;
}

// Sets the list from the file unless the file holds what the list holds. A
// file whose stamp (size, times, inode) has not moved since the list was
// set from it is not read again: its change time moves with every write,
// also one that puts the other times back. Once the stamp moved, the file
// is compared with the list, so that an edit is seen however little it
// changes the file. A file that cannot be read leaves the list as it is and
// is added to LastError().
bool TSentlist::readList(const QString &fileName, TSaveStringList &list, std::optional<kv::FileStamp> &read, bool &same)
{
    // Taken before the read: a change during it shows at the next one.
    const kv::FileStamp stamp = kv::fileStamp(fileName);
    if (read && *read == stamp) {
        same = true;
        return true;
    }
    QByteArray data;
    QString error;
    if (kv::readWholeFile(fileName, &data, &error) == kv::ReadStatus::Failed) {
        m_lastError += (m_lastError.isEmpty() ? QString() : QStringLiteral("; ")) + fileReadErrorText(fileName, error);
        return false;
    }
    // Without a stamp the list may hold changes the file has not.
    same = read && holdsText(list, data);
    if (!same) {
        if (&list == &m_store->m_lines) {
            m_store->m_keys.reset();
            m_store->m_prunedFor.reset();
        }
        list.setText(data);
        ++m_store->m_reads;
    }
    read = stamp;
    return true;
}

void TSentlist::SaveIfChanged()
{
    Store &store = *m_store;
    if (store.m_journal.isEmpty())
        return;
    // One lock, on Invitations.lst, covers both files.
    kv::FileLock lock(m_fileName);
    if (!lock.isLocked())
        throw kv::Exception(QStringLiteral("file write error on: ") + m_fileName);

    TSaveStringList lines(true, TSaveStringList::Duplicates::Accept);
    TSaveStringList queue(true, TSaveStringList::Duplicates::Ignore);
    QString error;
    if (lines.loadFromFile(m_fileName, &error) == kv::ReadStatus::Failed)
        throw EFileReadError(fileReadErrorText(m_fileName, error));
    if (queue.loadFromFile(m_deleteFileName, &error) == kv::ReadStatus::Failed)
        throw EFileReadError(fileReadErrorText(m_deleteFileName, error));
    const QByteArray linesBefore = lines.text();
    const TSaveStringList queueBefore = queue;
    for (const Change &change : std::as_const(store.m_journal))
        apply(change, lines, queue);

    if (lines.text() != linesBefore)
        lines.saveToFile(m_fileName);
    // The ledger lines are written; what stays pending is the queue's own
    // change, should its file fail.
    QList<Change> pending;
    for (const QByteArray &key : queue.lines())
        if (!queueBefore.contains(key))
            pending.append({ Change::Queue, key, {} });
    for (const QByteArray &key : queueBefore.lines())
        if (!queue.contains(key))
            pending.append({ Change::Unqueue, key, {} });
    store.m_journal = pending;
    if (!store.m_journal.isEmpty())
        queue.saveToFile(m_deleteFileName);
    store.m_journal.clear();
    // The files now hold what the store is set to; taken under the lock,
    // their stamps spare the next load a reading. The key index stays when
    // no other writer changed a line.
    const bool sameLines = lines.lines() == store.m_lines.lines();
    store.forgetReads();
    if (!sameLines)
        store.m_keys.reset();
    store.m_lines = lines;
    store.m_queue = queue;
    store.m_linesStamp = kv::fileStamp(m_fileName);
    store.m_queueStamp = kv::fileStamp(m_deleteFileName);
}

bool TSentlist::Contains(const QByteArray &address) const
{
    QMutexLocker locker(&SentlistLock());
    return hasKey(address);
}

void TSentlist::RemoveEntry(const QByteArray &address)
{
    QMutexLocker locker(&SentlistLock());
    const qsizetype i = firstLineOf(address);
    if (i >= 0)
        record({ Change::RemoveLine, at(i), {} });
}

int TSentlist::AgeInDays(const QByteArray &address) const
{
    const qsizetype i = firstLineOf(address);
    if (i < 0)
        return 0;
    return m_today() - ParseLine(at(i))->day;
}

void TSentlist::AddEntry(const QByteArray &address, const QByteArray &dayText, const QByteArray &subject)
{
    QMutexLocker locker(&SentlistLock());
    record({ Change::AddLine, MakeKey(address, m_serial) + '=' + dayText + ':' + subject, {} });
}

void TSentlist::MarkEntry(const QByteArray &address)
{
    if (Contains(address))
        record({ Change::MarkKey, senderKey(address), {} });
}

void TSentlist::MarkAndQueueDelete(const QByteArray &address)
{
    if (!Contains(address))
        return;
    MarkEntry(address);
    AddToDelete(senderKey(address));
}

void TSentlist::RemoveFromToDelete(const QByteArray &address)
{
    if (!InToDelete(address))
        return;
    record({ Change::Unqueue, senderKey(address), {} });
}

bool TSentlist::InToDelete(const QByteArray &address) const
{
    // Mostly empty: no key is built then.
    return !DeleteList().isEmpty() && DeleteList().contains(senderKey(address));
}

void TSentlist::ExpireEntry(const QByteArray &key)
{
    QMutexLocker locker(&SentlistLock());
    const QByteArray name = LowerTrimmed(key);
    QByteArrayList doomed;
    for (const qsizetype i : linesOfKey(m_store->m_lines, name))
        doomed.append(at(i));
    for (const QByteArray &text : std::as_const(doomed))
        record({ Change::ExpireLine, text, name });
}

void TSentlist::ExpireAddress(const QByteArray &address, int serial)
{
    ExpireEntry(MakeKey(address, serial));
}

void TSentlist::DeleteEntry(qsizetype index)
{
    if (index >= 0 && index < count())
        record({ Change::RemoveLine, at(index), {} });
}

void TSentlist::AddToDelete(const QByteArray &key)
{
    record({ Change::Queue, LowerTrimmed(key), {} });
}

void TSentlist::DeleteToDeleteAt(qsizetype index)
{
    if (index >= 0 && index < DeleteList().count())
        record({ Change::Unqueue, DeleteList().at(index), {} });
}

void TSentlist::ClearToDelete(int serial)
{
    // Only the keys this object has seen: a key queued meanwhile by another
    // writer has not been acted on yet and stays.
    const QByteArrayList keys = DeleteList().lines();
    for (const QByteArray &key : keys)
        if (serial == 0 || SerialOfKey(key) == serial)
            record({ Change::Unqueue, key, {} });
}

void TSentlist::DropOtherSerials(const QList<int> &serials)
{
    if (m_store->m_prunedFor == serials)
        return;
    for (qsizetype i = count() - 1; i >= 0; --i)
        if (!serials.contains(SerialOfKey(pruneKey(at(i)))))
            DeleteEntry(i);
    for (qsizetype i = DeleteList().count() - 1; i >= 0; --i)
        if (!serials.contains(SerialOfKey(DeleteList().at(i))))
            DeleteToDeleteAt(i);
    // After the changes: recording one forgets the content's walks.
    m_store->m_prunedFor = serials;
}
