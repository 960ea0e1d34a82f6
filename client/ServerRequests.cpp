// The main form's requests to the central server, the trust list and the
// client timer that counts the pause between authorisations down.
#include "Await.h"
#include "BuildConfig.h"
#include "ClientForm.h"
#include "JXUtil.h"
#include "RequestTimings.h"
#include "ThreadTimer.h"
#include "TrayIcon.h"
#include "TrustCheck.h"
#include "UDPSocket.h"

#include <QLabel>
#include <QScopeGuard>

#include <algorithm>
#include <chrono>

namespace {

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

QCoro::Task<> pauseAfterFailure(QPointer<TClient> client)
{
    co_await kv::sleepFor(std::chrono::milliseconds(RequestTimings().RetryPauseMs));
    if (!client)
        throw kv::EAbort(QString());
}

void deleteSockets(TClient &client)
{
    for (TPlainUDPSocket **socket : {&client.AuthSocket, &client.StampSocket}) {
        delete *socket;
        *socket = nullptr;
    }
}

QCoro::Task<> authorizeButton(QPointer<TClient> client)
{
    if (!client->CheckServerReachable())
        co_return;
    const QByteArray code = co_await client->RequestAuthorization();
    if (!client)
        co_return;
    if (auto *label = client->findChild<QLabel *>(QStringLiteral("Label1")))
        label->setText(QString::fromLatin1(code));
    client->Log(QStringLiteral("Authorize: ") + QString::fromLatin1(code));
}

} // namespace

void TClient::CreateServerSockets()
{
    // A socket is open only inside one request, never across a wait, so the
    // old ones can go at once.
    deleteSockets(*this);
    AuthSocket = new TPlainUDPSocket(0, AuthPort);
    AuthSocket->setRemoteHost(TPlainUDPSocket::LookupHostAddress(CentralHost()));
    StampSocket = new TPlainUDPSocket(0, ForwardPort);
    if (!TrustCheck) {
        // Always the built-in host: the "Host" setting must not decide which
        // validating servers are believed.
        TrustCheck = new TTrustCheck(QString::fromLatin1(kv::build::CentralHost), TrustPort);
        if (!TrustCheck->LoadError().isEmpty())
            WriteErrorLog(QStringLiteral("Trust list: ") + TrustCheck->LoadError());
    }
    ServerState = 0;
    CheckServerReachable();
}

void TClient::CloseServerSockets()
{
    for (TPlainUDPSocket *socket : {AuthSocket, StampSocket}) {
        if (socket)
            socket->Close();
    }
}

void TClient::FreeServerSockets()
{
    if (TrustCheck) {
        try {
            TrustCheck->Save();
        } catch (const kv::Exception &e) {
            WriteErrorLog(QStringLiteral("Trust list: ") + e.message());
        }
    }
    delete TrustCheck;
    TrustCheck = nullptr;
    deleteSockets(*this);
}

void TClient::StartClientTimer()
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

void TClient::StopClientTimer()
{
    if (!ClientTimer)
        return;
    // Returns once a running handler has finished.
    ClientTimer->Stop();
    delete ClientTimer;
    ClientTimer = nullptr;
}

void TClient::TransmitTimerTimer()
{
    // A value the main thread stores in between is never counted over.
    int ticks = BackoffCounter.load();
    while (ticks > 0 && !BackoffCounter.compare_exchange_weak(ticks, ticks - 1)) {
    }
}

void TClient::SetBackoffPause(int pauseTenths)
{
    BackoffBase = BackoffTicksForPause(pauseTenths);
    BackoffCounter.store(BackoffBase);
    if (ClientTimer)
        ClientTimer->Rearm();
}

