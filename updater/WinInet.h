#pragma once
// The updater's HTTP download helper: a test whether the maker's web server
// can be reached, and the copy of one resource into a file in blocks with
// progress reports. Every request goes to the server (no cache), through the
// system's proxy settings, with the user agent "KVNUpdate", and has a time
// limit. Unlike a plain copy it accepts only a whole answer with status 200:
// an error page or a body cut short is a failure, never a file.
//
// Calls run on the main thread as coroutines; the owner keeps the helper
// alive until they have returned.

#include "Exceptions.h"

#include <QObject>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>

class QIODevice;
class QNetworkAccessManager;
class QNetworkRequest;

// A download that failed. code() is the HTTP status when the server answered
// with another status than 200, else the network error number (a timeout
// for a missed deadline, an unknown-content error for an answer that is too
// long or cut short; -1 when the local file could not be written).
class EDownloadError : public kv::Exception
{
public:
    EDownloadError(int code, QString message) : kv::Exception(std::move(message)), m_code(code) {}
    int code() const { return m_code; }
    const char *className() const override { return "EDownloadError"; }

private:
    int m_code;
};

class TWinInet : public QObject
{
    Q_OBJECT
public:
    // Progress states: the transfer starts, has ended (also after a failure),
    // a block has been written.
    enum ProgressState { psStarted = 0, psEnded = 1, psBlock = 2 };
    using ProgressCallback = std::function<void(int state)>;

    // Bytes read and written at a time.
    static constexpr qint64 BlockSize = 2048;

    explicit TWinInet(QObject *parent = nullptr);
    ~TWinInet() override;

    // True when the server answers at all (any HTTP status) within the
    // connection limit.
    QCoro::Task<bool> CheckConnection(QUrl url);
    // Copies the resource into file (open for writing), reporting progress.
    // Raises EDownloadError unless the answer was status 200, as long as it
    // said, at most maxBytes long and complete within the deadline; what was
    // written so far is then the caller's to discard. An answer that
    // announces more than maxBytes is refused before its body is read.
    QCoro::Task<> DownloadToFile(QUrl url, QIODevice &file, qint64 maxBytes, ProgressCallback onProgress = {});
    // A small resource (at most maxBytes) into memory, same rules.
    QCoro::Task<QByteArray> DownloadBytes(QUrl url, qint64 maxBytes);

    // A transfer that receives nothing for this long fails; the connection
    // test gives up after it too.
    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    // Every request, however steadily its bytes come, ends by this time.
    void setDeadline(std::chrono::milliseconds deadline) { m_deadline = deadline; }
    std::chrono::milliseconds deadline() const { return m_deadline; }

private:
    QNetworkRequest makeRequest(const QUrl &url) const;

    QNetworkAccessManager *m_manager;
    std::chrono::milliseconds m_timeout;
    std::chrono::milliseconds m_deadline;
};
