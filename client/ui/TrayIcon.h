#pragma once
// The tray icon manager: the icon in the desktop's notification area tells
// the client's state, and its clicks reach the window it belongs to
// (WMTrayIcon). The icon object exists even while no tray shows it, so that
// a tray that starts after the client still gets it.

#include "SessionHost.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

class QTimer;
class QWidget;

// What the icon manager asks of the window it belongs to (the main form).
class TTrayOwner
{
public:
    virtual ~TTrayOwner() = default;
    // The window whose icon the tray's is and whose activation is watched.
    virtual QWidget *TrayWindow() = 0;
    // Builds the tray menu; called once, before the icon shows.
    virtual void CreateTrayMenu() = 0;
    // The tray's clicks: Trigger (left), Context (right), DoubleClick. A
    // double click comes alone, without the click it began with.
    virtual void WMTrayIcon(QSystemTrayIcon::ActivationReason reason) = 0;
    virtual void FormActivate() = 0;
    // The icon went back to normal: the daily update may run again.
    virtual void IconShowsNormal() = 0;
};

class TIconMgr : public QObject, public TTrayStatus
{
    Q_OBJECT
public:
    // The tip holds 64 characters with its terminating zero.
    static constexpr int TipLimit = 63;

    explicit TIconMgr(TTrayOwner *owner);
    ~TIconMgr() override;

    // The icon's states (main thread only).
    void ShowNormal() override;
    void ShowMailWaiting() override;
    void ShowPreviewReady();
    void ShowWorking() override;
    void ShowNoInternet();
    // Survives the next ShowNormal or ShowNoInternet.
    void ShowNotice(const QString &text) override;
    bool IsPreviewState() const override { return IconState == 2; }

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

    TTrayOwner *m_owner;
    QWidget *m_window;
    QIcon m_mainIcon;
    QIcon MailIcon;
    QIcon PreviewIcon;
    QIcon WorkingIcon;
    QIcon NoInternetIcon;
    QIcon NoticeIcon;
    QString m_iconName;
    QString m_tip;
    QSystemTrayIcon *m_icon = nullptr;
    // A left click waiting to see whether a second one makes it a double click.
    QTimer *m_pendingClick = nullptr;
};
