#include "TrayIcon.h"

#include "ErrorLog.h"
#include "ProgramFolder.h"

#include <QEvent>
#include <QGuiApplication>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <algorithm>

QIcon TIconMgr::ResourceIcon(int number)
{
    return QIcon(QStringLiteral(":/icons/ICON%1.png").arg(number));
}

TIconMgr::TIconMgr(TTrayOwner *owner)
    : QObject(owner->TrayWindow()), m_owner(owner), m_window(owner->TrayWindow())
{
    for (int i = 0; i < 6; ++i)
        m_icons[i] = ResourceIcon(i + 1);
    OnNormal = [owner] { owner->IconShowsNormal(); };
    m_window->setWindowIcon(m_icons[0]);
    owner->CreateTrayMenu();
    m_window->installEventFilter(this);
    m_icon = new QSystemTrayIcon(m_icons[0], this);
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

void TIconMgr::IconChanged(const QString &name, const QString &tip)
{
    static const QString names[] = {QStringLiteral("normal"),     QStringLiteral("mail"),
                                    QStringLiteral("preview"),    QStringLiteral("working"),
                                    QStringLiteral("nointernet"), QStringLiteral("notice")};
    if (!m_icon)
        return;
    const auto found = std::find(std::begin(names), std::end(names), name);
    m_icon->setIcon(m_icons[found - std::begin(names)]);
    // The CR after each LF is invisible in a Windows tip but would show
    // here as a blank at the start of the line.
    m_icon->setToolTip(QString(tip).remove(QLatin1Char('\r')));
}
