#include "WindowChannel.h"

#include "ProgramFolder.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <qcoro/qcorotimer.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

QString windowChannelPath(const QString &className)
{
    return runtimeFolder() + QLatin1Char('/') + className + QLatin1String(".sock");
}

WindowChannel::WindowChannel(QString className, QObject *parent)
    : QObject(parent), m_className(std::move(className))
{
}

WindowChannel::~WindowChannel()
{
    close();
}

bool WindowChannel::listen()
{
    // The poster of a QUIT may hang up before our "OK" goes out: that must
    // not end this program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    close();
    const QString path = windowChannelPath(m_className);
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(path)) {
        delete m_server;
        m_server = nullptr;
        return false;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                while (socket->canReadLine()) {
                    const QByteArray line = socket->readLine().trimmed();
                    if (line == "QUIT") {
                        socket->write("OK\n");
                        socket->flush();
                        emit quitRequested();
                    }
                }
            });
        }
    });
    return true;
}

void WindowChannel::close()
{
    if (!m_server)
        return;
    m_server->close(); // removes the socket file
    delete m_server;
    m_server = nullptr;
}

bool windowExists(const QString &className)
{
    QLocalSocket socket;
    socket.connectToServer(windowChannelPath(className));
    const bool found = socket.waitForConnected(1000);
    socket.abort();
    return found;
}

bool postQuitToWindow(const QString &className)
{
    QLocalSocket socket;
    socket.connectToServer(windowChannelPath(className));
    if (!socket.waitForConnected(1000))
        return false;
    socket.write("QUIT\n");
    return socket.waitForBytesWritten(1000);
}

QCoro::Task<bool> waitWindowGone(QString className, std::chrono::milliseconds timeout)
{
    QDeadlineTimer deadline(timeout);
    while (windowExists(className)) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    co_return true;
}

namespace {
int signalPipe[2] = {-1, -1};
std::function<void()> terminationHandler;

void onSignal(int)
{
    const char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}
} // namespace

void installTerminationHandler(std::function<void()> handler)
{
    terminationHandler = std::move(handler);
    if (signalPipe[0] >= 0)
        return;
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [] {
        char c;
        [[maybe_unused]] auto n = ::read(signalPipe[0], &c, 1);
        if (terminationHandler)
            terminationHandler();
    });
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
}

} // namespace kv
