#pragma once
// Stand-in for the tray icon and its menu: the icon with a menu that can
// end the program. Its states, tips and the other menu items come later.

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

private:
    QSystemTrayIcon *m_icon = nullptr;
    QMenu *m_menu = nullptr;
};
