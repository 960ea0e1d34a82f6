#include "LocalPeer.h"

#include <QFile>

#include <cstring>

namespace {

struct rEndpoint
{
    Q_IPV6ADDR Address{};
    quint16 Port = 0;
};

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
    std::memset(endpoint.Address.c, 0, sizeof endpoint.Address.c);
    if (count == 1) {
        // As IPv4 mapped into IPv6, the form QHostAddress gives.
        endpoint.Address.c[10] = 0xff;
        endpoint.Address.c[11] = 0xff;
        std::memcpy(endpoint.Address.c + 12, &words[0], 4);
    } else {
        std::memcpy(endpoint.Address.c, words, 16);
    }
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

} // namespace

std::optional<uid_t> LoopbackPeerOwner(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                                       quint16 localPort, const QString &tableDir)
{
    const Q_IPV6ADDR peerAddress = mapped(peer);
    const Q_IPV6ADDR localAddress = mapped(local);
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
