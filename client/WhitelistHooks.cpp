// The client's side of the whitelist: one TWhitelist over Whitelist.lst in
// the program folder, reloaded whenever another program has saved the file.
#include "ClientForm.h"

#include "ProgramFolder.h"

namespace {
// Mail goes on when the file cannot be written: the edits stay pending in
// the list and are written with the next save.
void reportSaveFailure(TClient *client, const kv::Exception &e)
{
    const QString text = QStringLiteral("Whitelist: ") + e.message();
    client->WriteErrorLog(text);
    client->Log(text);
}
} // namespace

void TClient::LoadWhitelist()
{
    if (!Whitelist) {
        Whitelist = std::make_unique<TWhitelist>(FilesFolder());
        // A damaged file is reported and kept; the list goes on as it was.
        Whitelist->setErrorReporter([this](const QString &text) {
            WriteErrorLog(text);
            Log(text);
        });
    }
    Whitelist->LoadWhitelist();
}

void TClient::SaveWhitelist()
{
    if (!Whitelist)
        return;
    try {
        Whitelist->SaveWhitelist();
    } catch (const kv::Exception &e) {
        reportSaveFailure(this, e);
    }
}

void TClient::AddToWhitelist(const QByteArray &address)
{
    if (!Whitelist)
        LoadWhitelist();
    try {
        Whitelist->AddToWhitelist(address);
    } catch (const kv::Exception &e) {
        reportSaveFailure(this, e);
    }
}

bool TClient::IsWhitelisted(const QByteArray &address)
{
    return Whitelist && Whitelist->IsWhitelisted(address);
}

void TClient::FreeWhitelist()
{
    // Additions still pending after a failed save get one more try.
    if (Whitelist && Whitelist->Changed())
        SaveWhitelist();
    Whitelist.reset();
}
