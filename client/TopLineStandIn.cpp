// The TOP answers of the scan, read only as far as the scan needs until the
// message classification takes their place: the status line makes the
// message's record (class 'B'), From and Subject name it, a stamp header is
// looked up in the stamp cache (nothing is validated), "." ends the message
// and an error answer ends the scan.
#include "JXUtil.h"
#include "PopData.h"
#include "StampCache.h"

namespace {

QByteArray headerValue(const QByteArray &line)
{
    return line.mid(line.indexOf(':') + 1).trimmed();
}

} // namespace

void TPopData::TopLine(const QByteArray &line)
{
    LogLine(QString::fromLatin1(line));
    if (line == ".") {
        DoneEvent->set();
        return;
    }
    if (Header.HeadersEnded)
        return;
    if (line.isEmpty()) {
        Header.HeadersEnded = true;
        return;
    }
    const qsizetype slot = MessageList->CurrentIndex;
    if (CompareLeading(line, "+OK") == 0) {
        rMessage record;
        record.Size = ListLineSize(MessageList->Lines.value(slot));
        record.Class = 'B';
        // Empty when the UID list is shorter than the LIST lines.
        record.UID = MessageList->UidOf(slot);
        ++MessageList->MessageCount;
        MessageList->Slot(slot) = record;
        return;
    }
    if (CompareLeading(line, "-ERR") == 0) {
        EndLocalCommands();
        return;
    }
    // Header lines before a status line have no record to go to.
    if (slot >= MessageList->MessageArray.size())
        return;
    rMessage &record = MessageList->MessageArray[slot];
    if (CompareLeading(line, "Subject:") == 0) {
        QByteArray subject = line;
        QByteArray word;
        CutToken(subject, ' ', word);
        record.Subject = Header.CurrentSubject = subject;
        Header.SubjectSeen = true;
    } else if (CompareLeading(line, "From:") == 0) {
        record.Sender = Header.CurrentSender = headerValue(line);
    } else if (line.startsWith("x-KESTRELVANE:") || line.startsWith("x-KVNReturnPost:")) {
        StampCache->Lookup(headerValue(line));
    }
}
