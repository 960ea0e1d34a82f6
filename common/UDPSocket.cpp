#include "UDPSocket.h"

#include "Await.h"
#include "HostLookup.h"
#include "JXUtil.h"

#include <QScopeGuard>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Longest wait for the socket to take a datagram.
constexpr int WriteWaitMs = 5000;

bool sameEndpoint(const sockaddr_in &a, const sockaddr_in &b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Waits for the resolver: only for Query's callers, which block anyway.
bool lookUp(const QString &host, sockaddr_in &address)
{
    if (host.isEmpty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.toLatin1().constData(), nullptr, &hints, &found) != 0)
        return false;
    bool ok = false;
    if (found && found->ai_addrlen >= socklen_t(sizeof(sockaddr_in))) {
        address = *reinterpret_cast<const sockaddr_in *>(found->ai_addr);
        ok = true;
    }
    freeaddrinfo(found);
    return ok;
}

// Waits until the socket has a datagram or an error to fetch; a negative
// time-out waits without limit.
bool waitFor(int fd, short events, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = int(std::max<qint64>(left, 0));
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, wait);
        if (ready > 0)
            return true;
        if (ready == 0 || errno != EINTR)
            return false;
    }
}

int msUntil(Clock::time_point when)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return int(std::clamp<qint64>(left, 0, INT_MAX));
}

} // namespace

TPlainUDPSocket::TPlainUDPSocket(int localPort, int remotePort)
    : m_localPortNumber(localPort), m_remotePort(QString::number(remotePort))
{
}

TPlainUDPSocket::~TPlainUDPSocket()
{
    Close();
}

void TPlainUDPSocket::SetRemote(const QString &host, const QString &port)
{
    m_remoteHost = host;
    m_remotePort = port;
    if (host == LastRemoteHost && port == LastRemotePort)
        return;
    LastRemoteHost = host;
    LastRemotePort = port;
    RemoteResolved = false;
    // A dotted address needs no resolver; a name is looked up by the next
    // request.
    sockaddr_in address{};
    m_remoteIsName = inet_pton(AF_INET, host.trimmed().toLatin1().constData(), &address.sin_addr) != 1;
    if (!m_remoteIsName)
        takeRemote(address);
}

bool TPlainUDPSocket::takeRemote(sockaddr_in address)
{
    bool ok = false;
    const int port = m_remotePort.toInt(&ok);
    if (!ok || port <= 0 || port > 65535)
        return false;
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    RemoteAddress = address;
    RemoteResolved = true;
    return true;
}

void TPlainUDPSocket::resolveRemote()
{
    SetRemote(m_remoteHost, m_remotePort);
    sockaddr_in address{};
    if (!RemoteResolved && lookUp(m_remoteHost, address))
        takeRemote(address);
}

QCoro::Task<> TPlainUDPSocket::resolveRemoteAsync(std::chrono::milliseconds timeout, QByteArray command)
{
    SetRemote(m_remoteHost, m_remotePort);
    // A name is asked about at every request: the lookups keep its answer
    // for as long as it holds.
    if (RemoteResolved && !m_remoteIsName)
        co_return;
    const QString host = m_remoteHost;
    const kv::rHostAnswer answer = co_await kv::lookUpHost(host, timeout);
    // The settings may have named another server meanwhile.
    if (host != m_remoteHost)
        throw ENoResponse(QStringLiteral("No Response from Server\r\nOn:") + QString::fromLatin1(command));
    if (answer.Kind == kv::rHostAnswer::TimedOut)
        throw ENoResponse(QStringLiteral("No Response from Server\r\nOn:") + QString::fromLatin1(command));
    sockaddr_in address{};
    address.sin_addr = answer.Address;
    if (answer.Kind != kv::rHostAnswer::Found || !takeRemote(address))
        throw kv::Exception(QStringLiteral("Host not found: %1").arg(m_remoteHost));
}

