// Stand-in for launching the other programs and the self-update: each start
// is made at once, and a delivered updater is not put in place yet.
#include "ClientForm.h"

#include "Desktop.h"
#include "FileNames.h"
#include "NamedEvents.h"
#include "ProgramFolder.h"

#include <QDir>
#include <QFileInfo>

bool TClient::PrepareUpdater()
{
    UpdaterPresent = QFileInfo(kv::programFile(QString(kv::files::UpdaterProgram))).isFile();
    return UpdaterPresent;
}

void TClient::InstallIdleHandler() {}

void TClient::AppIdle() {}

void TClient::AutoUpdate1Click()
{
    // Never a second updater.
    if (kv::NamedLock::isSet(QString::fromLatin1(kv::events::UpdaterRunning)))
        return;
    AutoUpdateOn = false;
    kv::startProgram(QString(kv::files::UpdaterProgram), {UpdaterArgs}, kv::programFolder());
}

void TClient::Replyward1Click()
{
    kv::startProgram(QString(kv::files::ReplywardProgram), {}, kv::programFolder());
}

bool TClient::AnnouncementsAvailable() const
{
    const QDir folder(kv::programFolder());
    return !folder.entryList({QStringLiteral("Announce*.rtf")}, QDir::AllEntries | QDir::Hidden | QDir::System
                                                                      | QDir::NoDotAndDotDot)
                .isEmpty();
}

void TClient::Announcements1Click()
{
    kv::startProgram(QString(kv::files::AnnounceProgram), {QStringLiteral("DISPLAY")}, kv::programFolder());
}
