#pragma once
// What the updater does, without its window: the command line, Updater.ini,
// the decision whether a scheduled run is due, the update run itself
// (manifest, downloads, checks, installation), and stopping and restarting
// the client. The window shows what the run reports through TUpdateView.
//
// An update run fetches the manifest and every file it needs into temporary
// files in the program folder and checks each one's signature before the
// first file is put in place; only then is the client stopped and are the
// files renamed over the old ones. A failure anywhere leaves the old files
// as they were.

#include "WinInet.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>

// What an update run shows as it goes.
class TUpdateView
{
public:
    virtual ~TUpdateView() = default;
    virtual void ShowStatus(const QString &text) = 0;
    // TWinInet's progress states for each program file.
    virtual void DownloadProgress(int state) = 0;
    // The news part of the manifest file.
    virtual void ShowNews(const QString &text) = 0;
    virtual void ShowLastCheck(const QString &version, int day) = 0;
};

// A failed update run; the text is for the user.
KV_DECLARE_EXCEPTION(EUpdateFailed, kv::Exception)

class TUpdateFlow : public QObject
{
    Q_OBJECT
public:
    explicit TUpdateFlow(QObject *parent = nullptr);

    // The program's own arguments: ProgramId ";" Version, then "SILENT".
    void ReadArguments(const QStringList &arguments);
    // Updater.ini in AppDir; saving writes only settings that were loaded.
    void LoadUpdaterSettings();
    void SaveUpdaterSettings();
    // A "SILENT" start runs only when its interval is set and has passed.
    bool SilentRunDue(int today) const;
    // The skin named in the client's settings file.
    QString SkinName() const;

    QCoro::Task<bool> CheckConnection();
    // One update run (the update procedure's fetch, check and install).
    // Raises EUpdateFailed (or EDownloadError's text wrapped in it).
    QCoro::Task<> RunUpdate(TUpdateView *view);
    // The news part of the local manifest file (empty when it cannot be read).
    QString LocalNews() const;

    // Stops the client once per window life; false when it did not go away
    // in time.
    QCoro::Task<bool> StopClient();
    // Starts the client again when this run stopped it.
    void RestartClient();
    // Starts the announcements viewer when it is there.
    void StartAnnounce();

    // The product's waits, shortened in test builds.
    static std::chrono::milliseconds Scaled(std::chrono::milliseconds time);

    // Fields of the update window.
    QString AppDir;
    QString ProgramName;
    QString CurrentVersion;
    QString LastVersion;
    int LastChecked = 0; // day number; 0: never
    bool Silent = false;
    bool ClientStopped = false;
    int VisibleUpdate = 1; // 0 show the screens, 1 hide them
    int AutoUpdateDays = 2;
    bool SettingsLoaded = false;

private:
    QString path(const QString &name) const;
    QCoro::Task<QByteArray> FetchSignature(const QString &name);
    void InstallFile(const QString &fileName, class QTemporaryFile &download);

    TWinInet *FInet;
};
