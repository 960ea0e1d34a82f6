#include "RecordingProxy.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace kvtest {

RecordingProxy::RecordingProxy(quint16 serverPort, QObject *parent)
    : QObject(parent), m_serverPort(serverPort), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *client = m_server->nextPendingConnection()) {
            auto *server = new QTcpSocket(client);
            auto *partial = new QByteArray;
            connect(client, &QObject::destroyed, [partial] { delete partial; });
            connect(client, &QTcpSocket::readyRead, server, [this, client, server, partial] {
                const QByteArray data = client->readAll();
                m_bytes += data;
                *partial += data;
                for (qsizetype lf; (lf = partial->indexOf('\n')) >= 0;) {
                    m_lines.append(partial->left(lf + 1));
                    partial->remove(0, lf + 1);
                }
                server->write(data);
            });
            connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
            // Either side hanging up ends the pair.
            connect(server, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, client, [client, server] {
                server->disconnectFromHost();
                client->deleteLater();
            });
            // Each line goes on at once: the proxy must not add its own delay.
            client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
            connect(server, &QTcpSocket::connected, server,
                    [server] { server->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
            // The server speaks first, so nothing is sent before it is reached.
            server->connectToHost(QHostAddress::LocalHost, m_serverPort);
        }
    });
}

bool RecordingProxy::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 RecordingProxy::port() const
{
    return m_server->serverPort();
}

} // namespace kvtest
