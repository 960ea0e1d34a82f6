#include "MailProgram.h"

#include <QHostAddress>
#include <QEventLoop>
#include <QTimer>

#include <functional>

namespace kvtest {

namespace {

// Runs the event loop until the condition holds, looking again whenever the
// socket has news. Unlike a polling wait it sleeps between no two rounds, so
// an exchange of many lines between client and server stays quick.
bool waitUntil(QTcpSocket &socket, const std::function<bool()> &done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, check);
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, check);
    loop.exec();
    return done();
}

} // namespace

MailProgram::MailProgram(quint16 port)
{
    QObject::connect(&socket, &QTcpSocket::readyRead, [this] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [this] {
        if (socket.isReadable())
            received += socket.readAll();
        closed = true;
    });
    socket.connectToHost(QHostAddress::LocalHost, port);
}

bool MailProgram::waitFor(const QByteArray &text, int ms)
{
    return waitUntil(socket, [&] { return received.contains(text); }, ms);
}

bool MailProgram::waitClosed(int ms)
{
    return waitUntil(socket, [&] { return closed; }, ms);
}

QByteArray MailProgram::ask(const QByteArray &text, const QByteArray &end, int ms)
{
    const qsizetype from = received.size();
    socket.write(text);
    if (!waitUntil(socket, [&] { return closed || (received.size() > from && received.endsWith(end)); }, ms))
        return "(no answer) " + received.mid(from);
    return received.mid(from);
}

} // namespace kvtest
