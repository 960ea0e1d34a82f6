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

// As many as a scan has validations under way ahead of it. While more
// requests are under way (the scans of many sessions at once), as many stay
// as are under way, so that a wave of scans opens no socket for each stamp.
constexpr size_t MaxIdleSockets = 16;

void requireSockets(bool created)
{
    if (!created)
        throw kv::Exception(QStringLiteral("Error: the central server's sockets are not created"));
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

QCoro::Task<QByteArray> TServerRequests::Ask(QString host, int port, QByteArray command, int timeoutMs)
{
    QPointer<TServerRequests> self(this);
    std::unique_ptr<TPlainUDPSocket> socket;
    if (m_idleSockets.empty()) {
        socket = std::make_unique<TPlainUDPSocket>(0, port);
    } else {
        socket = std::move(m_idleSockets.back());
        m_idleSockets.pop_back();
    }
    socket->SetRemote(host, port);
    if (!socket->isOpen())
        socket->Open();
    ++m_asking;
    QByteArray reply;
    std::exception_ptr failure;
    try {
        reply = co_await socket->QueryAsync(command, timeoutMs);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        throw kv::EAbort(QString());
    --self->m_asking;
    const size_t keep = std::max(MaxIdleSockets, self->m_asking);
    if (self->m_socketsCreated && self->m_idleSockets.size() < keep)
        self->m_idleSockets.push_back(std::move(socket));
    // Once the wave is over, the sockets beyond the few go.
    if (self->m_idleSockets.size() > keep)
        self->m_idleSockets.resize(keep);
    if (failure)
        std::rethrow_exception(failure);
    co_return reply;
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
    // A request under way keeps its own socket: the idle ones can go at once.
    m_idleSockets.clear();
    m_socketsCreated = true;
    const rCentralPorts port = ports();
    if (!TrustCheck) {
        // Always the built-in host: the "Host" setting must not decide which
        // validating servers are believed.
        TrustCheck = new TTrustCheck(QString::fromLatin1(kv::build::CentralHost), port.TrustPort);
        if (!TrustCheck->LoadError().isEmpty())
            writeErrorLog(QStringLiteral("Trust list: ") + TrustCheck->LoadError());
    }
    ServerState = 0;
    m_startCheckEnded.reset();
    kv::spawn(StartCheck());
}

QCoro::Task<> TServerRequests::StartCheck()
{
    QPointer<TServerRequests> self(this);
    co_await CheckServerReachable();
    if (self)
        m_startCheckEnded.set();
}

QCoro::Task<> TServerRequests::StartCheckEnded()
{
    if (!m_startCheckEnded.isSet())
        co_await m_startCheckEnded.wait(std::chrono::milliseconds(-1));
}

void TServerRequests::CloseServerSockets()
{
    m_idleSockets.clear();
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
    m_socketsCreated = false;
    m_idleSockets.clear();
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

QCoro::Task<bool> TServerRequests::RequestPortTest()
{
    if (!m_socketsCreated)
        co_return false;
    QPointer<TServerRequests> self(this);
    const QString host = centralHost();
    const int port = ports().AuthPort;
    QString failure;
    try {
        QByteArray reply;
        for (int attempt = 0; attempt < 2 && reply != "OK"; ++attempt)
            reply = co_await Ask(host, port, "PORTTEST", RequestTimings().PortTestTimeoutMs);
        co_return reply == "OK";
    } catch (const kv::EAbort &) {
        co_return false;
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    }
    if (self)
        log(QStringLiteral("PORTTEST: ") + failure);
    co_return false;
}

QCoro::Task<bool> TServerRequests::CheckServerReachable()
{
    QPointer<TServerRequests> self(this);
    const bool reachable = co_await RequestPortTest();
    if (!self)
        co_return false;
    if (reachable && ServerState == 1)
        co_return true;
    ServerState = reachable ? 1 : 2;
    if (m_links.ShowReachable)
        m_links.ShowReachable(reachable);
    co_return reachable;
}

QCoro::Task<QByteArray> TServerRequests::askWithRetries(rRetry how, std::function<QCoro::Task<QByteArray>()> ask)
{
    QPointer<TServerRequests> self(this);
    for (int attempt = 1; attempt <= 3; ++attempt) {
        QString failure;
        try {
            const QByteArray reply = co_await ask();
            if (!self)
                throw kv::EAbort(QString());
            if (!how.AgainWhenEmpty || !reply.isEmpty())
                co_return reply;
            continue;
        } catch (const ERequestTooLong &) {
            // No later try could fit either.
            throw;
        } catch (const kv::EAbort &) {
            throw;
        } catch (const kv::Exception &e) {
            failure = e.message();
        }
        log(how.Word + QStringLiteral(": ") + failure);
        if (how.PauseAfterFailure)
            co_await pauseAfterFailure(self);
        if (attempt == 3)
            throw kv::Exception(how.WithReason ? how.GiveUp + failure : how.GiveUp);
    }
    co_return QByteArray();
}

QCoro::Task<QByteArray> TServerRequests::RequestAuthorization()
{
    rRetry how;
    how.Word = QStringLiteral("AUTHORIZE");
    how.GiveUp = QStringLiteral("Server Not responding to Authorization Request\r\n");
    // Refused for now ("DENIED"): asked again.
    how.AgainWhenEmpty = true;
    // Made before it is awaited: the lambda's wrapper is no temporary of
    // the co_await.
    QCoro::Task<QByteArray> request = askWithRetries(how, [this]() -> QCoro::Task<QByteArray> {
        co_await WaitForBackoff();
        BackoffBase = DoubledBackoff(BackoffBase);
        BackoffCounter.store(BackoffBase);
        if (ClientTimer)
            ClientTimer->Rearm();
        requireSockets(m_socketsCreated);
        const QByteArray reply
            = co_await Ask(centralHost(), ports().AuthPort, "AUTHORIZE", RequestTimings().ReplyTimeoutMs);
        co_return reply == "DENIED" ? QByteArray() : reply;
    });
    QByteArray reply = co_await std::move(request);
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
    // Taken now: another connection's authorisation may change it meanwhile.
    const QString host = StampHost;
    const QByteArray command = "STAMP " + code + ':' + recipients;
    rRetry how;
    how.Word = QStringLiteral("STAMP");
    how.GiveUp = QStringLiteral("No response to Stamp Request\r\n");
    QCoro::Task<QByteArray> request = askWithRetries(how, [this, host, command]() -> QCoro::Task<QByteArray> {
        requireSockets(m_socketsCreated);
        co_return co_await Ask(host, ports().ForwardPort, command, RequestTimings().ReplyTimeoutMs);
    });
    co_return co_await std::move(request);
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
    const int verifyPort = ports().VerifyPort;
    const QByteArray key = host + ' ' + QByteArray::number(verifyPort) + ' ' + command;
    if (const std::shared_ptr<rSharedValidation> underWay = m_validationsUnderWay.value(key)) {
        // Its own guard ends the wait, however that request ends.
        co_await underWay->Done.wait(std::chrono::milliseconds(-1));
        if (!self)
            throw kv::EAbort(QString());
        if (underWay->Failure)
            std::rethrow_exception(underWay->Failure);
        // A copy: co_return moves from what it is given.
        co_return QByteArray(underWay->Reply);
    }
    const auto shared = std::make_shared<rSharedValidation>();
    m_validationsUnderWay.insert(key, shared);
    const auto ended = qScopeGuard([self, key, shared] {
        if (self && self->m_validationsUnderWay.value(key) == shared)
            self->m_validationsUnderWay.remove(key);
        if (!shared->Replied && !shared->Failure)
            shared->Failure = std::make_exception_ptr(kv::EAbort(QString()));
        shared->Done.set();
    });
    // The three tries share one reply time-out, so that a silent server
    // costs no more than one.
    const int perTry = std::max(1, RequestTimings().ReplyTimeoutMs / 3);
    rRetry how;
    how.Word = QStringLiteral("VALIDATE");
    how.GiveUp = QStringLiteral("Kestrelvane Server Not responding to Validation Request");
    how.WithReason = false;
    how.PauseAfterFailure = false;
    QCoro::Task<QByteArray> request
        = askWithRetries(how, [this, host, verifyPort, command, perTry]() -> QCoro::Task<QByteArray> {
              co_return co_await Ask(QString::fromLatin1(host), verifyPort, command, perTry);
          });
    try {
        shared->Reply = co_await std::move(request);
    } catch (...) {
        shared->Failure = std::current_exception();
        throw;
    }
    shared->Replied = true;
    co_return QByteArray(shared->Reply);
}
