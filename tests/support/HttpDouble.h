#pragma once
// The maker's web server for tests: HTTP/1.1 on 127.0.0.1, one request per
// connection. It serves files and can answer with an error status, a
// redirect, a body shorter than its Content-Length, a body without one, or
// a body that comes slowly or stops. useAsWebHost() points the programs' web address at it
// (test builds only).

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace kvtest {

class HttpDouble : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray path;
        QHash<QByteArray, QByteArray> headers; // names lower-cased
    };

    explicit HttpDouble(QObject *parent = nullptr);
    ~HttpDouble() override;

    bool listen();
    quint16 port() const;
    // Sets KESTRELVANE_TEST_WEB_PORT for this process and the programs it
    // starts.
    void useAsWebHost() const;

    void serve(const QByteArray &path, const QByteArray &body);
    // The body and "<path>.sig" signed with the test key for the file's
    // name (the path without its '/') and the given version (none for the
    // manifest).
    void serveSigned(const QByteArray &path, const QByteArray &body, const QByteArray &version = {});
    void serveStatus(const QByteArray &path, int status, const QByteArray &body = "<html><body>Error</body></html>");
    void redirect(const QByteArray &path, const QByteArray &location);
    // Announces the whole length, sends part of the body and hangs up.
    void serveShort(const QByteArray &path, const QByteArray &body, int sent);
    // Sends the body in chunks with a pause after each.
    void serveSlow(const QByteArray &path, const QByteArray &body, int chunk, int pauseMs);
    // Sends the head and part of the body, then nothing more.
    void serveStalled(const QByteArray &path, const QByteArray &body, int sent);
    // Sends the body without a Content-Length and hangs up after it.
    void serveUnsized(const QByteArray &path, const QByteArray &body);
    void remove(const QByteArray &path);

    QList<Request> requests() const { return m_requests; }
    QList<QByteArray> requestedPaths() const;

private:
    struct Resource
    {
        enum Mode { Whole, Short, Slow, Stalled, Unsized } mode = Whole;
        int status = 200;
        QByteArray body;
        QByteArray location = {};
        int sent = 0;
        int chunk = 0;
        int pauseMs = 0;
    };
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer *m_server;
    QHash<QByteArray, Resource> m_resources;
    QList<Request> m_requests;
};

// The update signature of a file's name, version and bytes with the private
// test key kept beside this file.
QByteArray signWithTestKey(const QByteArray &name, const QByteArray &version, const QByteArray &data);
// The file holding that key.
QString testKeyFile();

} // namespace kvtest
