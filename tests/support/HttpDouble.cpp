#include "HttpDouble.h"

#include "UpdateSignature.h"

#include <QFile>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace kvtest {

namespace {

QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

// A negative length: no Content-Length, the body ends when the connection does.
QByteArray head(int status, qint64 length, const QByteArray &extra = {})
{
    const QByteArray lengthLine = length < 0 ? QByteArray() : "Content-Length: " + QByteArray::number(length) + "\r\n";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n" + lengthLine
        + "Content-Type: application/octet-stream\r\nConnection: close\r\n" + extra + "\r\n";
}

void sendChunks(QPointer<QTcpSocket> socket, QByteArray rest, int chunk, int pauseMs)
{
    if (!socket)
        return;
    if (rest.isEmpty()) {
        socket->disconnectFromHost();
        return;
    }
    socket->write(rest.left(chunk));
    rest.remove(0, std::min<qsizetype>(chunk, rest.size()));
    QTimer::singleShot(pauseMs, socket, [socket, rest, chunk, pauseMs] { sendChunks(socket, rest, chunk, pauseMs); });
}

} // namespace

HttpDouble::HttpDouble(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            auto buffer = std::make_shared<QByteArray>();
            connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
                *buffer += socket->readAll();
                const int end = buffer->indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                const QList<QByteArray> lines = buffer->left(end).split('\n');
                buffer->clear();
                Request request;
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                request.method = first.value(0);
                request.path = first.value(1);
                for (int i = 1; i < lines.size(); ++i) {
                    const int colon = lines.at(i).indexOf(':');
                    if (colon > 0)
                        request.headers.insert(lines.at(i).left(colon).trimmed().toLower(),
                                               lines.at(i).mid(colon + 1).trimmed());
                }
                m_requests.append(request);
                answer(socket, request);
            });
        }
    });
}

HttpDouble::~HttpDouble() = default;

bool HttpDouble::listen()
{
    return m_server->listen(QHostAddress::LocalHost, 0);
}

quint16 HttpDouble::port() const
{
    return m_server->serverPort();
}

void HttpDouble::useAsWebHost() const
{
    qputenv("KESTRELVANE_TEST_WEB_PORT", QByteArray::number(port()));
}

void HttpDouble::serve(const QByteArray &path, const QByteArray &body)
{
    m_resources.insert(path, Resource{Resource::Whole, 200, body});
}

void HttpDouble::serveSigned(const QByteArray &path, const QByteArray &body, const QByteArray &version)
{
    serve(path, body);
    serve(path + ".sig", signWithTestKey(path.mid(1), version, body));
}

void HttpDouble::serveStatus(const QByteArray &path, int status, const QByteArray &body)
{
    m_resources.insert(path, Resource{Resource::Whole, status, body});
}

void HttpDouble::redirect(const QByteArray &path, const QByteArray &location)
{
    Resource resource{Resource::Whole, 302, "Moved"};
    resource.location = location;
    m_resources.insert(path, resource);
}

void HttpDouble::serveShort(const QByteArray &path, const QByteArray &body, int sent)
{
    Resource resource{Resource::Short, 200, body};
    resource.sent = sent;
    m_resources.insert(path, resource);
}

void HttpDouble::serveSlow(const QByteArray &path, const QByteArray &body, int chunk, int pauseMs)
{
    Resource resource{Resource::Slow, 200, body};
    resource.chunk = chunk;
    resource.pauseMs = pauseMs;
    m_resources.insert(path, resource);
}

void HttpDouble::serveStalled(const QByteArray &path, const QByteArray &body, int sent)
{
    serveShort(path, body, sent);
    m_resources[path].mode = Resource::Stalled;
}

void HttpDouble::serveUnsized(const QByteArray &path, const QByteArray &body)
{
    m_resources.insert(path, Resource{Resource::Unsized, 200, body});
}

void HttpDouble::remove(const QByteArray &path)
{
    m_resources.remove(path);
}

QList<QByteArray> HttpDouble::requestedPaths() const
{
    QList<QByteArray> paths;
    for (const Request &request : m_requests)
        paths.append(request.path);
    return paths;
}

void HttpDouble::answer(QTcpSocket *socket, const Request &request)
{
    // A request through a proxy names the whole address.
    QByteArray path = request.path;
    if (path.startsWith("http://"))
        path = path.mid(path.indexOf('/', 7));
    const auto found = m_resources.constFind(path);
    const bool headOnly = request.method == "HEAD";
    if (found == m_resources.cend()) {
        const QByteArray body = "<html><body>Not Found</body></html>";
        socket->write(head(404, body.size()) + (headOnly ? QByteArray() : body));
        socket->disconnectFromHost();
        return;
    }
    const Resource &r = *found;
    const QByteArray extra = r.location.isEmpty() ? QByteArray() : "Location: " + r.location + "\r\n";
    socket->write(head(r.status, r.mode == Resource::Unsized ? -1 : r.body.size(), extra));
    if (headOnly) {
        socket->disconnectFromHost();
        return;
    }
    switch (r.mode) {
    case Resource::Whole:
    case Resource::Unsized:
        socket->write(r.body);
        socket->disconnectFromHost();
        break;
    case Resource::Short:
        socket->write(r.body.left(r.sent));
        socket->disconnectFromHost();
        break;
    case Resource::Slow:
        sendChunks(socket, r.body, r.chunk, r.pauseMs);
        break;
    case Resource::Stalled:
        socket->write(r.body.left(r.sent));
        break;
    }
}

QString testKeyFile()
{
    return QStringLiteral(KVTEST_SUPPORT_DIR "/update-test-key.hex");
}

QByteArray signWithTestKey(const QByteArray &name, const QByteArray &version, const QByteArray &data)
{
    static const QByteArray seed = [] {
        QFile file(testKeyFile());
        if (!file.open(QIODevice::ReadOnly))
            qFatal("The test signing key is missing");
        return QByteArray::fromHex(file.readAll().trimmed());
    }();
    TContentHash hash;
    hash.Add(data.constData(), data.size());
    return SignUpdateMessage(UpdateSignedMessage(QString::fromUtf8(name), QString::fromUtf8(version), hash.Result()), seed);
}

} // namespace kvtest
