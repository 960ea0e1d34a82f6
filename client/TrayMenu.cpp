// The main form's side of the tray: the tray menu, the clicks on the icon
// and the window that a double click or "Advanced" shows.
#include "Application.h"
#include "ClientForm.h"
#include "Help.h"
#include "TrayIcon.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QLayout>
#include <QMenu>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QTabWidget>

namespace {

constexpr int HintHideMs = 10000;
constexpr int WindowBorder = 5;

// The preview item's caption always tells whether it can be used.
void setPreviewItem(TClient *client, bool enabled)
{
    if (!client->SetPreview1)
        return;
    client->SetPreview1->setText(enabled ? QStringLiteral("Preview Toggle") : QStringLiteral("preview off"));
    client->SetPreview1->setEnabled(enabled);
    client->update();
}

} // namespace

void TClient::CreateTrayMenu()
{
    if (PopupMenu1)
        return;
    PopupMenu1 = new QMenu(this);
    PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
    struct Item
    {
        QAction *&action;
        const char *name;
        const char *caption;
        void (TClient::*click)();
    };
    const Item items[] = {
        {Configure1, "Configure1", "Configure", &TClient::Configure1Click},
        {Advanced1, "Advanced1", "Advanced", &TClient::Advanced1Click},
        {Replyward1, "Replyward1", "Replyward", &TClient::Replyward1Click},
        {SetPreview1, "SetPreview1", "Preview Toggle", &TClient::SetPreview1Click},
        {AutoUpdate1, "AutoUpdate1", "Auto-Update", &TClient::AutoUpdate1Click},
        {Announcements1, "Announcements1", "Announcements", &TClient::Announcements1Click},
        {HelpF11, "HelpF11", "Help (Also Use F1)", &TClient::HelpF11Click},
        // Only closes the menu.
        {Oops1, "Oops1", "Oops!", &TClient::PopupMenu1Popup},
        {Quit1, "Quit1", "Quit", &TClient::Quit1Click},
    };
    for (const Item &item : items) {
        item.action = PopupMenu1->addAction(QString::fromLatin1(item.caption));
        item.action->setObjectName(QString::fromLatin1(item.name));
        connect(item.action, &QAction::triggered, this, item.click);
    }
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TClient::PopupMenu1Popup);

    // The window: close box only, sized to its pages, help on F1.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
                   | Qt::WindowCloseButtonHint);
    if (layout()) {
        layout()->setContentsMargins(WindowBorder, WindowBorder, WindowBorder, WindowBorder);
        layout()->setSizeConstraint(QLayout::SetFixedSize);
    }
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, &TClient::HelpF11Click);
}

void TClient::WMTrayIcon(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        TrayLeftClick();
        break;
    case QSystemTrayIcon::Context:
        if (PopupMenu1)
            PopupMenu1->popup(QCursor::pos());
        break;
    case QSystemTrayIcon::DoubleClick:
        ShowClient();
        break;
    default:
        break;
    }
}

void TClient::TrayLeftClick()
{
    if (!TrayIcon)
        return;
    const bool available = PreviewAvailable();
    if (!available) {
        DisablePreviewItem();
        TrayIcon->IconState = 2;
    }
    if (TrayIcon->IconState != 2)
        TrayIcon->ShowPreviewReady();
    else if (TrayIcon->MailWaiting)
        TrayIcon->ShowMailWaiting();
    else
        TrayIcon->ShowNormal();
    // A pending notice keeps ShowNormal from leaving the preview state; without
    // the preview a click must never leave it armed for the next session.
    if (!available && TrayIcon->IconState == 2)
        TrayIcon->IconState = TrayIcon->MailWaiting ? 1 : 0;
    if (available)
        EnablePreviewItem();
}

void TClient::SetPreview1Click()
{
    TrayLeftClick();
    setPreviewItem(this, PreviewAvailable());
}

void TClient::EnablePreviewItem()
{
    setPreviewItem(this, true);
}

void TClient::DisablePreviewItem()
{
    setPreviewItem(this, false);
}

void TClient::PopupMenu1Popup()
{
    if (!PopupMenu1)
        return;
    AutoUpdate1->setEnabled(Engine->Launcher->UpdaterPresent);
    // With its caption, so that an item the settings have just made usable
    // does not read "preview off".
    setPreviewItem(this, PreviewAvailable());
    Announcements1->setEnabled(Engine->Launcher->AnnouncementsAvailable());
}

QWidget *TClient::FindPage(const QString &title) const
{
    if (!PageControl1)
        return nullptr;
    for (int i = 0; i < PageControl1->count(); ++i) {
        QString text = PageControl1->tabText(i);
        if (text.remove(QLatin1Char('&')) == title)
            return PageControl1->widget(i);
    }
    return nullptr;
}

void TClient::Configure1Click()
{
    ShowClient();
    if (QWidget *page = FindPage(QStringLiteral("Settings")))
        PageControl1->setCurrentWidget(page);
}

void TClient::Advanced1Click()
{
    if (QWidget *page = FindPage(QStringLiteral("Advanced")))
        PageControl1->setCurrentWidget(page);
    TabSheet2Enter();
    ShowClient();
}

void TClient::HelpF11Click()
{
    kv::showHelp(QStringLiteral("client"), this);
}

void TClient::ShowClient()
{
    for (QWidget *child : findChildren<QWidget *>())
        child->setToolTipDuration(HintHideMs);
    if (!WindowPlaced) {
        // Fully on the screen where the user clicked, the first time.
        adjustSize();
        kv::placeOnScreen(this);
        WindowPlaced = true;
    }
    setWindowState(windowState() & ~Qt::WindowMinimized);
    show();
    raise();
    activateWindow();
}

void TClient::FormActivate()
{
    Engine->Launcher->ArmDailyUpdate();
}