bool TPlainUDPSocket::Open()
{
    if (!LocalResolved) {
        LocalAddress.sin_family = AF_INET;
        LocalAddress.sin_addr.s_addr = htonl(INADDR_ANY);
        LocalAddress.sin_port = htons(quint16(m_localPortNumber));
        LocalResolved = true;
    }
    SetRemote(m_remoteHost, m_remotePort);
    Close();
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return false;
    const bool bound = bind(m_fd, reinterpret_cast<const sockaddr *>(&LocalAddress), sizeof LocalAddress) == 0;
    // Tied to the server, the socket takes datagrams from its address and
    // port only, and learns of a port that refuses them.
    if (RemoteResolved && connect(m_fd, reinterpret_cast<const sockaddr *>(&RemoteAddress), sizeof RemoteAddress) == 0)
        m_connectedTo = RemoteAddress;
    return bound;
}

void TPlainUDPSocket::Close()
{
    if (m_fd < 0)
        return;
    // A request waiting for its reply ends now, with an error.
    if (m_readable)
        m_readable->set();
    m_notifier.reset();
    shutdown(m_fd, SHUT_RDWR);
    ::close(m_fd);
    m_fd = -1;
    m_connectedTo = {};
}

int TPlainUDPSocket::localPort() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

QByteArray TPlainUDPSocket::NextSequence()
{
    const QByteArray text = QByteArray::number(Sequence);
    Sequence = Sequence == INT_MAX ? 0 : Sequence + 1;
    return text;
}

QString TPlainUDPSocket::LookupHostAddress(const QString &host)
{
    sockaddr_in address{};
    if (!lookUp(host, address))
        return {};
    char text[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &address.sin_addr, text, sizeof text))
        return {};
    return QString::fromLatin1(text);
}

QByteArray TPlainUDPSocket::Query(const QByteArray &command, int timeout)
{
    resolveRemote();
    const QByteArray seq = NextSequence();
    SendDatagram(seq + ' ' + command);
    const QByteArray reply = ReceiveReply(timeout, seq);
    if (reply.isEmpty())
        throw ENoResponse(QStringLiteral("No Response from Server\r\nOn:") + QString::fromLatin1(command));
    return reply;
}

QCoro::Task<QByteArray> TPlainUDPSocket::QueryAsync(QByteArray command, int timeout)
{
    // The name's lookup counts within the request's time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeout, 0));
    const QByteArray seq = NextSequence();
    co_await resolveRemoteAsync(std::chrono::milliseconds(std::max(timeout, 0)), command);
    SendDatagram(seq + ' ' + command);
    watchReadable();
    kv::AsyncEvent readable;
    m_readable = &readable;
    auto forget = qScopeGuard([this] { m_readable = nullptr; });
    // The notifier reports what is there already, late replies included, so
    // the first look is after the first wake.
    for (bool woken = false;; woken = true) {
        if (woken) {
            if (m_fd < 0)
                throw kv::Exception(QStringLiteral("Error: the request socket was closed"));
            // Late replies and datagrams from elsewhere are passed over as
            // Query does.
            int error = 0;
            const QByteArray reply = takeReply(seq, false, error);
            if (!reply.isEmpty())
                co_return reply;
            if (error == ECONNREFUSED)
                throw ENoServer(QStringLiteral("Server Unavailable"));
            if (error != 0)
                throw kv::Exception(QStringLiteral("Error: %1").arg(error));
        }
        const int left = msUntil(deadline);
        if (left <= 0)
            break;
        readable.reset();
        co_await readable.wait(std::chrono::milliseconds(left));
    }
    throw ENoResponse(QStringLiteral("No Response from Server\r\nOn:") + QString::fromLatin1(command));
}

void TPlainUDPSocket::watchReadable()
{
    if (m_notifier)
        return;
    // One notifier for the open socket's life: switching one on and off for
    // every request costs the event loop a wake-up each time.
    m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_fd), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] {
        if (m_readable) {
            m_readable->set();
            return;
        }
        // Nobody waits: whatever came is a late reply, which no later
        // request takes.
        int error = 0;
        takeReply(QByteArray(" "), false, error);
    });
}

