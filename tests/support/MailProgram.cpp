#include "MailProgram.h"

#include <QHostAddress>
#include <QTest>

namespace kvtest {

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
    return QTest::qWaitFor([&] { return received.contains(text); }, ms);
}

bool MailProgram::waitClosed(int ms)
{
    return QTest::qWaitFor([&] { return closed; }, ms);
}

QByteArray MailProgram::ask(const QByteArray &text, const QByteArray &end, int ms)
{
    const qsizetype from = received.size();
    socket.write(text);
    if (!QTest::qWaitFor([&] { return closed || (received.size() > from && received.endsWith(end)); }, ms))
        return "(no answer) " + received.mid(from);
    return received.mid(from);
}

} // namespace kvtest
