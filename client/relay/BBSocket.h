#pragma once
// The relay: a listener (TBBSocket) waits on a local port for the mail
// program; every connection it accepts becomes a pair (TPairSocket): the mail
// program's side plus a link (TSlaveSocket) to the real mail server. Text
// from the mail program is cut into whole lines (or, where the filter asks
// for it, blocks of message data) and each goes through the pair's client
// filter, then on to the server, all that arrived at once in one write; text from the server goes
// through the pair's server filter, then on to the mail program. A filter may
// change the text and may stop it. The filters are either handlers in the
// listener's setup record or the operations of a data object (TPairData)
// made for each pair.
//
// Every pair has its own filters and error handlers: a second connection on
// the same listener never takes over the first one's.

#include "Posted.h"
#include "SmtpDataEnd.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSslError>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>
#include <functional>

class QTcpServer;
class QTimer;
class TBBSocket;
class TPairData;
class TPairSocket;
class TSlaveSocket;

// Server-to-client filter: runs at once for every block the server sends.
using ServerFilterFn = std::function<void(QByteArray &text, bool &forward)>;
// Client-to-server filter: runs for every whole line of the mail program
// (and every block that ClientBlockSize asks for). It
// may wait (a coroutine); the next line waits for it, while the server's text
// keeps flowing through the server filter. Bind a member or free coroutine
// (as the data object's is): a coroutine lambda's captures live in the
// pair's copy of the handler, which may go while the filter waits.
using ClientFilterFn = std::function<QCoro::Task<>(QByteArray &text, bool &forward)>;
using LogFn = std::function<void(const QString &msg)>;
using PairFn = std::function<void(TPairSocket *pair)>;
// A socket error other than a normal close, on either side of a pair.
using SocketErrorFn = std::function<void(TPairSocket *pair, QAbstractSocket::SocketError error)>;
// Runs when the mail program has connected, before the server link exists.
// It may wait; raising kv::EAbort (or any exception) refuses the connection.
using ConnectHandlerFn = std::function<QCoro::Task<>(TPairSocket *pair)>;
using DataClassFn = std::function<TPairData *(QObject *param)>;

// How the link to the real server is secured: plain text, plain text made
// secure by the protocol's own command (STLS in POP3, STARTTLS in SMTP)
// before anything of the mail program passes, or TLS from the first byte.
// The server's certificate is always checked against the system's store.
enum class TServerSecurity : quint8 { None, StartTls, Tls };
// The protocol spoken on a listener's connections, for the relay's own
// STLS or STARTTLS.
enum class TMailProtocol : quint8 { Pop3, Smtp };

// The description of one listener. The listener keeps its own copy and every
// pair copies the listener's copy when it is accepted.
struct rSetup
{
    int ListenPort = 0;
    // Local address or host name to listen on; empty: 127.0.0.1 only.
    QString ListenAddress;
    bool ConnectAtOnce = false;
    QString MailServerHost;
    QString MailServerAddress;
    int MailServerPort = 0;
    TServerSecurity Security = TServerSecurity::None;
    TMailProtocol Protocol = TMailProtocol::Pop3;
    bool UseDataObject = false;
    ServerFilterFn OnServerData;
    ClientFilterFn OnClientData;
    LogFn OnLog;
    PairFn OnServerConnected;
    PairFn OnPairCreated;
    SocketErrorFn OnSocketError;
    QPointer<QObject> DataParam;
    std::function<void(QObject *param)> OnNewConnection;
    DataClassFn DataClass;
    // The real server could not be reached, hung up or stopped answering.
    std::function<void(TPairSocket *pair, const QString &reason)> OnServerFailure;

    // What the mail program is told before its connection is closed when the
    // real server cannot be reached, and when it hangs up or stops answering
    // in the middle of the dialogue. Empty: nothing is sent.
    QByteArray ServerUnreachableReply;
    QByteArray ServerLostReply;
    // Time for the server link to connect, and for the server to answer
    // after the mail program's last line; 0 or less: no limit.
    int ConnectTimeoutMs = 30000;
    int ReplyTimeoutMs = 180000;
    // A line from the mail program longer than this is handed to the client
    // filter in pieces of this size.
    int MaxLineLength = 16384;
};

