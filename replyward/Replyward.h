#pragma once
// Replyward's one window: the senders who were challenged and have not
// answered (from Invitations.lst), and the whitelist. The user moves pending
// senders to the whitelist, deletes them with their held mail (their keys
// are queued in ToDelete.lst for the client), and edits the whitelist.
//
// It shares only the files with the client, which may change them at any
// time: activation and F5 save and reread them, deactivation saves, and the
// close saves. A save writes only this window's own changes into the files'
// current content, under the same file lock that the client's saves take.

#include "Sentlist.h"
#include "Whitelist.h"

#include <QSet>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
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
    // told, once for each failure, and the changes stay pending).
    bool SaveAll();
    void RefreshAll();
    void FillPendingList();
    void ProcessMarked(Action action);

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
    kv::SkinManager *sSkinManager1 = nullptr;

protected:
    bool event(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    // The messages of the saves that failed.
    QStringList saveChanges();
    void LoadSkin();
    void FillWhitelistBox();
    void reportFailure(const QString &text);
    // A new edit: its save deserves a message of its own.
    void edited();
    QCoro::Task<> askCloseUnsaved(QString error);

    QString FAppDir;
    std::unique_ptr<TSentlist> FSentlist;
    TWhitelist m_whitelist;
    // Failures told to the user since the last edit or successful save: the
    // message box takes the focus and gives it back, which saves again; the
    // same failure is not told twice.
    QSet<QString> m_reported;
    bool m_closeConfirmed = false;
    bool m_askingClose = false;
};
