#pragma once
// The mailer's SMTP client over libcurl: one connection per batch, reused for
// every mail of it. Each transfer runs on the transport's own worker thread
// and is awaited from the calling coroutine, so the GUI thread keeps running
// (progress window, Abort, other sessions) and no event loop is nested.
//
// The password never crosses the network in clear: with authentication the
// connection must be upgraded by STARTTLS before AUTH LOGIN, unless the
// server is on this machine. A server that offers no STARTTLS gets no AUTH:
// the connection fails when it offers AUTH, and goes on without a login when
// it asks for none.

#include <QByteArray>
#include <QString>
#include <QThreadPool>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>

struct rSmtpServer
{
    QString Host;
    int Port = 25;
    bool Authenticate = false;
    QByteArray UserName;
    QByteArray Password;
    // The account's "SMTP Security": TLS from the first byte, or STARTTLS
    // required before anything is sent (otherwise it is only tried, and
    // required for a login).
    bool ImplicitTls = false;
    bool RequireTls = false;
};

struct rSmtpResult
{
    enum Kind {
        srOk,
        srRefused,   // the server refused this mail; the next one may pass
        srConnection, // no usable connection (down, stalled, TLS or login failed)
        srNoEncryption // STARTTLS was due, and the server offers none
    } Kind = srOk;
    QString Error;
    bool Ok() const { return Kind == srOk; }
};

// The time limits of every step. Tests may shorten them and give the
// certificate authority of their own TLS server; the product keeps these.
struct rSmtpTimes
{
    int ConnectMs = 5000;
    // The longest wait for any one reply of the server.
    int ReplySeconds = 60;
    // One whole transfer (connect, login and one mail).
    int TransferSeconds = 180;
    // Test servers are all on loopback: tests that show the STARTTLS rule
    // treat loopback like any other address.
    bool TrustLoopback = true;
    QString CaFile;
};
const rSmtpTimes &SmtpTimes();
void SetSmtpTimesForTests(const rSmtpTimes &times);

// True for 127.0.0.0/8, ::1 and "localhost".
bool IsLoopbackHost(const QString &host);

class TSmtpTransport
{
public:
    explicit TSmtpTransport(rSmtpServer server);
    // Cancels a transfer under way and waits for the worker.
    ~TSmtpTransport();
    TSmtpTransport(const TSmtpTransport &) = delete;
    TSmtpTransport &operator=(const TSmtpTransport &) = delete;

    // Connects, upgrades, logs in and checks the server with NOOP; the
    // connection stays open for the sends.
    QCoro::Task<rSmtpResult> Connect();
    // One mail to one recipient; the message is complete (BuildMailMessage).
    QCoro::Task<rSmtpResult> Send(QByteArray from, QByteArray to, QByteArray message);
    // Says QUIT and closes.
    QCoro::Task<> Disconnect();
    // Ends a transfer under way as soon as possible (from the GUI thread).
    void Cancel() { m_cancel->store(true); }

private:
    struct Worker;
    // One thread: the transfers of the connection never overlap.
    QThreadPool m_pool;
    std::unique_ptr<Worker> m_worker;
    std::shared_ptr<std::atomic<bool>> m_cancel;
};
