#pragma once
// A small mail server on 127.0.0.1 that plays a script for every connection:
// send a text, wait for a line, hang up, or stall. For the failure cases of
// the relay: greeting then drop, garbage, a reply cut off in the middle, a
// server that never answers.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>

#include <functional>

class QTcpServer;
class QTcpSocket;

namespace kvtest {

class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    using Answerer = std::function<QByteArray(const QByteArray &line)>;
    struct Step
    {
        enum Kind { Send, Expect, Close, Stall, Pause, Serve, Flood, Hold } kind;
        QByteArray data;
        int ms = 0;
        Answerer answer = {};
        int holdFirst = 0;
        std::function<QByteArray(qint64 n)> piece = {};
    };
    static Step send(const QByteArray &text) { return {Step::Send, text}; }
    // Waits for the next whole line from the client.
    static Step expect() { return {Step::Expect, {}}; }
    static Step close() { return {Step::Close, {}}; }
    static Step stall() { return {Step::Stall, {}}; }
    // Goes on after a while, so that what was sent before arrives alone.
    static Step pause(int ms) { return {Step::Pause, {}, ms}; }
    // Goes on when the test says so (resume): what was sent before has
    // reached the client alone once the client has passed it on.
    static Step hold() { return {Step::Hold, {}}; }
    // From here on every line gets answer(line), in order, for the rest of
    // the connection. The answers of the first holdFirst lines wait until
    // all of those lines are in: a client that waits for each answer before
    // its next command gets none. A QUIT is answered, then the server hangs
    // up.
    static Step serve(Answerer answer, int holdFirst = 0) { return {Step::Serve, {}, 0, std::move(answer), holdFirst}; }
    // Sends piece(0), piece(1) ... for as long as the client takes them and
    // stays connected: an answer that never ends.
    static Step flood(std::function<QByteArray(qint64 n)> piece)
    {
        Step step{Step::Flood, {}};
        step.piece = std::move(piece);
        return step;
    }
    // An answer that makes a serving server hang up instead.
    static QByteArray hangUp() { return QByteArrayLiteral("\0hang up\0"); }

    explicit ScriptedServer(QList<Step> script, QObject *parent = nullptr);
    ~ScriptedServer() override;

    // Listens on an ephemeral loopback port.
    bool listen();
    // Every connection at a hold step goes on.
    void resume();
    quint16 port() const;

    // Everything received, over all connections, and the whole lines.
    QByteArray received() const { return m_received; }
    QList<QByteArray> receivedLines() const { return m_lines; }
    int connectionCount() const { return m_connections; }
    // Connections that have ended: whatever the client sent before its end
    // has been received.
    int closedCount() const { return m_closed; }
    // The most lines that one read brought while serving: above 1 only when
    // the client sent a command before the answer to the one before.
    int mostLinesAtOnce() const { return m_mostLinesAtOnce; }
    // Bytes a flood has sent so far.
    qint64 floodBytes() const { return m_floodBytes; }

private:
    struct Connection;
    void run(Connection *connection);
    void serveLine(Connection *connection, const QByteArray &line);
    void floodMore(Connection *connection);

    QList<Step> m_script;
    QTcpServer *m_server;
    // Connections at a hold step, each with its socket: none once it is gone.
    QList<QPair<QPointer<QTcpSocket>, Connection *>> m_holding;
    QByteArray m_received;
    QList<QByteArray> m_lines;
    int m_connections = 0;
    int m_closed = 0;
    int m_mostLinesAtOnce = 0;
    qint64 m_floodBytes = 0;
};

// A loopback port that nothing listens on (bound, then freed at once),
// below the system's range of ephemeral ports.
quint16 unusedPort();
// An even loopback port that is free with its next one, for a program that
// will listen on both a while later. Taken below the system's range of
// ephemeral ports, which any outgoing connection of a test running beside
// may take meanwhile.
quint16 freePortPair();

} // namespace kvtest
