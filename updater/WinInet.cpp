#include "WinInet.h"

#include <QBuffer>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <qcoro/qcoronetworkreply.h>

#include <memory>

namespace {

constexpr std::chrono::milliseconds DefaultTimeout{60000};
constexpr std::chrono::milliseconds DefaultDeadline{30 * 60000};
constexpr qint64 ReadAhead = 64 * 1024;

struct LaterDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};
using ReplyPtr = std::unique_ptr<QNetworkReply, LaterDeleter>;

int httpStatus(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// abort() finishes the reply at once, and that resumes the coroutine that
// waits for it, which may end and free what the caller still uses: the
// abort comes from the event loop instead.
void abortLater(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

} // namespace

TWinInet::TWinInet(QObject *parent) : QObject(parent), m_manager(new QNetworkAccessManager(this)), m_timeout(DefaultTimeout), m_deadline(DefaultDeadline)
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

namespace {
// Aborts the reply when the deadline passes; late() tells afterwards.
class Deadline
{
public:
    Deadline(QNetworkReply *reply, std::chrono::milliseconds limit)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_timer, &QTimer::timeout, reply, [this, reply] {
            m_late = true;
            abortLater(reply);
        });
        m_timer.start(limit);
    }
    bool late() const { return m_late; }

private:
    QTimer m_timer;
    bool m_late = false;
};

EDownloadError lateError(std::chrono::milliseconds limit)
{
    return EDownloadError(int(QNetworkReply::TimeoutError),
                          QStringLiteral("The transfer did not end within %1 seconds").arg(limit.count() / 1000.0));
}
} // namespace

QCoro::Task<bool> TWinInet::CheckConnection(QUrl url)
{
    ReplyPtr reply(m_manager->head(makeRequest(url)));
    const Deadline deadline(reply.get(), m_deadline);
    co_await reply.get();
    // An error status is an answer all the same: the server is there.
    co_return !deadline.late() && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

QCoro::Task<> TWinInet::DownloadToFile(QUrl url, QIODevice &file, qint64 maxBytes, ProgressCallback onProgress)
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
    // Qt's network thread reads ahead of this loop without bound unless
    // told otherwise: a server that sends fast and without end would fill
    // the memory before the limit below is seen.
    r->setReadBufferSize(ReadAhead);
    const Deadline deadline(r, m_deadline);
    qint64 received = 0;
    QString writeError;
    bool wrongStatus = false;
    bool tooLong = false;
    // Judged as soon as the head is in, before any of the body.
    const auto headAccepted = [&] {
        if (wrongStatus || tooLong)
            return false;
        if (httpStatus(*r) != 200) {
            // An error page is never written anywhere.
            wrongStatus = true;
        } else {
            const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
            tooLong = announced.isValid() && announced.toLongLong() > maxBytes;
        }
        if (wrongStatus || tooLong)
            abortLater(r);
        return !wrongStatus && !tooLong;
    };
    const auto drain = [&] {
        if (!writeError.isEmpty() || !headAccepted())
            return;
        char buffer[BlockSize];
        qint64 n;
        while ((n = r->read(buffer, BlockSize)) > 0) {
            if (received + n > maxBytes) {
                tooLong = true;
                abortLater(r);
                return;
            }
            if (file.write(buffer, n) != n) {
                writeError = file.errorString();
                abortLater(r);
                return;
            }
            received += n;
            report(psBlock);
        }
    };
    const auto failIfTooLong = [&] {
        if (tooLong)
            throw EDownloadError(int(QNetworkReply::UnknownContentError),
                                 QStringLiteral("The answer is longer than %1 bytes").arg(maxBytes));
    };
    const auto connection = connect(r, &QNetworkReply::readyRead, this, drain);
    const auto headConnection = connect(r, &QNetworkReply::metaDataChanged, this, [&] {
        // A redirect's head is followed, not judged.
        if (httpStatus(*r) / 100 != 3)
            headAccepted();
    });
    // Both refer to this frame: they must not run once the call has ended.
    auto disconnect = qScopeGuard([connection, headConnection] {
        QObject::disconnect(connection);
        QObject::disconnect(headConnection);
    });
    co_await r;
    if (!writeError.isEmpty())
        throw EDownloadError(-1, QStringLiteral("Cannot write the file: ") + writeError);
    failIfTooLong();
    if (deadline.late())
        throw lateError(m_deadline);
    const int status = httpStatus(*r);
    if (wrongStatus || (status != 0 && status != 200))
        throw EDownloadError(status, QStringLiteral("The server answered %1 %2")
                                         .arg(status)
                                         .arg(r->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    if (r->error() != QNetworkReply::NoError)
        throw EDownloadError(int(r->error()), r->errorString());
    drain();
    failIfTooLong();
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() != received)
        throw EDownloadError(int(QNetworkReply::UnknownContentError),
                             QStringLiteral("Only %1 of %2 bytes arrived").arg(received).arg(length.toLongLong()));
    // The last read found the end.
    report(psBlock);
}

QCoro::Task<QByteArray> TWinInet::DownloadBytes(QUrl url, qint64 maxBytes)
{
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    co_await DownloadToFile(url, buffer, maxBytes);
    co_return data;
}
