#include "TrayIcon.h"

#include "ErrorLog.h"
#include "ProgramFolder.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

QIcon TIconMgr::ResourceIcon(int number)
{
    return QIcon(QStringLiteral(":/icons/ICON%1.png").arg(number));
}

QString TIconMgr::CutTip(const QString &text)
{
    QString tip = text.left(TipLimit);
    if (!tip.isEmpty() && tip.back().isHighSurrogate())
        tip.chop(1);
    return tip;
}

TIconMgr::TIconMgr(TTrayOwner *owner)
    : QObject(owner->TrayWindow()), m_owner(owner), m_window(owner->TrayWindow()), m_mainIcon(ResourceIcon(1)),
      MailIcon(ResourceIcon(2)), PreviewIcon(ResourceIcon(3)), WorkingIcon(ResourceIcon(4)),
      NoInternetIcon(ResourceIcon(5)), NoticeIcon(ResourceIcon(6))
{
    m_window->setWindowIcon(m_mainIcon);
    owner->CreateTrayMenu();
    m_window->installEventFilter(this);
    m_icon = new QSystemTrayIcon(m_mainIcon, this);
    // The first click of a double click arrives as a click of its own. A click
    // counts once the double-click time has passed without a second one, so
    // that a double click only opens the window.
    m_pendingClick = new QTimer(this);
    m_pendingClick->setSingleShot(true);
    connect(m_pendingClick, &QTimer::timeout, m_window, [owner] { owner->WMTrayIcon(QSystemTrayIcon::Trigger); });
    connect(m_icon, &QSystemTrayIcon::activated, m_window, [this, owner](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            m_pendingClick->start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
            return;
        }
        if (reason == QSystemTrayIcon::DoubleClick)
            m_pendingClick->stop();
        owner->WMTrayIcon(reason);
    });
    ShowNormal();
    // On X11 a tray that starts after the client still takes the icon.
    const bool available = QSystemTrayIcon::isSystemTrayAvailable();
    const bool waits = !available && QGuiApplication::platformName() == QLatin1String("xcb");
    if (available || waits)
        m_icon->show();
    if (!available) {
        kv::appendErrorLog(kv::programFolder(),
                           waits ? QStringLiteral("No system tray is available yet: the tray icon appears when one starts.")
                                 : QStringLiteral("No system tray is available: the client runs without its tray icon."));
    }
}

TIconMgr::~TIconMgr()
{
    m_icon->hide();
}

bool TIconMgr::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::WindowActivate)
        m_owner->FormActivate();
    return QObject::eventFilter(watched, event);
}

void TIconMgr::SetIcon(const QString &name, const QIcon &icon, const QString &tip)
{
    m_iconName = name;
    m_tip = CutTip(tip);
    if (m_icon) {
        m_icon->setIcon(icon);
        // The CR after each LF is invisible in a Windows tip but would show
        // here as a blank at the start of the line.
        m_icon->setToolTip(QString(m_tip).remove(QLatin1Char('\r')));
    }
}

void TIconMgr::ShowNormal()
{
    // A notice survives the first return to normal.
    if (NoticePending) {
        NoticePending = false;
        return;
    }
    SetIcon(QStringLiteral("normal"), m_mainIcon,
            QStringLiteral("Kestrelvane\n\rLeft-Click Toggles Preview\n\rRight-Click for Menu"));
    IconState = 0;
    MailWaiting = false;
    m_owner->IconShowsNormal();
}

void TIconMgr::ShowMailWaiting()
{
    SetIcon(QStringLiteral("mail"), MailIcon, QStringLiteral("Good Mail Waiting"));
    IconState = 1;
    MailWaiting = true;
}

void TIconMgr::ShowPreviewReady()
{
    SetIcon(QStringLiteral("preview"), PreviewIcon, QStringLiteral("Preview Ready"));
    IconState = 2;
}

void TIconMgr::ShowWorking()
{
    SetIcon(QStringLiteral("working"), WorkingIcon, QStringLiteral("Working"));
}

void TIconMgr::ShowNoInternet()
{
    // A port test ends while the client goes on: a notice shown meanwhile
    // outlives its outcome, as it outlives a return to normal.
    if (NoticePending) {
        NoticePending = false;
        return;
    }
    SetIcon(QStringLiteral("nointernet"), NoInternetIcon, QStringLiteral("No Internet Connection"));
}

void TIconMgr::ShowNotice(const QString &text)
{
    SetIcon(QStringLiteral("notice"), NoticeIcon, text);
    NoticePending = true;
}
