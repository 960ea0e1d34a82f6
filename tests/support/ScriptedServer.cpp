#include "ScriptedServer.h"

#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <utility>

namespace kvtest {

struct ScriptedServer::Connection
{
    QTcpSocket *socket = nullptr;
    int step = 0;
    QByteArray buffer;
    bool waiting = false;
    bool serving = false;
    // Answers held back while serving.
    QByteArray held;
    int heldLines = 0;
    bool flooding = false;
    qint64 floodPieces = 0;
};

ScriptedServer::ScriptedServer(QList<Step> script, QObject *parent)
    : QObject(parent), m_script(std::move(script)), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            ++m_connections;
            auto *connection = new Connection;
            connection->socket = socket;
            connect(socket, &QTcpSocket::readyRead, this, [this, connection] {
                const QByteArray data = connection->socket->readAll();
                m_received += data;
                connection->buffer += data;
                if (connection->serving)
                    m_mostLinesAtOnce = std::max<int>(m_mostLinesAtOnce, int(connection->buffer.count('\n')));
                for (int lf; (lf = connection->buffer.indexOf('\n')) >= 0;) {
                    m_lines.append(connection->buffer.left(lf + 1));
                    connection->buffer.remove(0, lf + 1);
                    if (connection->serving) {
                        serveLine(connection, m_lines.last());
                        continue;
                    }
                    if (connection->waiting) {
                        connection->waiting = false;
                        ++connection->step;
                        run(connection);
                    }
                }
            });
            connect(socket, &QTcpSocket::disconnected, this, [this] { ++m_closed; });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            // No context object: the connection's state goes with its socket
            // also when the server object goes first.
            connect(socket, &QObject::destroyed, [connection] { delete connection; });
            run(connection);
        }
    });
}

ScriptedServer::~ScriptedServer() = default;

bool ScriptedServer::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 ScriptedServer::port() const
{
    return m_server->serverPort();
}

void ScriptedServer::run(Connection *connection)
{
    while (connection->step < m_script.size()) {
        const Step &step = m_script.at(connection->step);
        switch (step.kind) {
        case Step::Send:
            connection->socket->write(step.data);
            connection->socket->flush();
            break;
        case Step::Expect:
            connection->waiting = true;
            return;
        case Step::Close:
            connection->step = int(m_script.size());
            connection->socket->disconnectFromHost();
            return;
        case Step::Stall:
            return;
        case Step::Serve:
            connection->serving = true;
            return;
        case Step::Flood:
            connection->flooding = true;
            connect(connection->socket, &QTcpSocket::bytesWritten, connection->socket,
                    [this, connection] { floodMore(connection); });
            floodMore(connection);
            return;
        case Step::Hold:
            m_holding.append({connection->socket, connection});
            return;
        case Step::Pause:
            // The socket as context: no step runs for a connection gone.
            QTimer::singleShot(step.ms, connection->socket, [this, connection] {
                ++connection->step;
                run(connection);
            });
            return;
        }
        ++connection->step;
    }
}

void ScriptedServer::resume()
{
    for (const auto &[socket, connection] : std::exchange(m_holding, {})) {
        if (!socket)
            continue;
        ++connection->step;
        run(connection);
    }
}

void ScriptedServer::serveLine(Connection *connection, const QByteArray &line)
{
    const Step &step = m_script.at(connection->step);
    const QByteArray answer = step.answer(line);
    if (answer == hangUp()) {
        connection->serving = false;
        connection->socket->disconnectFromHost();
        return;
    }
    connection->held += answer;
    if (++connection->heldLines < step.holdFirst)
        return;
    connection->socket->write(std::exchange(connection->held, QByteArray()));
    connection->socket->flush();
    if (line.trimmed().compare("QUIT", Qt::CaseInsensitive) == 0)
        connection->socket->disconnectFromHost();
}

void ScriptedServer::floodMore(Connection *connection)
{
    const Step &step = m_script.at(connection->step);
    while (connection->flooding && connection->socket->state() == QAbstractSocket::ConnectedState
           && connection->socket->bytesToWrite() < 256 * 1024) {
        const QByteArray piece = step.piece(connection->floodPieces++);
        m_floodBytes += piece.size();
        connection->socket->write(piece);
    }
}

quint16 unusedPort()
{
    // Not one the system hands out: a server of a test beside this one that
    // asks for any port (a Dovecot) could get it before this test's program
    // listens on it, and answer in its place. Below freePortPair's ports.
    constexpr int First = 10000;
    constexpr int Count = 10000;
    const int start = QRandomGenerator::global()->bounded(Count);
    for (int attempt = 0; attempt < 200; ++attempt) {
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, quint16(First + (start + attempt) % Count)))
            return probe.serverPort();
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

quint16 freePortPair()
{
    // Below 32768, where Linux starts its ephemeral ports.
    constexpr int First = 20000;
    constexpr int Pairs = (32768 - First) / 2;
    const int start = QRandomGenerator::global()->bounded(Pairs);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const quint16 port = quint16(First + 2 * ((start + attempt) % Pairs));
        QTcpServer a;
        QTcpServer b;
        if (a.listen(QHostAddress::LocalHost, port) && b.listen(QHostAddress::LocalHost, port + 1))
            return port;
    }
    return 0;
}

} // namespace kvtest
