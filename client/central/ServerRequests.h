#pragma once
// The client's requests to the central server: the port test, authorisation,
// stamps and the validation of incoming stamps, the trust list, and the
// client timer that counts the pause between authorisations down.
//
// Every request runs on the main thread and awaits the lookup of the
// server's name and then its reply on the event loop, so the client goes on
// serving every connection meanwhile; the lookup's wait counts within the
// request's time-out. Each
// request waiting has a socket of its own: several connections may wait at
// once, each for its own reply. A socket whose request has ended serves a
// later one; its sequence numbers keep a late reply from counting there.

#include "Await.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

class TPlainUDPSocket;
class TThreadTimer;
class TTrustCheck;

// The central server's ports, as the settings give them.
struct rCentralPorts
{
    int AuthPort = 2600;
    int ForwardPort = 2601;
    int VerifyPort = 2602;
    int TrustPort = 2603;
};

// What the requests need of the client. Read at each use, so a change of
// the settings counts from the next request on.
struct rServerRequestsLinks
{
    // The "Host" setting: where the port test and authorisation go.
    std::function<QString()> CentralHost;
    std::function<rCentralPorts()> Ports;
    // The address that "VALIDATE" names: the current account's.
    std::function<QString()> AccountAddress;
    std::function<void(const QString &)> Log;
    std::function<void(const QString &)> WriteErrorLog;
    // The port test's outcome changed what the tray icon must show.
    std::function<void(bool reachable)> ShowReachable;
};

class TServerRequests : public QObject
{
public:
    explicit TServerRequests(rServerRequestsLinks links, QObject *parent = nullptr);
    // Stops the client timer and saves the trust list.
    ~TServerRequests() override;

    // New sockets for the current settings, the trust list loaded once, then
    // a port test, which goes on after the return.
    void CreateServerSockets();
    // Returns once the port test of the last CreateServerSockets has ended
    // (or the requests are destroyed).
    QCoro::Task<> StartCheckEnded();
    void CloseServerSockets();
    // Saves the trust list (a failure goes to the error log) and frees it
    // with the sockets.
    void FreeServerSockets();
    // The 1 ms timer thread whose every 10th tick runs TransmitTimerTimer.
    void StartClientTimer();
    void StopClientTimer();
    // Port test that sets ServerState and the tray icon. Never raises; false
    // when the requests are destroyed while it waits.
    QCoro::Task<bool> CheckServerReachable();
    // "PORTTEST" to the configured host: true when it answered "OK" (a
    // second try follows another reply, none follows a failure). Never raises.
    QCoro::Task<bool> RequestPortTest();
    // "AUTHORIZE", up to three tries, each after the back-off. Returns the
    // code ("Code,Pause"), empty when every try was "DENIED", and sets
    // StampHost. Raises kv::Exception "Server Not responding to Authorization
    // Request\r\n" + the last failure's message when the third try fails,
    // and kv::EAbort when the requests are destroyed while they wait.
    QCoro::Task<QByteArray> RequestAuthorization();
    // "STAMP <code>:<recipients>" to StampHost as it is when the request
    // starts, up to three tries. Returns the
    // reply as it came. Raises kv::Exception "No response to Stamp Request\r\n"
    // + the last failure's message after the third failed try, ERequestTooLong
    // at once for a request over 512 bytes, and kv::EAbort when the requests
    // are destroyed while they wait.
    QCoro::Task<QByteArray> RequestStamp(QByteArray code, QByteArray recipients);
    // "VALIDATE <stamp>:<account's address>" to the host of the stamp
    // header's value ("Stamp:Host"), up to three tries without a pause within
    // one reply time-out.
    // A host not on the trust list is asked about first. Returns the reply;
    // "NO" without any request when the central server did not confirm the
    // host. Raises kv::Exception "Kestrelvane Server Not responding to Trust
    // Query" when the trust query got no answer, "Kestrelvane Server Not
    // responding to Validation Request" when the third try fails,
    // ERequestTooLong at once for a request over 512 bytes, and kv::EAbort when
    // the requests are destroyed while they wait. A request that another one
    // already has under way (the same datagram to the same server) sends
    // nothing and ends as that one does.
    QCoro::Task<QByteArray> RequestValidation(QByteArray headerValue);
    // The pause that an authorisation reply gave, in tenths of a second:
    // sets BackoffBase and BackoffCounter (capped at ten minutes).
    void SetBackoffPause(int pauseTenths);

    TTrustCheck *TrustCheck = nullptr;
    // 0 unknown, 1 the last port test passed, 2 it failed.
    quint8 ServerState = 0;
    QString StampHost;
    // In ticks of 10 ms. The counter is set on the main thread and counted
    // down on the timer thread.
    int BackoffBase = 0;
    std::atomic<int> BackoffCounter{0};

private:
    // On the timer thread: counts the back-off down to 0.
    void TransmitTimerTimer();
    QCoro::Task<> StartCheck();
    // Waits while BackoffCounter is above 0, the event loop running. Raises
    // kv::EAbort when the requests are destroyed meanwhile.
    QCoro::Task<> WaitForBackoff();
    // One datagram and the wait for its reply, on a socket that no other
    // request waits on. Raises what QueryAsync raises, and kv::EAbort when
    // the requests are destroyed meanwhile.
    QCoro::Task<QByteArray> Ask(QString host, int port, QByteArray command, int timeoutMs);
    // How a request is tried again after a failure (a kv::Exception other
    // than ERequestTooLong, which no later try could fit either).
    struct rRetry
    {
        // "<Word>: <failure>" goes to the log after each failed try.
        QString Word;
        // The text raised after the third failed try, followed by that
        // failure's message where WithReason.
        QString GiveUp;
        bool WithReason = true;
        bool PauseAfterFailure = true;
        // An empty reply is tried again too; empty is returned when every
        // try gave one.
        bool AgainWhenEmpty = false;
    };
    // Up to three tries of ask. Raises kv::EAbort when the requests are
    // destroyed meanwhile.
    QCoro::Task<QByteArray> askWithRetries(rRetry how, std::function<QCoro::Task<QByteArray>()> ask);
    void log(const QString &line) const;
    void writeErrorLog(const QString &text) const;
    QString centralHost() const;
    rCentralPorts ports() const;

    rServerRequestsLinks m_links;
    TThreadTimer *ClientTimer = nullptr;
    // Between CreateServerSockets and FreeServerSockets.
    bool m_socketsCreated = false;
    kv::AsyncEvent m_startCheckEnded;
    // Request sockets that no request waits on, kept for the next ones: a
    // scan has many validations under way at once, but opens no socket for
    // each stamp.
    std::vector<std::unique_ptr<TPlainUDPSocket>> m_idleSockets;
    // Requests waiting for their replies.
    size_t m_asking = 0;
    // A validation under way, by its datagram: sessions of one account that
    // meet the same stamp at once wait for one reply.
    struct rSharedValidation
    {
        kv::AsyncEvent Done;
        bool Replied = false;
        QByteArray Reply;
        std::exception_ptr Failure;
    };
    QHash<QByteArray, std::shared_ptr<rSharedValidation>> m_validationsUnderWay;
};
