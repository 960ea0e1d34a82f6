#pragma once
// What Replyward shows and accepts, apart from its widgets: the pending
// senders of the ledger as list lines, and the check of a whitelist entry
// typed by the user.

#include <QByteArray>
#include <QList>
#include <QString>

class TSentlist;

struct rPendingLine
{
    int age = 0; // days since the challenge was sent
    QByteArray address; // as the ledger key has it
    QString subject; // decoded for the user
    QByteArray serialText; // the account serial; empty for a key without one
};

// The unmarked lines of the ledger, youngest first (equal ages keep the
// ledger's order). A subject that cannot be decoded is shown undecoded, for
// its line only. Lines whose day is not a number are left out: their values
// would mean nothing.
QList<rPendingLine> PendingLines(const TSentlist &ledger, int today);

// The account serial of a line: 0 when empty or not a number.
int SerialOfLine(const rPendingLine &line);

// The index of the first ledger line whose key is that of the address and
// serial; -1 when there is none.
qsizetype FindLedgerLine(const TSentlist &ledger, const QByteArray &address, int serial);

// An address ("name@domain") or "@@domain", already lower-cased and trimmed:
// no blanks or control characters, neither side of the '@' empty. An empty
// entry would match every sender without an address.
bool IsWhitelistEntry(const QByteArray &entry);
