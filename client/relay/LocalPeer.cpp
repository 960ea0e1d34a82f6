#include "LocalPeer.h"

#include <QFile>
#include <QScopeGuard>

#include <cerrno>
#include <cstring>

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct rEndpoint
{
    Q_IPV6ADDR Address{};
    quint16 Port = 0;
};

// Four words as the kernel keeps an address: the first alone for IPv4,
// given as IPv4 mapped into IPv6, the form QHostAddress gives.
Q_IPV6ADDR asAddress(bool isV4, const quint32 (&words)[4])
{
    Q_IPV6ADDR address{};
    if (isV4) {
        address.c[10] = 0xff;
        address.c[11] = 0xff;
        std::memcpy(address.c + 12, &words[0], 4);
    } else {
        std::memcpy(address.c, words, 16);
    }
    return address;
}

// "0100007F:0CEA" (IPv4) or 32 hex digits and a port (IPv6): the address is
// written as 32-bit words in the machine's own byte order.
bool parseEndpoint(const QByteArray &text, rEndpoint &endpoint)
{
    const qsizetype colon = text.indexOf(':');
    if (colon != 8 && colon != 32)
        return false;
    bool ok = false;
    endpoint.Port = quint16(text.mid(colon + 1).toUInt(&ok, 16));
    if (!ok)
        return false;
    quint32 words[4] = {};
    const int count = int(colon / 8);
    for (int i = 0; i < count; ++i) {
        words[i] = text.mid(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return false;
    }
    endpoint.Address = asAddress(count == 1, words);
    return true;
}

bool sameEndpoint(const rEndpoint &a, const Q_IPV6ADDR &address, quint16 port)
{
    return a.Port == port && std::memcmp(a.Address.c, address.c, 16) == 0;
}

Q_IPV6ADDR mapped(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toIPv6Address() : address.toIPv6Address();
}

std::optional<uid_t> ownerInTables(const Q_IPV6ADDR &peerAddress, quint16 peerPort, const Q_IPV6ADDR &localAddress,
                                   quint16 localPort, const QString &tableDir)
{
    for (const char *table : {"tcp", "tcp6"}) {
        QFile file(tableDir + QLatin1Char('/') + QLatin1String(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // The first line names the columns.
        file.readLine();
        while (!file.atEnd()) {
            // "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ..."
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            if (fields.size() < 8)
                continue;
            rEndpoint own;
            rEndpoint other;
            if (!parseEndpoint(fields.at(1), own) || !parseEndpoint(fields.at(2), other))
                continue;
            if (!sameEndpoint(own, peerAddress, peerPort) || !sameEndpoint(other, localAddress, localPort))
                continue;
            bool ok = false;
            const uint uid = fields.at(7).toUInt(&ok);
            if (ok)
                return uid_t(uid);
        }
    }
    return std::nullopt;
}

bool isMappedV4(const Q_IPV6ADDR &address)
{
    static constexpr quint8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.c, prefix, sizeof prefix) == 0;
}

// The states the connecting socket can be in once its connection has been
// accepted: established, or closing from its own end. A socket in time-wait
// keeps no owner, and a listener the kernel may offer for the same address
// and port is no connection.
constexpr quint32 ConnectedStates = (1u << TCP_ESTABLISHED) | (1u << TCP_FIN_WAIT1) | (1u << TCP_FIN_WAIT2);

// One request to the kernel for the socket peer:peerPort -> local:localPort.
// The kernel answers within the send, so the reply is read without waiting.
// None when there is no netlink socket to ask with, the kernel refuses this
// kind of request, its answer cannot be read, or it knows no such socket.
std::optional<uid_t> askKernel(const Q_IPV6ADDR &peerAddress, quint16 peerPort, const Q_IPV6ADDR &localAddress,
                        quint16 localPort)
{
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return {};
    const auto closeDiag = qScopeGuard([diag] { ::close(diag); });

    struct
    {
        nlmsghdr Header;
        inet_diag_req_v2 Request;
    } message;
    std::memset(&message, 0, sizeof message);
    constexpr __u32 Sequence = 1;
    message.Header.nlmsg_len = sizeof message;
    message.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.Header.nlmsg_flags = NLM_F_REQUEST;
    message.Header.nlmsg_seq = Sequence;
    inet_diag_req_v2 &request = message.Request;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ConnectedStates;
    // Looked up as seen from the connecting socket: it is the source.
    request.id.idiag_sport = htons(peerPort);
    request.id.idiag_dport = htons(localPort);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (isMappedV4(peerAddress) && isMappedV4(localAddress)) {
        request.sdiag_family = AF_INET;
        std::memcpy(&request.id.idiag_src[0], peerAddress.c + 12, 4);
        std::memcpy(&request.id.idiag_dst[0], localAddress.c + 12, 4);
    } else {
        request.sdiag_family = AF_INET6;
        std::memcpy(request.id.idiag_src, peerAddress.c, 16);
        std::memcpy(request.id.idiag_dst, localAddress.c, 16);
    }

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel),
                        sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(sizeof message))
        return {};

    // One socket's entry, with no extensions asked for: a few hundred bytes.
    alignas(nlmsghdr) char reply[8192];
    sockaddr_nl from{};
    iovec part{reply, sizeof reply};
    msghdr received{};
    received.msg_name = &from;
    received.msg_namelen = sizeof from;
    received.msg_iov = &part;
    received.msg_iovlen = 1;
    ssize_t length;
    do {
        length = ::recvmsg(diag, &received, MSG_DONTWAIT);
    } while (length < 0 && errno == EINTR);
    if (length < 0 || (received.msg_flags & MSG_TRUNC) || received.msg_namelen != sizeof from || from.nl_pid != 0)
        return {};

    size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= size_t(length)) {
        nlmsghdr header;
        std::memcpy(&header, reply + offset, sizeof header);
        if (header.nlmsg_len < sizeof header || header.nlmsg_len > size_t(length) - offset)
            return {};
        const char *body = reply + offset + NLMSG_HDRLEN;
        const size_t bodyLength = header.nlmsg_len - NLMSG_HDRLEN;
        offset += NLMSG_ALIGN(header.nlmsg_len);
        if (header.nlmsg_seq != Sequence)
            continue;
        // No such socket, or a request the kernel cannot answer here.
        if (header.nlmsg_type == NLMSG_ERROR)
            return std::nullopt;
        if (header.nlmsg_type == NLMSG_DONE)
            break;
        if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || bodyLength < sizeof(inet_diag_msg))
            continue;
        inet_diag_msg found;
        std::memcpy(&found, body, sizeof found);
        // The kernel may name a listener on the peer's port when no
        // connection matches: only the connection itself counts.
        if (found.idiag_state >= 32 || !(ConnectedStates & (1u << found.idiag_state)))
            continue;
        if (found.id.idiag_sport != request.id.idiag_sport || found.id.idiag_dport != request.id.idiag_dport)
            continue;
        const Q_IPV6ADDR source = asAddress(found.idiag_family == AF_INET, found.id.idiag_src);
        const Q_IPV6ADDR destination = asAddress(found.idiag_family == AF_INET, found.id.idiag_dst);
        if (std::memcmp(source.c, peerAddress.c, 16) != 0 || std::memcmp(destination.c, localAddress.c, 16) != 0)
            continue;
        return uid_t(found.idiag_uid);
    }
    return std::nullopt;
}

} // namespace

std::optional<uid_t> LoopbackPeerOwner(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                                       quint16 localPort, const QString &tableDir)
{
    const Q_IPV6ADDR peerAddress = mapped(peer);
    const Q_IPV6ADDR localAddress = mapped(local);
    if (const std::optional<uid_t> owner = askKernel(peerAddress, peerPort, localAddress, localPort))
        return owner;
    // "No such socket" is also what a kernel without the TCP part of its
    // socket diagnostics says: the tables decide, so that the user's own
    // mail program is never refused for it. Rare: the connecting socket is
    // there for nearly every connection accepted.
    return ownerInTables(peerAddress, peerPort, localAddress, localPort, tableDir);
}
