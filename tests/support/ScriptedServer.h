#pragma once
// A small mail server on 127.0.0.1 that plays a script for every connection:
// send a text, wait for a line, hang up, or stall. For the failure cases of
// the relay: greeting then drop, garbage, a reply cut off in the middle, a
// server that never answers.

#include <QByteArray>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace kvtest {

class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    struct Step
    {
        enum Kind { Send, Expect, Close, Stall, Pause } kind;
        QByteArray data;
        int ms = 0;
    };
    static Step send(const QByteArray &text) { return {Step::Send, text}; }
    // Waits for the next whole line from the client.
    static Step expect() { return {Step::Expect, {}}; }
    static Step close() { return {Step::Close, {}}; }
    static Step stall() { return {Step::Stall, {}}; }
    // Goes on after a while, so that what was sent before arrives alone.
    static Step pause(int ms) { return {Step::Pause, {}, ms}; }

    explicit ScriptedServer(QList<Step> script, QObject *parent = nullptr);
    ~ScriptedServer() override;

    // Listens on an ephemeral loopback port.
    bool listen();
    quint16 port() const;

    // Everything received, over all connections, and the whole lines.
    QByteArray received() const { return m_received; }
    QList<QByteArray> receivedLines() const { return m_lines; }
    int connectionCount() const { return m_connections; }

private:
    struct Connection;
    void run(Connection *connection);

    QList<Step> m_script;
    QTcpServer *m_server;
    QByteArray m_received;
    QList<QByteArray> m_lines;
    int m_connections = 0;
};

// A loopback port that nothing listens on (bound, then freed at once).
quint16 unusedPort();
// An even loopback port that is free with its next one, for a program that
// will listen on both a while later. Taken below the system's range of
// ephemeral ports, which any outgoing connection of a test running beside
// may take meanwhile.
quint16 freePortPair();

} // namespace kvtest
