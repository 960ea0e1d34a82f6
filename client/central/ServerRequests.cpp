#include "ServerRequests.h"

#include "Await.h"
#include "BuildConfig.h"
#include "JXUtil.h"
#include "RequestTimings.h"
#include "ThreadTimer.h"
#include "TrustCheck.h"
#include "UDPSocket.h"

#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>

namespace {

// As many as a scan has validations under way ahead of it.
constexpr size_t MaxIdleVerifySockets = 16;

TPlainUDPSocket &requestSocket(TPlainUDPSocket *socket)
{
    if (!socket)
        throw kv::Exception(QStringLiteral("Error: the central server's sockets are not created"));
    return *socket;
}

// One request that opens the socket and closes it again.
QByteArray queryOnce(TPlainUDPSocket &socket, const QString &host, int port, const QByteArray &command, int timeout)
{
    auto close = qScopeGuard([&socket] { socket.Close(); });
    socket.SetRemote(host, port);
    socket.Open();
    return socket.Query(command, timeout);
}

QCoro::Task<> pauseAfterFailure(QPointer<TServerRequests> requests)
{
    co_await kv::sleepFor(std::chrono::milliseconds(RequestTimings().RetryPauseMs));
    if (!requests)
        throw kv::EAbort(QString());
}

} // namespace

TServerRequests::TServerRequests(rServerRequestsLinks links, QObject *parent)
    : QObject(parent), m_links(std::move(links))
{
}

TServerRequests::~TServerRequests()
{
    StopClientTimer();
    FreeServerSockets();
}

void TServerRequests::deleteSockets()
{
    for (TPlainUDPSocket **socket : {&AuthSocket, &StampSocket}) {
        delete *socket;
        *socket = nullptr;
    }
}

void TServerRequests::log(const QString &line) const
{
    if (m_links.Log)
        m_links.Log(line);
}

void TServerRequests::writeErrorLog(const QString &text) const
{
    if (m_links.WriteErrorLog)
        m_links.WriteErrorLog(text);
}

QString TServerRequests::centralHost() const
{
    return m_links.CentralHost ? m_links.CentralHost() : QString::fromLatin1(kv::build::CentralHost);
}

rCentralPorts TServerRequests::ports() const
{
    return m_links.Ports ? m_links.Ports() : rCentralPorts();
}

void TServerRequests::CreateServerSockets()
{
    // A socket is open only inside one request, never across a wait, so the
    // old ones can go at once.
    deleteSockets();
    const rCentralPorts port = ports();
    AuthSocket = new TPlainUDPSocket(0, port.AuthPort);
    AuthSocket->setRemoteHost(TPlainUDPSocket::LookupHostAddress(centralHost()));
    StampSocket = new TPlainUDPSocket(0, port.ForwardPort);
    if (!TrustCheck) {
        // Always the built-in host: the "Host" setting must not decide which
        // validating servers are believed.
        TrustCheck = new TTrustCheck(QString::fromLatin1(kv::build::CentralHost), port.TrustPort);
        if (!TrustCheck->LoadError().isEmpty())
            writeErrorLog(QStringLiteral("Trust list: ") + TrustCheck->LoadError());
    }
    ServerState = 0;
    CheckServerReachable();
}

void TServerRequests::CloseServerSockets()
{
    for (TPlainUDPSocket *socket : {AuthSocket, StampSocket}) {
        if (socket)
            socket->Close();
    }
}

void TServerRequests::FreeServerSockets()
{
    if (TrustCheck) {
        try {
            TrustCheck->Save();
        } catch (const kv::Exception &e) {
            writeErrorLog(QStringLiteral("Trust list: ") + e.message());
        }
    }
    delete TrustCheck;
    TrustCheck = nullptr;
    deleteSockets();
}

void TServerRequests::StartClientTimer()
{
    if (ClientTimer)
        return;
    ClientTimer = new TThreadTimer;
    ClientTimer->Delay = 1;
    ClientTimer->Resolution = 1;
    // Armed only during a back-off: an idle client's timer sleeps.
    ClientTimer->AddTimeOut(BackoffTickMs, [this](TTimeOutEvent *) { TransmitTimerTimer(); },
                            [this] { return BackoffCounter.load() > 0; });
    ClientTimer->Start();
}

void TServerRequests::StopClientTimer()
{
    if (!ClientTimer)
        return;
    // Returns once a running handler has finished.
    ClientTimer->Stop();
    delete ClientTimer;
    ClientTimer = nullptr;
}

void TServerRequests::TransmitTimerTimer()
{
    // A value the main thread stores in between is never counted over.
    int ticks = BackoffCounter.load();
    while (ticks > 0 && !BackoffCounter.compare_exchange_weak(ticks, ticks - 1)) {
    }
}

void TServerRequests::SetBackoffPause(int pauseTenths)
{
    BackoffBase = BackoffTicksForPause(pauseTenths);
    BackoffCounter.store(BackoffBase);
    if (ClientTimer)
        ClientTimer->Rearm();
}

