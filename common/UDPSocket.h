#pragma once
// The request socket for the central server: one datagram out, one back.
//
// A request is the sequence number in decimal, one blank and the request
// text; the reply repeats the number, one blank and the answer. Both are
// plain text without a line end, at most 512 bytes. Numbers count per socket
// from 0 and are never reset, so a late reply to an earlier request can be
// told from the reply to this one.
//
// Query blocks the calling thread for the name's lookup, the send and the
// reply's time-out and runs no event loop meanwhile; QueryAsync awaits the
// lookup and the reply on the event loop instead, so the program goes on
// meanwhile. The socket is used by one thread, and by one request at a time.
//
// Only the server's own address and port are listened to: a datagram from
// anywhere else never counts as a reply.

#include "Exceptions.h"

#include <QByteArray>
#include <QSocketNotifier>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

#include <netinet/in.h>

namespace kv {
class AsyncEvent;
}

// The server's port refused the request.
KV_DECLARE_EXCEPTION(ENoServer, kv::Exception)
// No usable reply within the time-out.
KV_DECLARE_EXCEPTION(ENoResponse, kv::Exception)
// The request does not fit one datagram; nothing was sent.
KV_DECLARE_EXCEPTION(ERequestTooLong, kv::Exception)

class TPlainUDPSocket
{
public:
    // Largest request or reply datagram, in bytes.
    static constexpr int MaxDatagram = 512;

    // Local port 0 lets the system choose one.
    TPlainUDPSocket(int localPort, int remotePort);
    ~TPlainUDPSocket();
    TPlainUDPSocket(const TPlainUDPSocket &) = delete;
    TPlainUDPSocket &operator=(const TPlainUDPSocket &) = delete;

    QString remoteHost() const { return m_remoteHost; }
    QString remotePort() const { return m_remotePort; }
    void setRemoteHost(const QString &host) { m_remoteHost = host; }
    void setRemotePort(const QString &port) { m_remotePort = port; }
    void setRemotePort(int port) { m_remotePort = QString::number(port); }

    // Takes the host (a name or a dotted address) and port as the server.
    // A name is looked up by the next request (QueryAsync without blocking,
    // within the request's time-out); one that cannot be looked up raises
    // there.
    void SetRemote(const QString &host, const QString &port);
    void SetRemote(const QString &host, int port) { SetRemote(host, QString::number(port)); }

    // Creates the socket, bound to the local port and tied to the server.
    // False when the bind failed.
    bool Open();
    // Closes the socket; the sequence number carries on at the next Open.
    void Close();
    bool isOpen() const { return m_fd >= 0; }

    // Sends the command and returns the reply's text. Raises ENoResponse
    // "No Response from Server\r\nOn:" + command when no reply with the
    // request's number and a text comes in time, ENoServer when the server's
    // port refused the request, ERequestTooLong when the request would be
    // over 512 bytes, and kv::Exception for other socket failures. A failed
    // request uses up its number too.
    //
    // Replies with another number (late replies to earlier requests) are
    // dropped; each restarts the wait for the whole time-out, but the wait
    // never exceeds twice the time-out in all.
    QByteArray Query(const QByteArray &command, int timeout);
    // Query with the wait for the reply on the event loop (main thread). The
    // socket must outlive the request; a Close meanwhile ends the request
    // with kv::Exception.
    QCoro::Task<QByteArray> QueryAsync(QByteArray command, int timeout);

    // The next sequence number as text; counts up.
    QByteArray NextSequence();
    int sequence() const { return Sequence; }

    // The local port the socket is bound to (0 when closed).
    int localPort() const;

    // The dotted address of a host name (or of a dotted address), empty when
    // it cannot be looked up. Blocks while the resolver works.
    static QString LookupHostAddress(const QString &host);

    // The two halves of Query. ReceiveReply returns the text after the
    // expected number, or the whole datagram when expectedSeq is empty or
    // the time-out is negative (then it waits without limit); empty when no
    // reply came.
    void SendDatagram(const QByteArray &text);
    QByteArray ReceiveReply(int timeout, const QByteArray &expectedSeq);

private:
    // Takes the looked-up address with the remote port; false when the
    // port is no port number.
    bool takeRemote(sockaddr_in address);
    // Looks a name up for Query, blocking.
    void resolveRemote();
    // Looks a name up for QueryAsync on the event loop. Raises ENoResponse
    // when no answer came within the time-out, kv::Exception "Host not
    // found" when the name is unknown.
    QCoro::Task<> resolveRemoteAsync(std::chrono::milliseconds timeout, QByteArray command);
    // Reads what the socket holds now, without waiting, up to the reply with
    // the number (any datagram from the server when any is set); empty when
    // none came. lastError is the receive's error, 0 when it simply ran dry.
    QByteArray takeReply(const QByteArray &expectedSeq, bool any, int &lastError);
    void watchReadable();

    int m_localPortNumber;
    QString m_remoteHost;
    QString m_remotePort;
    QString LastRemoteHost;
    QString LastRemotePort;
    bool LocalResolved = false;
    bool RemoteResolved = false;
    bool m_remoteIsName = false;
    int Sequence = 0;
    sockaddr_in LocalAddress{};
    sockaddr_in RemoteAddress{};
    // The address the open socket is tied to.
    sockaddr_in m_connectedTo{};
    int m_fd = -1;
    // Watches the open socket for QueryAsync; m_readable is the wait of the
    // request under way, if any.
    std::unique_ptr<QSocketNotifier> m_notifier;
    kv::AsyncEvent *m_readable = nullptr;
};
