#include "Launcher.h"

#include "Await.h"
#include "Programs.h"
#include "FileNames.h"
#include "NamedEvents.h"
#include "Posted.h"
#include "ProgramFolder.h"
#include "Sentlist.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

const QString SilentWord = QStringLiteral(" SILENT");

bool updaterRunning()
{
    return kv::NamedLock::isSet(QString::fromLatin1(kv::events::UpdaterRunning));
}

std::chrono::milliseconds updaterWaitStep()
{
    std::chrono::milliseconds step = 1000ms;
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1)
        step /= divisor;
#endif
    return step;
}

} // namespace

TLauncher::TLauncher(QObject *parent) : QObject(parent) {}

QCoro::Task<bool> TLauncher::PrepareUpdater()
{
    QPointer<TLauncher> self(this);
    UpdaterPresent = false;
    // A running updater gets about 15 seconds to end; the client's events
    // go on meanwhile.
    for (int round = 0; round < 15 && updaterRunning(); ++round) {
        co_await kv::sleepFor(updaterWaitStep());
        if (!self)
            co_return false;
    }
    // rename() replaces the old file in one step, also while an old updater
    // still runs from it. The updater delivers beside itself, where it is
    // started from, as every program is.
    const QString base = kv::programExecutable(QString(kv::files::UpdaterProgram));
    const QString delivered = base + QStringLiteral(".eee");
    if (QFileInfo::exists(delivered))
        ::rename(QFile::encodeName(delivered).constData(), QFile::encodeName(base).constData());
    UpdaterPresent = QFileInfo(base).isFile();
    co_return UpdaterPresent;
}

void TLauncher::InstallIdleHandler()
{
    // The event loop is idle each time it is about to wait for the next event.
    if (QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &TLauncher::AppIdle, Qt::UniqueConnection);
}

void TLauncher::AppIdle()
{
    const int today = TodayDayNumber();
    if (today != LastUpdateDay && AutoUpdateOn) {
        LastUpdateDay = today;
        StartUpdater(UpdaterArgs + SilentWord);
    }
}

void TLauncher::StartUpdater(const QString &args)
{
    // Never a second updater.
    if (updaterRunning())
        return;
    UpdaterParams = args;
    QCoreApplication::postEvent(this, new QEvent(kv::WM_RUNUPDATER));
    AutoUpdateOn = false;
}

bool TLauncher::event(QEvent *event)
{
    if (event->type() == kv::WM_RUNUPDATER) {
        WMRunUpdater();
        return true;
    }
    return QObject::event(event);
}

void TLauncher::WMRunUpdater()
{
    // "KestrelvanePE;<version>" and, for the daily start, "SILENT".
    QStringList arguments{UpdaterParams};
    if (UpdaterParams.endsWith(SilentWord))
        arguments = QStringList{UpdaterParams.chopped(SilentWord.size()), SilentWord.trimmed()};
    kv::startProgram(QString(kv::files::UpdaterProgram), arguments, kv::programFolder());
}

void TLauncher::StartReplyward()
{
    kv::startProgram(QString(kv::files::ReplywardProgram), {}, kv::programFolder());
}

bool TLauncher::AnnouncementsAvailable() const
{
    const QDir folder(kv::programFolder());
    return !folder.entryList({QStringLiteral("Announce*.rtf")}, QDir::AllEntries | QDir::Hidden | QDir::System
                                                                      | QDir::NoDotAndDotDot)
                .isEmpty();
}

void TLauncher::StartAnnouncements()
{
    kv::startProgram(QString(kv::files::AnnounceProgram), {QStringLiteral("DISPLAY")}, kv::programFolder());
}
