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
    ShowNormal();
}

void TIconMgr::SetIcon(const QString &name, const QString &tip)
{
    m_iconName = name;
    m_tip = tip;
    if (m_icon)
        m_icon->setToolTip(tip);
}

void TIconMgr::ShowNormal()
{
    // A notice survives the first return to normal.
    if (NoticePending) {
        NoticePending = false;
        return;
    }
    SetIcon(QStringLiteral("normal"), QStringLiteral("Kestrelvane\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu"));
    IconState = 0;
    MailWaiting = false;
}

void TIconMgr::ShowMailWaiting()
{
    SetIcon(QStringLiteral("mail"), QStringLiteral("Good Mail Waiting"));
    IconState = 1;
    MailWaiting = true;
}

void TIconMgr::ShowPreviewReady()
{
    SetIcon(QStringLiteral("preview"), QStringLiteral("Preview Ready"));
    IconState = 2;
}

void TIconMgr::ShowWorking()
{
    SetIcon(QStringLiteral("working"), QStringLiteral("Working"));
}

void TIconMgr::ShowNoInternet()
{
    SetIcon(QStringLiteral("nointernet"), QStringLiteral("No Internet Connection"));
}

void TIconMgr::ShowNotice(const QString &text)
{
    SetIcon(QStringLiteral("notice"), text.left(63));
    NoticePending = true;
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
