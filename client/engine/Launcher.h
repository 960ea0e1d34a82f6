#pragma once
// The other programs of the product as the client starts them: Replyward,
// the announcements viewer, and the updater by hand and once a day
// silently. A new updater delivered as "UpdateKestrelvane.eee" (the running
// updater cannot replace itself) is put in place at start.

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

class TLauncher : public QObject
{
public:
    explicit TLauncher(QObject *parent = nullptr);

    // Waits for a running updater to end, puts a delivered one in place and
    // sets UpdaterPresent.
    QCoro::Task<bool> PrepareUpdater();
    // From now on the idle event loop may start the daily silent update.
    void InstallIdleHandler();
    // Asks for an updater start unless one runs; the start follows from the
    // event loop.
    void StartUpdater(const QString &args);
    void StartReplyward();
    void StartAnnouncements();
    // A file "Announce*.rtf" waits in the program folder.
    bool AnnouncementsAvailable() const;
    // The daily silent update may start again when there is an updater (the
    // tray icon back to normal, the window activated).
    void ArmDailyUpdate() { AutoUpdateOn = UpdaterPresent; }

    int LastUpdateDay = 0;
    // "KestrelvanePE;<version>": what the updater is started with.
    QString UpdaterArgs;
    // The updater program is in the program folder (set by PrepareUpdater).
    bool UpdaterPresent = false;
    // The daily silent update may start now.
    bool AutoUpdateOn = false;

protected:
    bool event(QEvent *event) override;

private:
    void AppIdle();
    void WMRunUpdater();

    QString UpdaterParams;
};
