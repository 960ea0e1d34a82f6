// What the scan calls of the message classification and of the end-of-
// session marks, doing nothing until those come: no preview decision or
// whitelist is applied and no pending or deletion mark is set.
#include "PopData.h"

void TPopData::ApplyPreviewDecisions() {}

void TPopData::ApplyWhitelist(TSentlist &) {}

void TPopData::ExpirePending() {}

void TPopData::MarkToDelete(qsizetype) {}

void TPopData::MarkPending(qsizetype) {}

void TPopData::MarkAllToDelete(bool) {}
