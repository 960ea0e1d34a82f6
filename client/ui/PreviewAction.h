#pragma once
// The preview window: the held mail of one account, one row per message, and
// what the user decides for each (delete it on the server, challenge its
// sender, whitelist it, force its download). Non-modal and on top, so the
// client keeps relaying while it is open; at most one exists at a time.

#include "MessageList.h"
#include "PreviewModel.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTreeWidget;
class TAccount;
class TPopData;
class TRadioGroup;

struct rPreviewOpening
{
    TDynamicMessageArray Messages;
    // "Response Messages": 0 none, 1 recruitment, 2 challenge/response.
    int ChallengeMode = 0;
    QPointer<TAccount> Account;
    // The session that opened the window: closing the window ends this
    // session only, never a later one of the account.
    QPointer<TPopData> Session;
    // The client's diagnostic log; may be empty.
    std::function<void(const QString &)> Log;
};

class TPreviewAction : public QWidget
{
    Q_OBJECT
public:
    // Creates and shows the window; none while one is open already.
    static TPreviewAction *Open(rPreviewOpening opening);
    // The open window, if any.
    static TPreviewAction *Current();

    ~TPreviewAction() override;

    const TPreviewModel &Model() const { return m_model; }
    // The selected row, -1 for none.
    int SelectedRow() const;

    QTreeWidget *lvMessageList = nullptr;
    QLabel *Label1 = nullptr;
    QLabel *Label2 = nullptr;
    TRadioGroup *rgDeleteItem = nullptr;
    TRadioGroup *rgChallengeSender = nullptr;
    TRadioGroup *rgAddToWhitelist = nullptr;
    TRadioGroup *rgForceDownload = nullptr;
    QPushButton *Button1 = nullptr; // OK
    QPushButton *bCancel = nullptr;
    QMenu *PopupMenu1 = nullptr;
    QAction *DeleteFromServer1 = nullptr;
    QAction *ChallengeSender1 = nullptr;
    QAction *AddToWhitelist1 = nullptr;
    QAction *ForceDownload1 = nullptr;

    TRadioGroup *Group(TPreviewGroup group) const;
    QAction *MenuItem(TPreviewGroup group) const;
    // The client is ending: the window closes as CANCEL does, without a word.
    void Discard();
    // Mirrors the groups in the popup menu (as it opens).
    void PopupMenu1Popup();

protected:
    void closeEvent(QCloseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    explicit TPreviewAction(rPreviewOpening opening);
    void BuildControls();
    void FillMessageList();
    void SetColumnWidths(const QList<QStringList> &rows);
    // Sender and Status at their widths as far as the list has room; the
    // Subject takes the rest.
    void FitColumns();
    void ShowItemActions();
    void GroupClick(TPreviewGroup group);
    void MenuItemClick(TPreviewGroup group);
    void AccountGone();
    void FormClose();

    TPreviewModel m_model;
    rPreviewOpening m_opening;
    QString m_accountName;
    bool m_ready = false;
    bool m_cancelled = false;
    bool m_closed = false;
    // What the Sender and Status columns need for their widest texts.
    int m_senderWidth = 0;
    int m_statusWidth = 0;
};
