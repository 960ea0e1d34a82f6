#pragma once
// A virtual X screen (Xvfb) with a tray host (trayer) and, where
// installed, a window manager (openbox) for tests that need
// real windows and a real notification area. It is started before the
// application object, which then connects to it: start() sets DISPLAY and
// QT_QPA_PLATFORM=xcb. A machine without Xvfb, trayer or Qt's xcb plugin
// leaves the offscreen platform in place and says why.

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>
#include <QTemporaryDir>

#include <sys/types.h>

namespace kvtest {

class VirtualDesktop
{
public:
    VirtualDesktop() = default;
    ~VirtualDesktop();
    VirtualDesktop(const VirtualDesktop &) = delete;
    VirtualDesktop &operator=(const VirtualDesktop &) = delete;

    // The tray host sits in the screen's bottom right corner.
    static constexpr QSize TrayHostSize{160, 32};

    bool start();
    bool isRunning() const { return m_display >= 0; }
    // The tray host alone, for a tray that comes and goes.
    bool startTrayHost();
    void stopTrayHost();
    // Why the desktop is not there.
    QString missing() const { return m_missing; }
    // Where tests leave their screenshots: KV_SCREENSHOT_DIR, or none.
    static QString screenshotFolder();

private:
    void stop();
    // This process's environment with the desktop's own home.
    QList<QByteArray> environment() const;

    QTemporaryDir m_home;

    pid_t m_server = -1;
    pid_t m_trayHost = -1;
    pid_t m_windowManager = -1;
    int m_display = -1;
    QString m_missing;
};

} // namespace kvtest
