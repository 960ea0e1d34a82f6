#include "SmtpTransport.h"

#include <QHostAddress>
#include <QMutex>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

#include <curl/curl.h>

#include <cstring>
#include <mutex>

namespace {

rSmtpTimes &times()
{
    static rSmtpTimes value;
    return value;
}

void initCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

QString hostForUrl(const QString &host)
{
    // A bare IPv6 address goes into brackets.
    return host.contains(QLatin1Char(':')) && !host.startsWith(QLatin1Char('[')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                                               : host;
}

} // namespace

const rSmtpTimes &SmtpTimes()
{
    return times();
}

void SetSmtpTimesForTests(const rSmtpTimes &value)
{
    times() = value;
}

bool IsLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QString bare = host;
    if (bare.startsWith(QLatin1Char('[')) && bare.endsWith(QLatin1Char(']')))
        bare = bare.mid(1, bare.size() - 2);
    const QHostAddress address(bare);
    return !address.isNull() && address.isLoopback();
}

// Lives on the worker thread's side: one easy handle, used by one transfer at
// a time (the pool has one thread), so curl keeps the connection between them.
struct TSmtpTransport::Worker
{
    rSmtpServer server;
    rSmtpTimes limits;
    std::shared_ptr<std::atomic<bool>> cancel;
    CURL *curl = nullptr;
    // The upload of the mail being sent.
    QByteArray body;
    qsizetype bodyPos = 0;
    char errorBuffer[CURL_ERROR_SIZE] {};
    // The server's EHLO answer offered AUTH (only watched with a login).
    bool offersAuth = false;

