#pragma once
// What the updater does, without its window: the command line, Updater.ini,
// the decision whether a scheduled run is due, the update run itself
// (manifest, downloads, checks, installation), and stopping and restarting
// the client. The window shows what the run reports through TUpdateView.
//
// An update run fetches the manifest and every file it needs into temporary
// files beside the programs, each within a size limit and a deadline, and
// checks each one's signature (bound to its name and version in the
// manifest) as it streams in. A manifest whose release is older than the
// installed one is refused. Only when all are there and checked is the
// client stopped, and waited for until it has really ended, and are the
// files put in place, the manifest last. A failure before that leaves the
// programs' folder as it was; a failure while files are put in place puts
// every file replaced so far back. Before the first file is replaced a
// journal names every file, its new copy and its old one's second name; a
// run ended in the middle (a kill, a power cut) is finished from it, or else
// undone, at the updater's next start, which then starts the client again:
// every file of the release new and "Last Version" noted, or every file old.
// The downloads of a run ended before its journal are removed then.

#include "WinInet.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <vector>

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
    // An install's journal, whose lines only the source knows.
    struct TJournal;

    explicit TUpdateFlow(QObject *parent = nullptr);

    // The program's own arguments: ProgramId ";" Version, then "SILENT".
    void ReadArguments(const QStringList &arguments);
    // Updater.ini in AppDir; saving writes only settings that were loaded.
    void LoadUpdaterSettings();
    void SaveUpdaterSettings();
    // A "SILENT" start runs only when its interval is set and has passed.
    bool SilentRunDue(int today) const;
    // A scheduled run that cannot reach the server says so at most once a
    // day: true when it has not said so today, and today is noted.
    bool ClaimScheduledFailureNotice(int today);
    // The skin named in the client's settings file.
    QString SkinName() const;

    // Finishes an install that was interrupted, or undoes it when it cannot
    // be finished; first of all at every start. Nothing to do without a
    // journal.
    QCoro::Task<> FinishInterruptedInstall();

    QCoro::Task<bool> CheckConnection();
    // One update run (the update procedure's fetch, check and install).
    // Raises EUpdateFailed (or EDownloadError's text wrapped in it).
    QCoro::Task<> RunUpdate(TUpdateView *view);
    // The news part of the local manifest file (empty when it cannot be read).
    QString LocalNews() const;

    // Stops the client once per window life; false when it did not go away
    // in time.
    QCoro::Task<bool> StopClient();
    // Starts the client again when this run stopped it, or told it to quit
    // and saw its window go.
    void RestartClient();
    // Starts the announcements viewer when it is there.
    void StartAnnounce();

    // The product's waits, shortened in test builds.
    static std::chrono::milliseconds Scaled(std::chrono::milliseconds time);

    // Each downloaded file's size limit and overall deadline.
    qint64 MaxFileBytes;
    std::chrono::milliseconds DownloadDeadline;

    // Fields of the update window.
    // The program folder: the settings, the client's settings file and
    // ErrorLog.txt.
    QString AppDir;
    // The programs' folder, where the running updater is: the files of an
    // update, the manifest and the install's journal.
    QString InstallDir;
    QString ProgramName;
    QString CurrentVersion;
    // The version the command line gave; "Force Re-Update" keeps it.
    QString InstalledVersion;
    QString LastVersion;
    int LastChecked = 0; // day number; 0: never
    bool Silent = false;
    bool ClientStopped = false;
    // The client's window went after the quit, though the client may not
    // have ended in time: it is started again all the same.
    bool ClientQuit = false;
    int VisibleUpdate = 1; // 0 show the screens, 1 hide them
    int AutoUpdateDays = 2;
    bool SettingsLoaded = false;

private:
    struct TStagedFile;

    QString path(const QString &name) const;
    QString installPath(const QString &name) const;
    QCoro::Task<QByteArray> FetchSignature(const QString &name);
    // Downloads name into a temporary file and checks its signature for
    // version; the caller keeps the result until it is installed.
    QCoro::Task<std::unique_ptr<TStagedFile>> FetchChecked(QString name, QString version, qint64 maxBytes,
                                                          TWinInet::ProgressCallback progress);
    // Gives the downloads their names beside their files and writes the
    // journal that names them; stopsClient: the client is stopped for the
    // install, and started again after it.
    TJournal StageAll(std::vector<std::unique_ptr<TStagedFile>> &files, const QString &version, bool stopsClient);
    // Puts every file that the journal names in place, or none: a failure
    // puts back what was replaced.
    void InstallAll(const std::vector<std::unique_ptr<TStagedFile>> &files, TJournal &journal);
    // False (and logged) when it cannot be written.
    bool WriteJournal(const TJournal &journal);
    void RemoveJournal();
    // Puts the new copies that are not yet in place there; false when one
    // cannot be.
    bool FinishInstall(const TJournal &journal);
    // Once every new file is in place: the journal says so, "Last Version"
    // is noted, and the old files' second names and the journal go. False
    // when the journal cannot say so.
    bool CommitInstall(TJournal &journal);
    // Puts every old file back; the new copies and the journal go.
    void UndoInstall(const TJournal &journal);
    // Removes the downloads of a run that ended before its journal.
    void RemoveStrayDownloads();
    void SyncFolder();
    void StartInstaller(const QString &fileName);

    TWinInet *FInet;
};
