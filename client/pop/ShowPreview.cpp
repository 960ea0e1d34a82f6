// Where the preview window will open over the held mail; until it exists
// the session only notes that it would open.
#include "Account.h"
#include "PopData.h"
#include "SavedClassification.h"

namespace {
int openings = 0;
} // namespace

int PreviewOpenings()
{
    return openings;
}

QCoro::Task<> TPopData::ShowPreview()
{
    ++openings;
    LogLine(QStringLiteral("PREVIEW"));
    UpdateTrayIcon();
    co_return;
}

void TPopData::SaveAndEndSession()
{
    // The preview window has left its decisions in the held records.
    if (Account)
        SaveClassification(GetAccountName(), Account->HeldMessages);
    EndSession();
}
