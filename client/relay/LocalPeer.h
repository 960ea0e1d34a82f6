#pragma once
// Who is on the other end of a loopback connection: the local ports serve
// only the user who runs the client, so every connection they accept is
// looked up, and the connecting socket's own entry names its owner.
//
// The kernel is asked for that one socket (sock_diag over netlink): a
// single request it answers at once, whatever the number of connections on
// the machine. Only when that query names no owner (no netlink socket, as
// in some sandboxes, a kernel that refuses or cannot serve the request, or
// no such socket) are the system's tables of TCP sockets read instead
// (/proc/net/tcp and tcp6), which costs a pass over every connection of the
// machine.

#include <QHostAddress>
#include <QString>

#include <optional>

#include <sys/types.h>

// The owner of the socket whose own address is peer:peerPort and whose
// other end is local:localPort; none when no such socket exists (the
// connection came from another machine, or it is gone). The tables, where
// they are needed, are read from tableDir.
std::optional<uid_t> LoopbackPeerOwner(const QHostAddress &peer, quint16 peerPort, const QHostAddress &local,
                                       quint16 localPort, const QString &tableDir = QStringLiteral("/proc/net"));