// The replies of a POP and of an SMTP listener when the real server fails.
namespace relay {
inline constexpr const char *PopUnreachable = "-ERR Mail server not reachable\r\n";
inline constexpr const char *PopLost = "-ERR Mail server connection lost\r\n";
inline constexpr const char *SmtpUnreachable = "421 4.4.1 Mail server not reachable\r\n";
inline constexpr const char *SmtpLost = "421 4.4.2 Mail server connection lost\r\n";
// The answer to a connection of another user of this machine.
inline constexpr const char *PopOtherUser = "-ERR This port serves only the user who runs Kestrelvane\r\n";
inline constexpr const char *SmtpOtherUser = "554 5.7.1 This port serves only the user who runs Kestrelvane\r\n";

// A value of "POP Security" or "SMTP Security": "None", "STARTTLS" or "TLS"
// in any letter case. Missing (or not one of those, *known false): TLS on
// the port that speaks it from the first byte (995, 465), else plain text.
TServerSecurity securityFromText(const QString &text, int serverPort, bool *known = nullptr);

// Exceptions that a server filter or connect handler raises go here (the
// client passes them to its application-wide handler); the sender is the
// class name of the relay object that ran the handler.
using ExceptionHandlerFn = std::function<void(const QString &senderClass, std::exception_ptr error)>;
void setExceptionHandler(ExceptionHandlerFn handler);
} // namespace relay

// Base of the per-pair data object. It is not owned by its pair and outlives
// it: the pair sets ExitFlag when it is destroyed, and the object ends its own
// life by posting itself for freeing (WM_FREEOBJECT).
class TPairData : public QObject, public kv::FreeGuarded
{
    Q_OBJECT
public:
    explicit TPairData(QObject *param = nullptr);
    ~TPairData() override;

    // The relay has closed the connection itself (ClosePair).
    virtual void EndConnect();
    virtual QCoro::Task<> ClientData(QByteArray &text, bool &forward);
    virtual void ServerData(QByteArray &text, bool &forward);
    // The pair is gone (ExitFlag has just been set).
    virtual void PairGone() {}
    // The object takes the server's offer of STLS out of the answers to the
    // mail program's CAPA itself, each answer by its own command, however
    // the commands were pipelined; otherwise the relay does, for a CAPA
    // sent alone.
    virtual bool HidesStls() const { return false; }
    // The relay's own answer to a line of the mail program that went
    // nowhere. The base sends it at once; a data object that follows the
    // server's answers puts it behind those still owed.
    virtual void AnswerInTurn(const QByteArray &answer) { SendToClient(answer); }
    // The mail program has part of a multi-line answer: no status line can
    // follow, only the end of the connection.
    virtual bool AnswerUnderWay() const { return false; }

    void SendToServer(const QByteArray &text);
    void SendToClient(const QByteArray &text);
    bool ClientConnected() const;

    QPointer<TPairSocket> Pair;
    bool ExitFlag = false;
};

// The link from the relay to the real mail server.
class TSlaveSocket : public QSslSocket
{
    Q_OBJECT
public:
    explicit TSlaveSocket(TPairSocket *pair);
    TPairSocket *Pair;
};

// One connection of the mail program and its server link.
class TPairSocket : public QObject
{
    Q_OBJECT
public:
    TPairSocket(QTcpSocket *accepted, const rSetup &setup, TBBSocket *listener);
    ~TPairSocket() override;

    void SendToSlave(const QByteArray &text);
    void OpenSlave();
    void CloseSlave();
    bool SlaveConnected();
    void SetSlaveActive(bool active);
    // Ends the connection from the relay's side: the final text, when given,
    // goes to the mail program first.
    void ClosePair(const QByteArray &finalText = {});
    void Log(const QString &msg);
    // Sends the whole text to the mail program (buffered, never blocking).
    void SendToClient(const QByteArray &text);

    bool Connected() const;
    // The connection ended because the link to the server could not be
    // secured (certificate refused, no STLS or STARTTLS, handshake failed).
    bool SecurityFailed() const { return m_securityFailed; }
    QTcpSocket *Socket() const { return m_socket; }
    TSlaveSocket *Slave() const { return m_slave; }
    TPairData *DataObject() const { return m_data; }
    QString PeerHost() const;
    quint16 PeerPort() const;

    rSetup Setup;
    ServerFilterFn ServerFilter;
    ClientFilterFn ClientFilter;
    // How many bytes of the mail program's text, from its start, the client
    // filter takes in one piece as message data; 0 (or none set): a line.
    std::function<qsizetype(QByteArrayView text)> ClientBlockSize;
    LogFn LogHandler;
    PairFn OnServerConnected;
    PairFn OnPairCreated;
    SocketErrorFn OnSocketError;

private:
    friend class TBBSocket;
    // Accept steps that run after the pair exists: the connect handler, then
    // the server link.
    QCoro::Task<> Start(ConnectHandlerFn connectHandler);
    void CreateSlave();
    // The link is up and secure as the setup asks: the mail program's text
    // may go to the server.
    bool SlaveReady() const;

    void ClientReadyRead();
    void ClientDisconnected();
    void ClientError(QAbstractSocket::SocketError error);
    QCoro::Task<> PumpClientLines();
    // The next line of the mail program, or the block of message data that
    // ClientBlockSize asks for (block set); false when more must arrive.
    bool TakeClientText(QByteArray &text, bool &block);
    void FlushToSlave();
    void NoteClientLine(const QByteArray &line);

