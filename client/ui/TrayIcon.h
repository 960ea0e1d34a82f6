#pragma once
// The tray icon manager: the icon in the desktop's notification area shows
// the client's state, and its clicks reach the window it belongs to
// (WMTrayIcon). The icon object exists even while no tray shows it, so that
// a tray that starts after the client still gets it.

#include "TrayState.h"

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

// The tray state (TrayState.h) shown in the desktop's notification area.
class TIconMgr : public QObject, public TTrayState
{
    Q_OBJECT
public:
    explicit TIconMgr(TTrayOwner *owner);
    ~TIconMgr() override;

    QSystemTrayIcon *SystemIcon() const { return m_icon; }

    // The program's icons "ICON1" (the normal icon and the window's) to
    // "ICON6".
    static QIcon ResourceIcon(int number);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void IconChanged(const QString &name, const QString &tip) override;

private:
    TTrayOwner *m_owner;
    QWidget *m_window;
    // ICON1 to ICON6, in the order of the state names.
    QIcon m_icons[6];
    QSystemTrayIcon *m_icon = nullptr;
    // A left click waiting to see whether a second one makes it a double click.
    QTimer *m_pendingClick = nullptr;
};
