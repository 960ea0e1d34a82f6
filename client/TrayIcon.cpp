#include "TrayIcon.h"

#include "ClientForm.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

TIconMgr::TIconMgr(TClient *client) : QObject(client)
{
    m_menu = new QMenu;
    PreviewItem = m_menu->addAction(QStringLiteral("Preview"));
    PreviewItem->setEnabled(false);
    m_menu->addSeparator();
    QAction *quit = m_menu->addAction(QStringLiteral("Quit"));
    connect(quit, &QAction::triggered, client, &TClient::Quit1Click);
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        m_icon = new QSystemTrayIcon(QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon), this);
        m_icon->setToolTip(QStringLiteral("Kestrelvane Client"));
        m_icon->setContextMenu(m_menu);
        m_icon->show();
    }
}

TIconMgr::~TIconMgr()
{
    if (m_icon)
        m_icon->hide();
    delete m_menu;
}

void TClient::EnablePreviewItem()
{
    if (TrayIcon)
        TrayIcon->PreviewItem->setEnabled(true);
}

void TClient::DisablePreviewItem()
{
    if (TrayIcon)
        TrayIcon->PreviewItem->setEnabled(false);
}
