#pragma once
// A pass-through on 127.0.0.1 in front of a real server that keeps every
// line the server is sent, so that a test sees the commands in the order
// the server got them.

#include <QByteArray>
#include <QList>
#include <QObject>

class QTcpServer;

namespace kvtest {

class RecordingProxy : public QObject
{
    Q_OBJECT
public:
    explicit RecordingProxy(quint16 serverPort, QObject *parent = nullptr);

    // Listens on an ephemeral loopback port.
    bool listen();
    quint16 port() const;

    // The lines sent to the server over all connections, each with its line
    // end; clear() starts a new record.
    QList<QByteArray> lines() const { return m_lines; }
    // Every byte sent to the server, a last unended line included.
    QByteArray bytes() const { return m_bytes; }
    void clear()
    {
        m_lines.clear();
        m_bytes.clear();
    }

private:
    quint16 m_serverPort;
    QTcpServer *m_server;
    QList<QByteArray> m_lines;
    QByteArray m_bytes;
};

} // namespace kvtest
