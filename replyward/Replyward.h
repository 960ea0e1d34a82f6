#pragma once
// Replyward's one window: the senders who were challenged and have not
// answered (from Invitations.lst), and the whitelist. The user moves pending
// senders to the whitelist, deletes them with their held mail (their keys
// are queued in ToDelete.lst for the client), and edits the whitelist.
//
// It shares only the files with the client and with other Replyward windows,
// which may change them at any time. Each edit is saved at once, and the
// window watches the files: whatever another program writes shows while the
// window is open, with the user's selection kept. Activation and F5 save and
// reread too; a save that failed is tried again at deactivation and at the
// close. A save writes only this window's own changes into the files' current
// content, under the same file lock that the client's saves take.

#include "Files.h"
#include "Sentlist.h"
#include "Whitelist.h"

#include <QSet>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>

class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;
class QToolButton;
class QTreeWidget;
namespace kv { class SkinManager; }

class TReplyward : public QWidget
{
    Q_OBJECT
public:
    // The start-up: reads the settings and both lists of the program folder.
    explicit TReplyward(QWidget *parent = nullptr);
    ~TReplyward() override;

    enum class Action { Move, Delete };

    void FormActivate();
    void FormDeactivate();
    // Saves both lists' pending changes; false when one failed (the user is
    // told, and the changes stay pending). A file that cannot be written is
    // told once, until it has been written again.
    bool SaveAll();
    void RefreshAll();
    void FillPendingList();
    void ProcessMarked(Action action);
    // Rereads the lists when one of the files changed since they were last
    // read; what the user marked stays marked.
    void FilesChanged();

    void sbMoveToWLClick() { ProcessMarked(Action::Move); }
    void bDeleteMarkedClick() { ProcessMarked(Action::Delete); }
    void bAddToWhitelistClick();
    void bDeleteWhitelistClick();
    void bExitClick();

    QString AppDir() const { return FAppDir; }
    const TSentlist &Sentlist() const { return *FSentlist; }
    const TWhitelist &Whitelist() const { return m_whitelist; }

    // Column of the pending list that holds the account serial as item data.
    static constexpr int SerialRole = Qt::UserRole + 1;

    QLabel *sLabel2 = nullptr;
    QTreeWidget *lvSent = nullptr;
    QLabel *Label1 = nullptr;
    QToolButton *sbMoveToWL = nullptr;
    QLabel *sLabel3 = nullptr;
    QListWidget *lbWhitelist = nullptr;
    QPushButton *bDeleteMarked = nullptr;
    QLabel *Label2 = nullptr;
    QLabel *sLabel1 = nullptr;
    QLineEdit *ebToWhitelist = nullptr;
    QPushButton *bAddToWhitelist = nullptr;
    QPushButton *bDeleteWhitelist = nullptr;
    QPushButton *bExit = nullptr;
    QPushButton *bHelp = nullptr;
    kv::SkinManager *sSkinManager1 = nullptr;

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    // The messages of the saves that failed; untold gets those that the
    // files' own notice did not tell.
    QStringList saveChanges(QStringList *untold = nullptr);
    void LoadSkin();
    void FillWhitelistBox();
    void reportFailure(const QString &text);
    // A new edit: its save deserves a message of its own.
    void edited();
    QCoro::Task<> askCloseUnsaved(QString error);
    void watchFiles();
    QList<kv::FileStamp> fileStamps() const;
    void refillKeepingMarks();

    QString FAppDir;
    std::unique_ptr<TSentlist> FSentlist;
    TWhitelist m_whitelist;
    // Failures other than a file's write told to the user since the last
    // edit or successful save: the message box takes the focus and gives it
    // back, which saves again; the same failure is not told twice.
    QSet<QString> m_reported;
    bool m_closeConfirmed = false;
    bool m_askingClose = false;
    QFileSystemWatcher *m_watcher = nullptr;
    // Several notices of one save come as one reread.
    QTimer *m_rereadTimer = nullptr;
    // The files as the lists were last read from them.
    QList<kv::FileStamp> m_readStamps;
};