bool TClient::RequestPortTest()
{
    if (!AuthSocket)
        return false;
    TPlainUDPSocket &socket = *AuthSocket;
    auto close = qScopeGuard([&socket] { socket.Close(); });
    try {
        socket.setRemoteHost(CentralHost());
        socket.setRemotePort(AuthPort);
        socket.Open();
        QByteArray reply;
        for (int attempt = 0; attempt < 2 && reply != "OK"; ++attempt)
            reply = socket.Query("PORTTEST", RequestTimings().PortTestTimeoutMs);
        return reply == "OK";
    } catch (const std::exception &e) {
        Log(QStringLiteral("PORTTEST: ") + QString::fromUtf8(e.what()));
        return false;
    }
}

bool TClient::CheckServerReachable()
{
    const bool reachable = RequestPortTest();
    if (reachable && ServerState == 1)
        return true;
    ServerState = reachable ? 1 : 2;
    if (TrayIcon) {
        if (reachable)
            TrayIcon->ShowNormal();
        else
            TrayIcon->ShowNoInternet();
    }
    return reachable;
}

QCoro::Task<QByteArray> TClient::RequestAuthorization()
{
    QPointer<TClient> self(this);
    QByteArray reply;
    for (int attempt = 1; attempt <= 3 && reply.isEmpty(); ++attempt) {
        co_await WaitForBackoff();
        BackoffBase = DoubledBackoff(BackoffBase);
        BackoffCounter.store(BackoffBase);
        if (ClientTimer)
            ClientTimer->Rearm();
        QString failure;
        try {
            reply = queryOnce(requestSocket(AuthSocket), TPlainUDPSocket::LookupHostAddress(CentralHost()), AuthPort,
                              "AUTHORIZE", RequestTimings().ReplyTimeoutMs);
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        if (!failure.isNull()) {
            Log(QStringLiteral("AUTHORIZE: ") + failure);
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

QCoro::Task<> TClient::WaitForBackoff()
{
    const int ticks = BackoffCounter.load();
    if (ticks <= 0)
        co_return;
    QPointer<TClient> self(this);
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

QCoro::Task<QByteArray> TClient::RequestStamp(QByteArray code, QByteArray recipients)
{
    QPointer<TClient> self(this);
    const QByteArray command = "STAMP " + code + ':' + recipients;
    for (int attempt = 1;; ++attempt) {
        QString failure;
        try {
            co_return queryOnce(requestSocket(StampSocket), StampHost, ForwardPort, command,
                                RequestTimings().ReplyTimeoutMs);
        } catch (const ERequestTooLong &) {
            // No later try could fit either.
            throw;
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        Log(QStringLiteral("STAMP: ") + failure);
        co_await pauseAfterFailure(self);
        if (attempt == 3)
            throw kv::Exception(QStringLiteral("No response to Stamp Request\r\n") + failure);
    }
}

QCoro::Task<QByteArray> TClient::RequestValidation(QByteArray headerValue)
{
    QByteArray host = headerValue;
    QByteArray stamp;
    CutToken(host, ':', stamp);
    stamp = stamp.trimmed();
    host = host.trimmed();
    if (!TrustCheck || !IsHostNameSyntax(host))
        co_return "NO";
    QPointer<TClient> self(this);
    // Taken now: another session may change the current account meanwhile.
    const QByteArray command = "VALIDATE " + stamp + ':' + CurrentEmailAddress().trimmed().toLatin1();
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
    TPlainUDPSocket socket(0, VerifyPort);
    socket.SetRemote(QString::fromLatin1(host), VerifyPort);
    socket.Open();
    for (int attempt = 1;; ++attempt) {
        QString failure;
        try {
            co_return co_await socket.QueryAsync(command, perTry);
        } catch (const ERequestTooLong &) {
            throw;
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        if (!self)
            throw kv::EAbort(QString());
        Log(QStringLiteral("VALIDATE: ") + failure);
        if (attempt == 3)
            throw kv::Exception(QStringLiteral("Kestrelvane Server Not responding to Validation Request"));
    }
}

void TClient::bAuthorizeClick()
{
    kv::spawn(authorizeButton(this));
}
