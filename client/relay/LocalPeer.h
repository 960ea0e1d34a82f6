#pragma once
// Who is on the other end of a loopback connection: the local ports serve
// only the user who runs the client, so every connection they accept is
// looked up in the system's table of TCP sockets (on Linux /proc/net/tcp
// and tcp6), where the connecting socket's own entry names its owner.

#include <QHostAddress>
#include <QString>

#include <optional>

#include <sys/types.h>

// The owner of the socket whose own address is peer:peerPort and whose
// other end is local:localPort; none when no such socket is listed (the
// connection came from another machine, or it is gone). The tables are read
// from tableDir.
std::optional<uid_t> LoopbackPeerOwner(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                                       quint16 localPort, const QString &tableDir = QStringLiteral("/proc/net"));