    ~Worker()
    {
        if (curl) {
            // Closing says QUIT: a server that stalls gets little time for it.
            curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, 2L);
            curl_easy_cleanup(curl);
        }
    }

    static size_t readBody(char *buffer, size_t size, size_t count, void *self)
    {
        auto *w = static_cast<Worker *>(self);
        const size_t n = qMin(size * count, size_t(w->body.size() - w->bodyPos));
        std::memcpy(buffer, w->body.constData() + w->bodyPos, n);
        w->bodyPos += qsizetype(n);
        return n;
    }

    static int progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<Worker *>(self)->cancel->load() ? 1 : 0;
    }

    // Watches the server's replies for an AUTH offer; sees nothing the
    // client sends.
    static int watchReplies(CURL *, curl_infotype type, char *data, size_t size, void *self)
    {
        if (type != CURLINFO_HEADER_IN)
            return 0;
        for (const QByteArray &line : QByteArray(data, qsizetype(size)).split('\n')) {
            if (line.size() < 5 || !line.startsWith("250"))
                continue;
            const QByteArray keyword = line.mid(4).trimmed().toUpper();
            if (keyword == "AUTH" || keyword.startsWith("AUTH ") || keyword.startsWith("AUTH="))
                static_cast<Worker *>(self)->offersAuth = true;
        }
        return 0;
    }

    static size_t discard(char *, size_t size, size_t count, void *)
    {
        return size * count;
    }

    bool setUp(QString *error)
    {
        initCurlOnce();
        curl = curl_easy_init();
        if (!curl) {
            *error = QStringLiteral("The mail library cannot start.");
            return false;
        }
        const QByteArray url = (server.ImplicitTls ? "smtps://" : "smtp://") + hostForUrl(server.Host).toUtf8() + ':'
                               + QByteArray::number(server.Port);
        curl_easy_setopt(curl, CURLOPT_URL, url.constData());
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, server.ImplicitTls ? "smtps" : "smtp");
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.ConnectMs));
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, long(limits.ReplySeconds));
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, long(limits.TransferSeconds));
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Worker::progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Worker::discard);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Worker::readBody);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        if (!limits.CaFile.isEmpty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, limits.CaFile.toLocal8Bit().constData());
        if (server.Authenticate) {
            // The login goes only over an encrypted connection, unless the
            // server is on this machine.
            const bool local = limits.TrustLoopback && IsLoopbackHost(server.Host);
            curl_easy_setopt(curl, CURLOPT_USE_SSL,
                             long(local && !server.RequireTls ? CURLUSESSL_TRY : CURLUSESSL_ALL));
            curl_easy_setopt(curl, CURLOPT_USERNAME, server.UserName.constData());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, server.Password.constData());
            curl_easy_setopt(curl, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
            curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Worker::watchReplies);
            curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
            curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        } else {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, long(server.RequireTls ? CURLUSESSL_ALL : CURLUSESSL_TRY));
        }
        return true;
    }

    rSmtpResult outcome(CURLcode code)
    {
        if (code == CURLE_OK)
            return {};
        QString text = QString::fromUtf8(errorBuffer);
        if (text.isEmpty())
            text = QString::fromUtf8(curl_easy_strerror(code));
        errorBuffer[0] = 0;
        if (code == CURLE_USE_SSL_FAILED)
            return {rSmtpResult::srNoEncryption,
                    QStringLiteral("the server offers no STARTTLS, and the password is never sent unencrypted")};
        long reply = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply);
        // A sender or recipient that the server refuses leaves the connection
        // usable; a time-out, a lost connection or a closing server does not.
        const bool lost = code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK
            || code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_GOT_NOTHING
            || code == CURLE_LOGIN_DENIED || code == CURLE_USE_SSL_FAILED || code == CURLE_SSL_CONNECT_ERROR
            || code == CURLE_PEER_FAILED_VERIFICATION;
        if (!lost && reply >= 400 && reply < 600 && reply != 421)
            return {rSmtpResult::srRefused, text};
        return {rSmtpResult::srConnection, text};
    }

    rSmtpResult connect()
    {
        QString error;
        if (!curl && !setUp(&error))
            return {rSmtpResult::srConnection, error};
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 0L);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, static_cast<curl_slist *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "NOOP");
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
        offersAuth = false;
        rSmtpResult result = outcome(curl_easy_perform(curl));
        // A plain-text server that asks for no login gets the mail without
        // one: no password goes out in clear either way.
        if (result.Kind == rSmtpResult::srNoEncryption && server.Authenticate && !server.RequireTls && !offersAuth) {
            disconnect();
            server.Authenticate = false;
            return connect();
        }
        return result;
    }

    rSmtpResult send(const QByteArray &from, const QByteArray &to, const QByteArray &message)
    {
        QString error;
        if (!curl && !setUp(&error))
            return {rSmtpResult::srConnection, error};
        body = message;
        bodyPos = 0;
        const QByteArray mailFrom = '<' + from + '>';
        const QByteArray rcpt = '<' + to + '>';
        curl_slist *recipients = curl_slist_append(nullptr, rcpt.constData());
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
        curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, mailFrom.constData());
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, curl_off_t(body.size()));
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, static_cast<curl_slist *>(nullptr));
        curl_slist_free_all(recipients);
        body.clear();
        return outcome(code);
    }

    void disconnect()
    {
        if (curl)
            curl_easy_cleanup(curl);
        curl = nullptr;
    }
};

TSmtpTransport::TSmtpTransport(rSmtpServer server)
    : m_worker(std::make_unique<Worker>()), m_cancel(std::make_shared<std::atomic<bool>>(false))
{
    m_worker->server = std::move(server);
    m_worker->limits = SmtpTimes();
    m_worker->cancel = m_cancel;
    m_pool.setMaxThreadCount(1);
}

TSmtpTransport::~TSmtpTransport()
{
    // The transfer under way notices the cancel at its next progress call,
    // well within a second.
    Cancel();
    m_pool.waitForDone();
}

QCoro::Task<rSmtpResult> TSmtpTransport::Connect()
{
    Worker *worker = m_worker.get();
    QFuture<rSmtpResult> done = QtConcurrent::run(&m_pool, [worker] { return worker->connect(); });
    co_return co_await done;
}

QCoro::Task<rSmtpResult> TSmtpTransport::Send(QByteArray from, QByteArray to, QByteArray message)
{
    Worker *worker = m_worker.get();
    QFuture<rSmtpResult> done = QtConcurrent::run(&m_pool, [worker, from, to, message] {
        return worker->send(from, to, message);
    });
    co_return co_await done;
}

QCoro::Task<> TSmtpTransport::Disconnect()
{
    Worker *worker = m_worker.get();
    QFuture<void> done = QtConcurrent::run(&m_pool, [worker] { worker->disconnect(); });
    co_await done;
}
