#pragma once
// The tray icon manager: the icon in the desktop's notification area tells
// the client's state, and its clicks reach the main form (WMTrayIcon). The
// icon object exists even while no tray shows it, so that a tray that starts
// after the client still gets it.

#include <QIcon>
#include <QObject>

class QSystemTrayIcon;
class TClient;

class TIconMgr : public QObject
{
    Q_OBJECT
public:
    // The tip holds 64 characters with its terminating zero.
    static constexpr int TipLimit = 63;

    explicit TIconMgr(TClient *client);
    ~TIconMgr() override;

    // The icon's states (main thread only).
    void ShowNormal();
    void ShowMailWaiting();
    void ShowPreviewReady();
    void ShowWorking();
    void ShowNoInternet();
    // Survives the next ShowNormal.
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
    QSystemTrayIcon *SystemIcon() const { return m_icon; }

    // The program's icons "ICON1" (the normal icon and the window's) to
    // "ICON6".
    static QIcon ResourceIcon(int number);
    // Text cut to the tip's limit, never inside a character.
    static QString CutTip(const QString &text);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void SetIcon(const QString &name, const QIcon &icon, const QString &tip);

    TClient *m_client;
    QIcon m_mainIcon;
    QIcon MailIcon;
    QIcon PreviewIcon;
    QIcon WorkingIcon;
    QIcon NoInternetIcon;
    QIcon NoticeIcon;
    QString m_iconName;
    QString m_tip;
    QSystemTrayIcon *m_icon = nullptr;
};
