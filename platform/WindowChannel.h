#pragma once
// The client's main window as the other programs see it. They find it by its
// class name ("TClient") and post it WM_QUIT; here the window is a local
// socket in the per-user runtime folder: posting WM_QUIT sends "QUIT", and
// the window is gone when the name no longer answers.

#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class QLocalServer;

namespace kv {

class WindowChannel : public QObject
{
    Q_OBJECT
public:
    explicit WindowChannel(QString className, QObject *parent = nullptr);
    ~WindowChannel() override;

    // Starts answering under the class name. Call it only while holding the
    // program's single-instance lock: a stale name left by a crash is removed.
    bool listen();
    void close();

signals:
    void quitRequested();

private:
    QString m_className;
    QLocalServer *m_server = nullptr;
};

// The path of the channel of a window class.
QString windowChannelPath(const QString &className);
// Whether a window of the class answers.
bool windowExists(const QString &className);
// Posts WM_QUIT; false when no window of the class answers.
bool postQuitToWindow(const QString &className);
// Waits until no window of the class answers; false on time-out.
QCoro::Task<bool> waitWindowGone(QString className, std::chrono::milliseconds timeout);

// SIGTERM and SIGINT run the handler on the main thread (the same quit path
// as WM_QUIT).
void installTerminationHandler(std::function<void()> handler);

} // namespace kv
