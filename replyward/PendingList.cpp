#include "PendingList.h"

#include "JXUtil.h"
#include "Sentlist.h"
#include "StringListFix.h"
#include "UTF8Decoder.h"

#include <algorithm>

QList<rPendingLine> PendingLines(const TSentlist &ledger, int today)
{
    QList<rPendingLine> result;
    for (const QByteArray &text : ledger.lines()) {
        const std::optional<rLedgerLine> line = TSentlist::ParseLine(text);
        if (!line)
            continue;
        QByteArray address = line->key;
        QByteArray serial;
        if (address.contains('\x1f')) {
            QByteArray rest = address;
            CutToken(rest, '\x1f', address);
            serial = rest;
        }
        QString subject;
        try {
            subject = TUTF8Decoder::DecodeHeaderWord(line->subject);
        } catch (const EDecodeError &) {
            subject = TUTF8Decoder::HeaderText(line->subject);
        }
        if (subject.startsWith(QChar(0x1f)))
            continue; // marked: no longer pending
        result.append({ today - line->day, address, subject, serial });
    }
    std::stable_sort(result.begin(), result.end(),
        [](const rPendingLine &a, const rPendingLine &b) { return a.age < b.age; });
    return result;
}

int SerialOfLine(const rPendingLine &line)
{
    bool ok = false;
    const int serial = line.serialText.toInt(&ok);
    return ok ? serial : 0;
}

qsizetype FindLedgerLine(const TSentlist &ledger, const QByteArray &address, int serial)
{
    const QByteArray key = TSentlist::MakeKey(address, serial);
    for (qsizetype i = 0; i < ledger.count(); ++i) {
        const std::optional<rLedgerLine> line = TSentlist::ParseLine(ledger.at(i));
        if (line && CompareText(line->key, key) == 0)
            return i;
    }
    return -1;
}

bool IsWhitelistEntry(const QByteArray &entry)
{
    const bool domainEntry = entry.startsWith("@@");
    const QByteArray text = domainEntry ? entry.mid(2) : entry;
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (uchar(c) <= ' ' || c == 127)
            return false;
    const qsizetype at = text.indexOf('@');
    if (domainEntry)
        return at < 0;
    return at > 0 && at < text.size() - 1 && text.indexOf('@', at + 1) < 0;
}
