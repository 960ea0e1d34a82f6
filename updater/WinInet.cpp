#include "WinInet.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {

constexpr std::chrono::milliseconds DefaultTimeout{60000};

struct LaterDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, LaterDeleter>;

int httpStatus(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

} // namespace

TWinInet::TWinInet(QObject *parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timeout(DefaultTimeout)
{
    // The user's proxy settings, as the desktop gives them.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
}

TWinInet::~TWinInet() = default;

QNetworkRequest TWinInet::makeRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, QByteArrayLiteral("KVNUpdate"));
    // Always the server's current copy, never a cached one.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setRawHeader("Cache-Control", "no-cache");
    request.setRawHeader("Pragma", "no-cache");
    request.setTransferTimeout(int(m_timeout.count()));
    return request;
}

QCoro::Task<bool> TWinInet::CheckConnection(QUrl url)
{
    ReplyPtr reply(m_manager->head(makeRequest(url)));
    co_await reply.get();
    // An error status is an answer all the same: the server is there.
    co_return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QCoro::Task<> TWinInet::DownloadToFile(QUrl url, QIODevice &file, ProgressCallback onProgress)
{
    const auto report = [&onProgress](int state) {
        if (onProgress)
            onProgress(state);
    };
    report(psStarted);
    // The caller gets its controls back also after a failure.
    auto ended = qScopeGuard([&report] { report(psEnded); });

    ReplyPtr reply(m_manager->get(makeRequest(url)));
    QNetworkReply *r = reply.get();
    qint64 received = 0;
    QString writeError;
    bool wrongStatus = false;
    const auto drain = [&] {
        if (httpStatus(*r) != 200) {
            // An error page is never written anywhere.
            wrongStatus = true;
            r->abort();
            return;
        }
        char buffer[BlockSize];
        qint64 n;
        while ((n = r->read(buffer, BlockSize)) > 0) {
            if (file.write(buffer, n) != n) {
                writeError = file.errorString();
                r->abort();
                return;
            }
            received += n;
            report(psBlock);
        }
    };
    const auto connection = connect(r, &QNetworkReply::readyRead, this, drain);
    // drain refers to this frame: it must not run once the call has ended.
    auto disconnect = qScopeGuard([connection] { QObject::disconnect(connection); });
    co_await r;
    if (!writeError.isEmpty())
        throw EDownloadError(-1, QStringLiteral("Cannot write the file: ") + writeError);
    const int status = httpStatus(*r);
    if (wrongStatus || (status != 0 && status != 200))
        throw EDownloadError(status, QStringLiteral("The server answered %1 %2")
                                         .arg(status)
                                         .arg(r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    if (r->error() != QNetworkReply::NoError)
        throw EDownloadError(int(r->error()), r->errorString());
    drain();
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != received)
        throw EDownloadError(int(QNetworkReply::UnknownContentError),
                             QStringLiteral("Only %1 of %2 bytes arrived").arg(received).arg(length.toLongLong()));
    // The last read found the end.
    report(psBlock);
}

namespace {
// A buffer that refuses to grow past its limit, so that a server cannot make
// a small answer large.
class LimitedBuffer : public QBuffer
{
public:
    LimitedBuffer(QByteArray *data, qint64 limit) : QBuffer(data), m_limit(limit) {}

protected:
    qint64 writeData(const char *data, qint64 len) override
    {
        if (size() + len > m_limit) {
            setErrorString(QStringLiteral("the answer is longer than %1 bytes").arg(m_limit));
            return -1;
        }
        return QBuffer::writeData(data, len);
    }

private:
    qint64 m_limit;
};
} // namespace

QCoro::Task<QByteArray> TWinInet::DownloadBytes(QUrl url, qint64 maxBytes)
{
    QByteArray data;
    LimitedBuffer buffer(&data, maxBytes);
    buffer.open(QIODevice::WriteOnly);
    co_await DownloadToFile(url, buffer);
    co_return data;
}
