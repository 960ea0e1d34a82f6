#pragma once
// The tray icon manager. Its state operations are complete; the icons of
// every state, the full menu and the window handling are still stand-ins.

#include <QObject>

class QAction;
class QMenu;
class QSystemTrayIcon;
class TClient;

class TIconMgr : public QObject
{
    Q_OBJECT
public:
    explicit TIconMgr(TClient *client);
    ~TIconMgr() override;

    QAction *PreviewItem = nullptr;

    // The icon's states (main thread only).
    void ShowNormal();
    void ShowMailWaiting();
    void ShowPreviewReady();
    void ShowWorking();
    void ShowNoInternet();
    // Text cut to 63 characters; survives the next ShowNormal.
    void ShowNotice(const QString &text);
    bool IsPreviewState() const { return IconState == 2; }

    // 0 normal, 1 good mail waiting, 2 preview ready.
    int IconState = 0;
    bool MailWaiting = false;
    bool NoticePending = false;
    // What the icon shows now, by state name ("normal", "mail", "preview",
    // "working", "nointernet", "notice") and its tip.
    QString CurrentIcon() const { return m_iconName; }
    QString CurrentTip() const { return m_tip; }

private:
    void SetIcon(const QString &name, const QString &tip);

    QString m_iconName;
    QString m_tip;
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
};