bool TServerRequests::RequestPortTest()
{
    if (!AuthSocket)
        return false;
    TPlainUDPSocket &socket = *AuthSocket;
    auto close = qScopeGuard([&socket] { socket.Close(); });
    try {
        socket.setRemoteHost(centralHost());
        socket.setRemotePort(ports().AuthPort);
        socket.Open();
        QByteArray reply;
        for (int attempt = 0; attempt < 2 && reply != "OK"; ++attempt)
            reply = socket.Query("PORTTEST", RequestTimings().PortTestTimeoutMs);
        return reply == "OK";
    } catch (const std::exception &e) {
        log(QStringLiteral("PORTTEST: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

bool TServerRequests::CheckServerReachable()
{
    const bool reachable = RequestPortTest();
    if (reachable && ServerState == 1)
        return true;
    ServerState = reachable ? 1 : 2;
    if (m_links.ShowReachable)
        m_links.ShowReachable(reachable);
    return reachable;
}

QCoro::Task<QByteArray> TServerRequests::RequestAuthorization()
{
    QPointer<TServerRequests> self(this);
    QByteArray reply;
    for (int attempt = 1; attempt <= 3 && reply.isEmpty(); ++attempt) {
        co_await WaitForBackoff();
        BackoffBase = DoubledBackoff(BackoffBase);
        BackoffCounter.store(BackoffBase);
        if (ClientTimer)
            ClientTimer->Rearm();
        QString failure;
        try {
            reply = queryOnce(requestSocket(AuthSocket), TPlainUDPSocket::LookupHostAddress(centralHost()), ports().AuthPort,
                              "AUTHORIZE", RequestTimings().ReplyTimeoutMs);
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        if (!failure.isNull()) {
            log(QStringLiteral("AUTHORIZE: ") + failure);
            co_await pauseAfterFailure(self);
            if (attempt == 3)
                throw kv::Exception(QStringLiteral("Server Not responding to Authorization Request\r\n") + failure);
            continue;
        }
        // Refused for now: asked again.
        if (reply == "DENIED")
            reply.clear();
    }
    QByteArray code;
    CutToken(reply, ' ', code);
    StampHost = QString::fromLatin1(reply);
    co_return code;
}

QCoro::Task<> TServerRequests::WaitForBackoff()
{
    const int ticks = BackoffCounter.load();
    if (ticks <= 0)
        co_return;
    QPointer<TServerRequests> self(this);
    // The timer thread counts the pause down; should it stop ticking, the
    // pause still ends about when it should.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(qint64(ticks) * BackoffTickMs + 1000);
    while (BackoffCounter.load() > 0 && Clock::now() < deadline) {
        const int left = std::clamp(BackoffCounter.load() * BackoffTickMs, 1, 100);
        co_await kv::sleepFor(std::chrono::milliseconds(left));
        if (!self)
            throw kv::EAbort(QString());
    }
}

QCoro::Task<QByteArray> TServerRequests::RequestStamp(QByteArray code, QByteArray recipients)
{
    QPointer<TServerRequests> self(this);
    const QByteArray command = "STAMP " + code + ':' + recipients;
    for (int attempt = 1;; ++attempt) {
        QString failure;
        try {
            co_return queryOnce(requestSocket(StampSocket), StampHost, ports().ForwardPort, command,
                                RequestTimings().ReplyTimeoutMs);
        } catch (const ERequestTooLong &) {
            // No later try could fit either.
            throw;
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        log(QStringLiteral("STAMP: ") + failure);
        co_await pauseAfterFailure(self);
        if (attempt == 3)
            throw kv::Exception(QStringLiteral("No response to Stamp Request\r\n") + failure);
    }
}

QCoro::Task<QByteArray> TServerRequests::RequestValidation(QByteArray headerValue)
{
    QByteArray host = headerValue;
    QByteArray stamp;
    CutToken(host, ':', stamp);
    stamp = stamp.trimmed();
    host = host.trimmed();
    if (!TrustCheck || !IsHostNameSyntax(host))
        co_return "NO";
    QPointer<TServerRequests> self(this);
    // Taken now: another session may change the current account meanwhile.
    const QString address = m_links.AccountAddress ? m_links.AccountAddress() : QString();
    const QByteArray command = "VALIDATE " + stamp + ':' + address.trimmed().toLatin1();
    if (!TrustCheck->IsListed(host)) {
        const TTrustAnswer trust = co_await AskTrustServer(TrustCheck->CentralHost, TrustCheck->TrustPort, host);
        if (!self)
            throw kv::EAbort(QString());
        // No answer is no refusal: nothing is kept of it.
        if (trust == TTrustAnswer::NoAnswer)
            throw kv::Exception(QStringLiteral("Kestrelvane Server Not responding to Trust Query"));
        if (trust == TTrustAnswer::NotTrusted)
            co_return "NO";
        if (TrustCheck)
            TrustCheck->Confirm(host);
    }
    // The three tries share one reply time-out, so that a silent server
    // costs no more than one.
    const int perTry = std::max(1, RequestTimings().ReplyTimeoutMs / 3);
    const int verifyPort = ports().VerifyPort;
    std::unique_ptr<TPlainUDPSocket> socket;
    if (m_idleVerifySockets.empty()) {
        socket = std::make_unique<TPlainUDPSocket>(0, verifyPort);
    } else {
        socket = std::move(m_idleVerifySockets.back());
        m_idleVerifySockets.pop_back();
    }
    socket->SetRemote(QString::fromLatin1(host), verifyPort);
    if (!socket->isOpen())
        socket->Open();
    for (int attempt = 1;; ++attempt) {
        QString failure;
        try {
            const QByteArray reply = co_await socket->QueryAsync(command, perTry);
            // A late reply to an earlier try never counts for the socket's
            // next request: its number is another.
            if (self && self->m_idleVerifySockets.size() < MaxIdleVerifySockets)
                self->m_idleVerifySockets.push_back(std::move(socket));
            co_return reply;
        } catch (const ERequestTooLong &) {
            throw;
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        if (!self)
            throw kv::EAbort(QString());
        log(QStringLiteral("VALIDATE: ") + failure);
        if (attempt == 3)
            throw kv::Exception(QStringLiteral("Kestrelvane Server Not responding to Validation Request"));
    }
}