void TPlainUDPSocket::SendDatagram(const QByteArray &text)
{
    if (text.size() > MaxDatagram)
        throw ERequestTooLong(QStringLiteral("Request too long for the server: %1 bytes, at most %2")
                                  .arg(text.size())
                                  .arg(MaxDatagram));
    if (m_fd < 0)
        throw kv::Exception(QStringLiteral("Error: the request socket is not open"));
    SetRemote(m_remoteHost, m_remotePort);
    if (!RemoteResolved)
        throw kv::Exception(QStringLiteral("Host not found: %1").arg(m_remoteHost));
    if (!sameEndpoint(m_connectedTo, RemoteAddress)) {
        if (connect(m_fd, reinterpret_cast<const sockaddr *>(&RemoteAddress), sizeof RemoteAddress) != 0)
            throw kv::Exception(QStringLiteral("Write Failed: Error- %1").arg(errno));
        m_connectedTo = RemoteAddress;
    }
    const auto sendOnce = [&] { return send(m_fd, text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT); };
    ssize_t sent = sendOnce();
    // A refusal of an earlier datagram is reported by the next call; it says
    // nothing about this one.
    if (sent < 0 && errno == ECONNREFUSED)
        sent = sendOnce();
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(m_fd, POLLOUT, WriteWaitMs))
            throw kv::Exception(QStringLiteral("write timed out"));
        sent = sendOnce();
    }
    if (sent == text.size())
        return;
    const int error = sent < 0 ? errno : 0;
    if (error == EINTR)
        throw kv::EAbort(QString());
    throw kv::Exception(QStringLiteral("Write Failed: Error- %1").arg(error));
}

QByteArray TPlainUDPSocket::ReceiveReply(int timeout, const QByteArray &expectedSeq)
{
    if (m_fd < 0)
        throw kv::Exception(QStringLiteral("Error: the request socket is not open"));
    const bool unlimited = timeout < 0;
    // Dropped datagrams restart the wait, but one request never waits more
    // than twice its time-out, however many of them come.
    const auto hardDeadline = Clock::now() + 2 * std::chrono::milliseconds(unlimited ? 0 : timeout);
    if (!waitFor(m_fd, POLLIN, timeout))
        return {};
    int lastError = 0;
    for (;;) {
        const QByteArray reply = takeReply(expectedSeq, unlimited, lastError);
        if (!reply.isEmpty())
            return reply;
        int wait = timeout;
        if (!unlimited) {
            wait = std::min(timeout, msUntil(hardDeadline));
            if (wait <= 0)
                break;
        }
        if (!waitFor(m_fd, POLLIN, wait))
            break;
    }
    if (lastError == ECONNREFUSED)
        throw ENoServer(QStringLiteral("Server Unavailable"));
    if (lastError != 0)
        throw kv::Exception(QStringLiteral("Error: %1").arg(lastError));
    return {};
}

QByteArray TPlainUDPSocket::takeReply(const QByteArray &expectedSeq, bool any, int &lastError)
{
    char buffer[MaxDatagram];
    for (;;) {
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        const ssize_t received = recvfrom(m_fd, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                          reinterpret_cast<sockaddr *>(&sender), &senderLength);
        if (received < 0) {
            if (errno == EINTR)
                continue;
            lastError = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
            return {};
        }
        lastError = 0;
        // A datagram over 512 bytes or from anywhere but the server is no
        // reply.
        if (received > MaxDatagram || !sameEndpoint(sender, RemoteAddress))
            continue;
        QByteArray reply(buffer, int(received));
        if (expectedSeq.isEmpty() || any)
            return reply;
        QByteArray seq;
        CutToken(reply, ' ', seq);
        if (seq == expectedSeq)
            return reply;
        // A reply to an earlier request that timed out.
    }
}
