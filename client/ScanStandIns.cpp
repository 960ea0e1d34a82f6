// What the scan calls of the ledger's pending and deletion marks, doing
// nothing until those come: no record becomes pending or is marked for a
// queued deletion. Whatever marks a message, the session deletes it only
// when WillDelete agrees (EndOfSession.cpp).
#include "PopData.h"

void TPopData::ExpirePending() {}

void TPopData::MarkToDelete(qsizetype) {}

void TPopData::MarkPending(qsizetype) {}

void TPopData::MarkAllToDelete(bool) {}