    void SlaveTcpConnected();
    void SlaveEncrypted();
    void SlaveSslErrors(const QList<QSslError> &errors);
    // The relay's own STLS or STARTTLS dialogue on the server's lines.
    void SecureLines(const QByteArray &text);
    void SecureLine(const QByteArray &line);
    void SendSecureCommand(const QByteArray &command);
    void FailSecurity(const QString &reason);
    // Drops the server's offer of STLS from the answer to the mail
    // program's CAPA: its side is plain text whatever the link is.
    void HideStls(QByteArray &text);
    void SlaveConnect();
    void SlaveRead();
    void RelayServerText(QByteArray text);
    void SlaveDisconnect();
    void SlaveError(QAbstractSocket::SocketError error);
    void NoteServerText(const QByteArray &text);
    // Runs the server filter; false when the text is not to be forwarded.
    bool FilterServerText(QByteArray &text);
    void FailServer(const QString &reason, const QByteArray &reply);
    void ArmReplyTimer(bool waiting);
    // Ends the pair once nothing of it is running any more.
    void Finish();

    QTcpSocket *m_socket;
    TSlaveSocket *m_slave = nullptr;
    QPointer<TPairData> m_data;
    QTimer *m_connectTimer = nullptr;
    QTimer *m_replyTimer = nullptr;
    // The pair's life, in this order: its connect handler runs (Opening), it
    // relays, it ends (nothing more is relayed; what is buffered still goes
    // out), and it is finished (deleted soon). A pair closed while its
    // connect handler runs goes from Opening to Ending.
    enum class TLife : quint8 { Opening, Relaying, Ending, Finished };
    TLife m_life = TLife::Opening;
    bool Relaying() const { return m_life == TLife::Relaying; }
    bool Ending() const { return m_life >= TLife::Ending; }
    // Moves the life on; it never goes back.
    void EnterLife(TLife life) { m_life = std::max(m_life, life); }
    bool m_pumping = false;
    // The mail program's text read and not yet handed on (from
    // m_clientTextAt), and what is let through and not yet sent.
    QByteArray m_clientText;
    qsizetype m_clientTextAt = 0;
    QByteArray m_toSlave;
    bool m_clientGone = false;
    bool m_slaveWasConnected = false;
    bool m_clientQuit = false;
    bool m_authExchange = false;
    bool m_dataPending = false;
    bool m_messageData = false;
    TSmtpDataEnd m_dataEnd;
    bool m_serverAtLineStart = true;
    // Securing the link: from the connect until TLS is up.
    enum class TSecuring : quint8 { No, Greeting, Ehlo, Upgrade, Handshake };
    TSecuring m_securing = TSecuring::No;
    bool m_securityFailed = false;
    // The server's greeting, kept while the link is secured, then relayed.
    QByteArray m_heldGreeting;
    QByteArray m_secureBuffer;
    QByteArray m_secureReply;
    bool m_offersStartTls = false;
    QString m_certificateProblem;
    // The mail program's CAPA awaits its answer; the answer's partial line.
    bool m_serverSpoke = false;
    bool m_capaPending = false;
    bool m_capaFirstLine = false;
    QByteArray m_capaBuffer;
    // Whether what the mail program got so far ends with a whole line.
    bool m_clientAtLineStart = true;
};

// A local port that relays every connection of the user who runs the client
// to the real server.
class TBBSocket : public QObject
{
    Q_OBJECT
public:
    // Listens at once; raises kv::Exception when the port cannot be used.
    explicit TBBSocket(const rSetup &setup, QObject *parent = nullptr);
    // Closes every pair and the listening socket.
    ~TBBSocket() override;

    void SetOnLog(LogFn handler);
    // Replaces the listener's connect handler (which calls OnConnectHook).
    void SetClientConnectHandler(ConnectHandlerFn handler) { m_connectHandler = std::move(handler); }
    quint16 Port() const;
    QList<TPairSocket *> Pairs() const;

    LogFn LogHandler;
    PairFn OnConnectHook;
    PairFn OnDisconnectHook;
    rSetup Setup;

private:
    void Accept();
    // A connection of another user of this machine (or of nobody known) is
    // told so and closed; true when it was.
    bool RefuseOtherUser(QTcpSocket *socket);
    QCoro::Task<> ClientConnect(TPairSocket *pair);

    QTcpServer *m_server;
    ConnectHandlerFn m_connectHandler;
};

// Sends the whole text on a connected socket; Qt buffers what the socket
// cannot take at once, so this never waits. Nothing on a missing or
// unconnected socket.
void SendAllText(QTcpSocket *socket, const QByteArray &text);
