#include "BBSocket.h"

#include "Await.h"
#include "Exceptions.h"
#include "JXUtil.h"
#include "LocalPeer.h"
#include "LogRedact.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QSslCipher>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Above this many unsent bytes to the mail program, the server's text is
// left unread until the mail program catches up.
constexpr qint64 ClientHighWater = 1024 * 1024;
constexpr qint64 ServerChunk = 256 * 1024;
// Time a closing server link gets to deliver the mail program's last lines.
constexpr int SlaveLingerMs = 5000;

relay::ExceptionHandlerFn &exceptionHandler()
{
    static relay::ExceptionHandlerFn handler;
    return handler;
}

void report(const QString &senderClass, std::exception_ptr error)
{
    if (exceptionHandler())
        exceptionHandler()(senderClass, error);
    else
        kv::reportUnhandled(error);
}

// The data object's client filter, as a coroutine that holds no pointer that
// could dangle: the object may be freed while it waits.
QCoro::Task<> dataClientData(QPointer<TPairData> data, QByteArray &text, bool &forward)
{
    if (data)
        co_await data->ClientData(text, forward);
}

} // namespace

namespace relay {
void setExceptionHandler(ExceptionHandlerFn handler)
{
    exceptionHandler() = std::move(handler);
}

TServerSecurity securityFromText(const QString &text, int serverPort, bool *known)
{
    const QString value = text.trimmed();
    if (known)
        *known = true;
    if (value.compare(QLatin1String("TLS"), Qt::CaseInsensitive) == 0)
        return TServerSecurity::Tls;
    if (value.compare(QLatin1String("STARTTLS"), Qt::CaseInsensitive) == 0)
        return TServerSecurity::StartTls;
    if (value.compare(QLatin1String("None"), Qt::CaseInsensitive) == 0)
        return TServerSecurity::None;
    if (known)
        *known = value.isEmpty();
    // The ports on which the server speaks TLS from the first byte.
    return serverPort == 995 || serverPort == 465 ? TServerSecurity::Tls : TServerSecurity::None;
}
} // namespace relay

namespace {

// Sends what the kernel takes at once of a plain socket with nothing queued;
// returns how much. Qt's buffered write switches the socket's write notifier
// on and off around every write, and each switch wakes the event loop: a
// line that goes out whole skips that. Whatever is left, or any error, goes
// the usual way, so that Qt keeps the order and sees the error.
qsizetype sendDirect(QTcpSocket *socket, const QByteArray &text)
{
    const auto *secure = qobject_cast<const QSslSocket *>(socket);
    if (socket->bytesToWrite() > 0 || (secure && secure->mode() != QSslSocket::UnencryptedMode))
        return 0;
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return 0;
    for (;;) {
        const ssize_t sent = ::send(int(fd), text.constData(), size_t(text.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
            return qsizetype(sent);
        if (errno != EINTR)
            return 0;
    }
}

} // namespace

void SendAllText(QTcpSocket *socket, const QByteArray &text)
{
    if (socket && socket->state() == QAbstractSocket::ConnectedState && !text.isEmpty()) {
        const qsizetype sent = sendDirect(socket, text);
        if (sent == text.size())
            return;
        socket->write(sent == 0 ? text : text.sliced(sent));
        // Out now rather than at the next turn of the event loop: a command
        // that waits for its answer costs one round trip and no more.
        socket->flush();
    }
}

// ---------------------------------------------------------------- TPairData

TPairData::TPairData(QObject *) {}

TPairData::~TPairData() = default;

void TPairData::EndConnect()
{
    if (Pair)
        Pair->Log(QStringLiteral("EndConnect exit flag:") + (ExitFlag ? QStringLiteral("-1") : QStringLiteral("0")));
}

QCoro::Task<> TPairData::ClientData(QByteArray &, bool &forward)
{
    forward = true;
    co_return;
}

void TPairData::ServerData(QByteArray &, bool &forward)
{
    forward = true;
}

void TPairData::SendToServer(const QByteArray &text)
{
    if (!ExitFlag && Pair)
        Pair->SendToSlave(text);
}

void TPairData::SendToClient(const QByteArray &text)
{
    if (!ExitFlag && Pair)
        Pair->SendToClient(text);
}

bool TPairData::ClientConnected() const
{
    return !ExitFlag && Pair && Pair->Connected();
}

// ------------------------------------------------------------- TSlaveSocket

TSlaveSocket::TSlaveSocket(TPairSocket *pair) : QSslSocket(pair), Pair(pair) {}

// -------------------------------------------------------------- TPairSocket

TPairSocket::TPairSocket(QTcpSocket *accepted, const rSetup &setup, TBBSocket *listener)
    : QObject(listener), Setup(setup), m_socket(accepted)
{
    m_socket->setParent(this);
    // Answers go out as soon as they are written: a small write held back
    // until the mail program's delayed ACK costs tens of milliseconds.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Bounds what an unterminated line can take: a full buffer is handed on
    // in pieces (TakeClientLine).
    m_socket->setReadBufferSize(std::max<qint64>(4 * Setup.MaxLineLength, ServerChunk));
    ServerFilter = Setup.OnServerData;
    ClientFilter = Setup.OnClientData;
    LogHandler = Setup.OnLog;
    OnServerConnected = Setup.OnServerConnected;
    OnPairCreated = Setup.OnPairCreated;
    OnSocketError = Setup.OnSocketError;

    connect(m_socket, &QTcpSocket::readyRead, this, &TPairSocket::ClientReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TPairSocket::ClientDisconnected);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &TPairSocket::ClientError);
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_slave && m_slave->bytesAvailable() > 0)
            SlaveRead();
    });

    m_connectTimer = new QTimer(this);
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        if (m_securing != TSecuring::No) {
            FailSecurity(QStringLiteral("the TLS handshake did not finish within %1 s").arg(Setup.ConnectTimeoutMs / 1000));
            return;
        }
        FailServer(QStringLiteral("Mail server %1:%2 did not connect within %3 s")
                       .arg(Setup.MailServerHost.isEmpty() ? Setup.MailServerAddress : Setup.MailServerHost)
                       .arg(Setup.MailServerPort)
                       .arg(Setup.ConnectTimeoutMs / 1000),
                   Setup.ServerUnreachableReply);
    });
    m_replyTimer = new QTimer(this);
    m_replyTimer->setSingleShot(true);
    connect(m_replyTimer, &QTimer::timeout, this, [this] {
        if (m_securing != TSecuring::No) {
            FailSecurity(QStringLiteral("the server did not answer within %1 s").arg(Setup.ReplyTimeoutMs / 1000));
            return;
        }
        FailServer(QStringLiteral("Mail server did not answer within %1 s").arg(Setup.ReplyTimeoutMs / 1000),
                   Setup.ServerLostReply);
    });

    if (Setup.UseDataObject && Setup.DataClass) {
        m_data = Setup.DataClass(Setup.DataParam);
        if (m_data) {
            m_data->Pair = this;
            QPointer<TPairData> data = m_data;
            ServerFilter = [data](QByteArray &text, bool &forward) {
                if (data)
                    data->ServerData(text, forward);
            };
            ClientFilter = [data](QByteArray &text, bool &forward) { return dataClientData(data, text, forward); };
        }
    }
    if (OnPairCreated)
        OnPairCreated(this);
    Log(QStringLiteral("Pair socket create"));
}

TPairSocket::~TPairSocket()
{
    EnterLife(TLife::Finished);
    if (m_data) {
        m_data->ExitFlag = true;
        m_data->PairGone();
    }
    if (m_slave) {
        m_slave->disconnect(this);
        m_slave->abort();
    }
    ForgetLogSecrets(this);
}

QCoro::Task<> TPairSocket::Start(ConnectHandlerFn connectHandler)
{
    QPointer<TPairSocket> self(this);
    if (connectHandler) {
        std::exception_ptr error;
        bool refused = false;
        try {
            co_await connectHandler(this);
        } catch (const kv::EAbort &) {
            refused = true;
        } catch (...) {
            error = std::current_exception();
        }
        if (!self)
            co_return;
        if (refused || error) {
            ClosePair();
            if (error)
                report(QStringLiteral("TBBSocket"), error);
            co_return;
        }
    }
    EnterLife(TLife::Relaying);
    if (!Connected() || Ending()) {
        Finish();
        co_return;
    }
    CreateSlave();
}

void TPairSocket::CreateSlave()
{
    m_slave = new TSlaveSocket(this);
    m_slave->setReadBufferSize(ServerChunk);
    connect(m_slave, &QTcpSocket::connected, this, &TPairSocket::SlaveTcpConnected);
    connect(m_slave, &QSslSocket::encrypted, this, &TPairSocket::SlaveEncrypted);
    connect(m_slave, &QSslSocket::sslErrors, this, &TPairSocket::SlaveSslErrors);
    connect(m_slave, &QTcpSocket::readyRead, this, &TPairSocket::SlaveRead);
    connect(m_slave, &QTcpSocket::disconnected, this, &TPairSocket::SlaveDisconnect);
    connect(m_slave, &QTcpSocket::errorOccurred, this, &TPairSocket::SlaveError);
    SetSlaveActive(false);
    SetSlaveActive(Setup.ConnectAtOnce);
    Log(SlaveConnected() ? QStringLiteral("Slave Socket Created: Open") : QStringLiteral("Slave Socket Created: Closed"));
}

void TPairSocket::SendToSlave(const QByteArray &text)
{
    if (!m_slave) {
        Log(QStringLiteral("Slave not created: Can't send to slave"));
        return;
    }
    if (m_slave->state() != QAbstractSocket::ConnectedState) {
        Log(QStringLiteral("Slave not active: Can't send to Slave"));
        return;
    }
    if (!SlaveReady()) {
        Log(QStringLiteral("Slave not secured: Can't send to Slave"));
        return;
    }
    // After the mail program's lines already let through.
    FlushToSlave();
    SendAllText(m_slave, text);
}

void TPairSocket::OpenSlave()
{
    if (!m_slave) {
        Log(QStringLiteral("NO SLAVE TO START"));
        return;
    }
    if (m_slave->state() != QAbstractSocket::UnconnectedState)
        return;
    const QString host = Setup.MailServerHost.isEmpty() ? Setup.MailServerAddress.trimmed() : Setup.MailServerHost;
    if (Setup.ConnectTimeoutMs > 0)
        m_connectTimer->start(Setup.ConnectTimeoutMs);
    if (Setup.Security == TServerSecurity::Tls)
        m_slave->connectToHostEncrypted(host, quint16(Setup.MailServerPort));
    else
        m_slave->connectToHost(host, quint16(Setup.MailServerPort));
}

bool TPairSocket::SlaveReady() const
{
    return m_slave && m_slave->state() == QAbstractSocket::ConnectedState && m_securing == TSecuring::No
           && (Setup.Security == TServerSecurity::None || m_slave->isEncrypted());
}

void TPairSocket::CloseSlave()
{
    if (m_slave && m_slave->state() != QAbstractSocket::UnconnectedState)
        m_slave->disconnectFromHost();
}

bool TPairSocket::SlaveConnected()
{
    if (!m_slave) {
        Log(QStringLiteral("NO SLAVE TO CHECK"));
        return false;
    }
    return m_slave->state() == QAbstractSocket::ConnectedState;
}

void TPairSocket::SetSlaveActive(bool active)
{
    if (active)
        OpenSlave();
    else
        CloseSlave();
    Log(SlaveConnected() ? QStringLiteral("SLAVE PORT ACTIVATED") : QStringLiteral("SLAVE PORT DEACTIVATED"));
}

void TPairSocket::ClosePair(const QByteArray &finalText)
{
    const bool first = !Ending();
    EnterLife(TLife::Ending);
    m_connectTimer->stop();
    m_replyTimer->stop();
    QPointer<TPairSocket> self(this);
    if (Connected()) {
        if (!finalText.isEmpty())
            m_socket->write(finalText);
        if (m_slave)
            m_slave->abort();
        // Qt sends what is buffered, the final text included, before it closes.
        m_socket->disconnectFromHost();
    }
    if (self && first && m_data)
        m_data->EndConnect();
    if (self && !Connected() && !m_pumping)
        Finish();
}

void TPairSocket::Log(const QString &msg)
{
    if (LogHandler)
        LogHandler(msg);
}

void TPairSocket::SendToClient(const QByteArray &text)
{
    if (!text.isEmpty())
        m_clientAtLineStart = text.endsWith('\n');
    SendAllText(m_socket, text);
}

bool TPairSocket::Connected() const
{
    return m_socket->state() == QAbstractSocket::ConnectedState;
}

QString TPairSocket::PeerHost() const
{
    return m_socket->peerAddress().toString();
}

quint16 TPairSocket::PeerPort() const
{
    return m_socket->peerPort();
}

// Mail program side.

void TPairSocket::ClientReadyRead()
{
    if (!m_pumping)
        kv::spawn(PumpClientLines());
}

bool TPairSocket::TakeClientText(QByteArray &text, bool &block)
{
    const qsizetype max = std::max(1, Setup.MaxLineLength);
    for (;;) {
        const QByteArrayView rest = QByteArrayView(m_clientText).sliced(m_clientTextAt);
        if (!rest.isEmpty()) {
            const qsizetype size = ClientBlockSize ? std::min(ClientBlockSize(rest), rest.size()) : 0;
            block = size > 0;
            qsizetype take = size;
            if (!block) {
                const qsizetype lf = rest.first(std::min(rest.size(), max)).indexOf('\n');
                take = lf >= 0 ? lf + 1 : rest.size() >= max ? max : 0;
                if (lf < 0 && take > 0)
                    Log(QStringLiteral("Line longer than %1 bytes: passed on in pieces").arg(max));
            }
            if (take > 0) {
                // Only the bytes go on: the buffer stays here, to be read
                // into again.
                text = rest.first(take).toByteArray();
                m_clientTextAt += take;
                if (m_clientTextAt == m_clientText.size()) {
                    m_clientText.truncate(0);
                    m_clientTextAt = 0;
                }
                return true;
            }
        }
        // Reading until the socket has nothing more also lets Qt take in
        // more once its buffer had filled up.
        m_clientText.remove(0, m_clientTextAt);
        m_clientTextAt = 0;
        // Only what is there.
        const qint64 available = std::min<qint64>(m_socket->bytesAvailable(), ServerChunk);
        if (available <= 0)
            return false;
        const QByteArray more = m_socket->read(available);
        if (more.isEmpty())
            return false;
        m_clientText += more;
    }
}

void TPairSocket::NoteClientLine(const QByteArray &line)
{
    if (m_messageData) {
        // The text of a message being sent: no commands in it.
        if (m_dataEnd.Find(line) >= 0)
            m_messageData = false;
        return;
    }
    const QByteArray text = WithoutLineEnd(line);
    const QByteArray upper = text.toUpper();
    m_clientQuit = upper == "QUIT" || upper.startsWith("QUIT ");
    // Only after the greeting, so that it is not taken for the answer. (A
    // mail program pipelines only once CAPA has offered it.)
    if (upper.trimmed() == "CAPA" && Setup.Protocol == TMailProtocol::Pop3 && m_serverSpoke
        && !(m_data && m_data->HidesStls())) {
        m_capaPending = true;
        m_capaFirstLine = true;
    }
    m_dataPending = upper == "DATA";
    if (upper.startsWith("PASS ")) {
        RegisterLogSecret(this, text.mid(5));
    } else if (upper.startsWith("APOP ")) {
        const QList<QByteArray> words = text.simplified().split(' ');
        if (words.size() >= 3)
            RegisterLogSecret(this, words.last());
    } else if (upper.startsWith("AUTH ")) {
        const QList<QByteArray> words = text.simplified().split(' ');
        if (words.size() >= 3 && words.at(2) != "=")
            RegisterLogSecret(this, words.at(2));
        // The lines that answer the server's challenges are secret too.
        m_authExchange = words.size() >= 2;
    } else if (m_authExchange) {
        RegisterLogSecret(this, text);
    }
}

void TPairSocket::NoteServerText(const QByteArray &text)
{
    if (m_dataPending) {
        // SMTP: the message text follows only a "354" to DATA. With
        // pipelining the answers to the commands before DATA come first.
        for (const QByteArray &line : text.split('\n')) {
            if (line.startsWith("354")) {
                m_messageData = true;
                m_dataEnd.Reset();
                m_dataPending = false;
                break;
            }
        }
    }
    if (m_authExchange) {
        for (const QByteArray &raw : text.split('\n')) {
            const QByteArray line = WithoutLineEnd(raw);
            if (line.isEmpty())
                continue;
            // "334" (SMTP) and "+ " (POP) ask for the next AUTH line; any other
            // reply ends the exchange.
            if (!line.startsWith("334") && line != "+" && !line.startsWith("+ ")) {
                m_authExchange = false;
                break;
            }
        }
    }
    if (!text.isEmpty())
        m_serverAtLineStart = text.endsWith('\n');
}

QCoro::Task<> TPairSocket::PumpClientLines()
{
    if (m_pumping)
        co_return;
    QPointer<TPairSocket> self(this);
    m_pumping = true;
    QByteArray line;
    bool block = false;
    // Nothing of the mail program goes to the server before the link is
    // secure: its login would travel in clear.
    while (Relaying() && SlaveReady() && TakeClientText(line, block)) {
        if (block)
            m_messageData = false; // the filter follows the message data itself
        else
            NoteClientLine(line);
        if (!block && Setup.Protocol == TMailProtocol::Pop3 && WithoutLineEnd(line).trimmed().toUpper() == "STLS") {
            // The local port is plain text; TLS is the client's business
            // with the server, never the mail program's through the relay.
            Log(QStringLiteral("STLS refused on the local port"));
            const QByteArray refusal = "-ERR STLS is not offered on this local port\r\n";
            if (m_data)
                m_data->AnswerInTurn(refusal);
            else
                SendToClient(refusal);
            continue;
        }
        QByteArray text = std::move(line);
        bool forward = true;
        if (ClientFilter) {
            QString failure;
            try {
                QCoro::Task<> filtered = ClientFilter(text, forward);
                // The filter waits (for a reply, a stamp, a question): what
                // went before it is sent first.
                if (!filtered.isReady())
                    FlushToSlave();
                co_await std::move(filtered);
            } catch (const kv::EAbort &) {
                forward = false;
            } catch (const std::exception &e) {
                failure = QString::fromUtf8(e.what());
                forward = false;
            } catch (...) {
                failure = QStringLiteral("unknown exception");
                forward = false;
            }
            if (!self)
                co_return;
            // The filter failed: this line is lost, the connection goes on.
            if (!failure.isEmpty())
                Log(QStringLiteral("Client filter failed: ") + failure);
        }
        if (forward && !Ending() && SlaveReady()) {
            m_toSlave += text;
            if (m_toSlave.size() >= ServerChunk)
                FlushToSlave();
        }
    }
    // Whatever the mail program sent at once goes on in one write: a
    // pipelined group cut into small writes waits on delayed ACKs.
    FlushToSlave();
    m_pumping = false;
    if (m_clientGone || (Ending() && !Connected()))
        Finish();
}

void TPairSocket::FlushToSlave()
{
    if (m_toSlave.isEmpty() || !SlaveReady())
        return;
    SendAllText(m_slave, std::exchange(m_toSlave, QByteArray()));
    ArmReplyTimer(true);
}

void TPairSocket::ClientDisconnected()
{
    m_clientGone = true;
    if (auto *listener = qobject_cast<TBBSocket *>(parent()); listener && listener->OnDisconnectHook)
        listener->OnDisconnectHook(this);
    // Lines the mail program sent before it closed (a last QUIT) still go on.
    kv::spawn(PumpClientLines());
}

void TPairSocket::ClientError(QAbstractSocket::SocketError error)
{
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // a normal close: ClientDisconnected
    Log(QStringLiteral("Disconnect at PairSocket: ") + m_socket->errorString());
    if (OnSocketError)
        OnSocketError(this, error);
}

// Server side.

void TPairSocket::SlaveTcpConnected()
{
    m_slave->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    switch (Setup.Security) {
    case TServerSecurity::None:
        SlaveConnect();
        break;
    case TServerSecurity::Tls:
        // The connect time-out runs on until the handshake is done.
        m_securing = TSecuring::Handshake;
        Log(QStringLiteral("TLS handshake with the mail server"));
        break;
    case TServerSecurity::StartTls:
        m_connectTimer->stop();
        m_securing = TSecuring::Greeting;
        ArmReplyTimer(true);
        break;
    }
}

void TPairSocket::SlaveSslErrors(const QList<QSslError> &errors)
{
    // Not ignored: the handshake fails and SlaveError follows.
    QStringList texts;
    for (const QSslError &error : errors)
        texts.append(error.errorString());
    m_certificateProblem = texts.join(QStringLiteral("; "));
    Log(QStringLiteral("Certificate of the mail server refused: ") + m_certificateProblem);
}

void TPairSocket::SlaveEncrypted()
{
    if (Ending() || !m_slave)
        return;
    m_securing = TSecuring::No;
    const QSslCipher cipher = m_slave->sessionCipher();
    Log(QStringLiteral("TLS with the mail server: %1, %2").arg(cipher.protocolString(), cipher.name()));
    SlaveConnect();
}

void TPairSocket::SendSecureCommand(const QByteArray &command)
{
    Log(QStringLiteral("Securing: ") + QString::fromLatin1(WithoutLineEnd(command)));
    SendAllText(m_slave, command);
    ArmReplyTimer(true);
}

void TPairSocket::SecureLines(const QByteArray &text)
{
    m_secureBuffer += text;
    qsizetype lf;
    while (m_securing != TSecuring::No && m_securing != TSecuring::Handshake && !Ending()
           && (lf = m_secureBuffer.indexOf('\n')) >= 0) {
        const QByteArray line = m_secureBuffer.left(lf + 1);
        m_secureBuffer.remove(0, lf + 1);
        SecureLine(line);
    }
    if (m_securing == TSecuring::Handshake)
        // Plain text after the server's go-ahead could only be injected:
        // it is never taken for the server's.
        m_secureBuffer.clear();
    else if (m_secureBuffer.size() > Setup.MaxLineLength)
        FailSecurity(QStringLiteral("the server sent a line longer than %1 bytes").arg(Setup.MaxLineLength));
}

void TPairSocket::SecureLine(const QByteArray &raw)
{
    const QByteArray line = WithoutLineEnd(raw);
    const QString shown = QString::fromLatin1(line.left(200));
    const bool pop = Setup.Protocol == TMailProtocol::Pop3;
    // An SMTP reply ends with the line whose code is followed by a blank.
    const bool last = pop || line.size() < 4 || line.at(3) != '-';
    const auto startHandshake = [this] {
        m_securing = TSecuring::Handshake;
        m_replyTimer->stop();
        if (Setup.ConnectTimeoutMs > 0)
            m_connectTimer->start(Setup.ConnectTimeoutMs);
        Log(QStringLiteral("TLS handshake with the mail server"));
        m_slave->startClientEncryption();
    };
    switch (m_securing) {
    case TSecuring::Greeting:
        // The mail program gets the greeting once the link is secure.
        m_heldGreeting += raw;
        if (!last)
            return;
        if (pop ? !line.startsWith("+OK") : !line.startsWith("220")) {
            FailSecurity(QStringLiteral("the server's greeting was \"%1\"").arg(shown));
        } else if (pop) {
            m_securing = TSecuring::Upgrade;
            SendSecureCommand("STLS\r\n");
        } else {
            m_securing = TSecuring::Ehlo;
            m_offersStartTls = false;
            QString name = QHostInfo::localHostName();
            if (name.isEmpty())
                name = QStringLiteral("localhost");
            SendSecureCommand("EHLO " + name.toLatin1() + "\r\n");
        }
        return;
    case TSecuring::Ehlo:
        if (line.size() > 4 && line.mid(4).trimmed().split(' ').constFirst().toUpper() == "STARTTLS")
            m_offersStartTls = true;
        if (!last)
            return;
        if (!line.startsWith("250")) {
            FailSecurity(QStringLiteral("the server refused EHLO: \"%1\"").arg(shown));
        } else if (!m_offersStartTls) {
            FailSecurity(QStringLiteral("the server does not offer STARTTLS"));
        } else {
            m_securing = TSecuring::Upgrade;
            SendSecureCommand("STARTTLS\r\n");
        }
        return;
    case TSecuring::Upgrade:
        if (!last)
            return;
        if (pop ? line.startsWith("+OK") : line.startsWith("220"))
            startHandshake();
        else
            FailSecurity(QStringLiteral("the server refused %1: \"%2\"")
                             .arg(pop ? QStringLiteral("STLS") : QStringLiteral("STARTTLS"), shown));
        return;
    case TSecuring::No:
    case TSecuring::Handshake:
        return;
    }
}

void TPairSocket::FailSecurity(const QString &reason)
{
    if (Ending())
        return;
    m_securing = TSecuring::No;
    m_securityFailed = true;
    QString text = QStringLiteral("TLS to the mail server failed: ") + reason;
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QByteArray reply = (Setup.Protocol == TMailProtocol::Pop3 ? QByteArray("-ERR ") : QByteArray("421 4.7.0 "))
                             + text.toUtf8() + "\r\n";
    FailServer(QStringLiteral("Mail server %1:%2: %3")
                   .arg(Setup.MailServerHost.isEmpty() ? Setup.MailServerAddress : Setup.MailServerHost)
                   .arg(Setup.MailServerPort)
                   .arg(text),
               reply);
}

void TPairSocket::HideStls(QByteArray &text)
{
    m_capaBuffer += text;
    text.clear();
    qsizetype lf;
    while (m_capaPending && (lf = m_capaBuffer.indexOf('\n')) >= 0) {
        const QByteArray raw = m_capaBuffer.left(lf + 1);
        m_capaBuffer.remove(0, lf + 1);
        const QByteArray line = WithoutLineEnd(raw).trimmed();
        if (m_capaFirstLine) {
            m_capaFirstLine = false;
            // An error answer is one line.
            m_capaPending = line.startsWith("+OK");
        } else if (line == ".") {
            m_capaPending = false;
        } else if (line.toUpper() == "STLS") {
            continue;
        }
        text += raw;
    }
    if (!m_capaPending) {
        text += m_capaBuffer;
        m_capaBuffer.clear();
    }
}

void TPairSocket::SlaveConnect()
{
    m_connectTimer->stop();
    m_slaveWasConnected = true;
    Log(QStringLiteral("HostConnect"));
    // Waiting for the greeting.
    ArmReplyTimer(true);
    QPointer<TPairSocket> self(this);
    if (!m_heldGreeting.isEmpty())
        RelayServerText(std::exchange(m_heldGreeting, QByteArray()));
    if (self)
        SlaveRead();
    if (self && OnServerConnected && !Ending())
        OnServerConnected(this);
    if (self)
        kv::spawn(PumpClientLines());
}

void TPairSocket::SlaveRead()
{
    QPointer<TPairSocket> self(this);
    while (self && m_slave && !Ending() && m_slave->bytesAvailable() > 0) {
        // The mail program reads slowly: leave the rest in the socket, so
        // that TCP holds the server back (resumed by bytesWritten).
        if (Connected() && m_socket->bytesToWrite() > ClientHighWater)
            return;
        // Only what is there: a read of a whole chunk allocates it first.
        QByteArray text = m_slave->read(std::min<qint64>(m_slave->bytesAvailable(), ServerChunk));
        if (m_securing != TSecuring::No) {
            SecureLines(text);
            continue;
        }
        RelayServerText(std::move(text));
    }
}

void TPairSocket::RelayServerText(QByteArray text)
{
    QPointer<TPairSocket> self(this);
    m_serverSpoke = true;
    NoteServerText(text);
    // A reply that stops in the middle of a line is still owed.
    ArmReplyTimer(!m_serverAtLineStart);
    if (m_capaPending)
        HideStls(text);
    if (text.isEmpty() || !FilterServerText(text) || !self)
        return;
    SendToClient(text);
}

bool TPairSocket::FilterServerText(QByteArray &text)
{
    bool forward = true;
    if (!ServerFilter)
        return true;
    try {
        ServerFilter(text, forward);
    } catch (...) {
        // The block is lost; the connection goes on.
        report(QStringLiteral("TPairSocket"), std::current_exception());
        return false;
    }
    return forward;
}

void TPairSocket::SlaveDisconnect()
{
    if (Ending() || !m_slave)
        return;
    if (m_securing != TSecuring::No) {
        FailSecurity(m_certificateProblem.isEmpty() ? QStringLiteral("the server closed the connection")
                                                    : m_certificateProblem);
        return;
    }
    // What the server said before it hung up is delivered first.
    {
        QPointer<TPairSocket> self(this);
        while (self && m_slave && !Ending() && m_slave->bytesAvailable() > 0) {
            const qint64 before = m_slave->bytesAvailable();
            SlaveRead();
            if (!self)
                return;
            if (m_slave && m_slave->bytesAvailable() == before)
                break; // held back by a slow mail program: sent below
        }
        if (!self || Ending())
            return;
        if (m_slave && m_slave->bytesAvailable() > 0) {
            RelayServerText(m_slave->readAll());
            if (!self)
                return;
        }
    }
    if (m_clientQuit || m_clientGone) {
        // The answer to QUIT: a normal end.
        EnterLife(TLife::Ending);
        m_replyTimer->stop();
        if (Connected())
            m_socket->disconnectFromHost();
        else if (!m_pumping)
            Finish();
        return;
    }
    FailServer(QStringLiteral("Mail server closed the connection"), Setup.ServerLostReply);
}

void TPairSocket::SlaveError(QAbstractSocket::SocketError error)
{
    if (Ending() || !m_slave)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError)
        return; // SlaveDisconnect
    const QString text = m_slave->errorString();
    Log(QStringLiteral("Slave socket error: ") + text);
    if (m_securing != TSecuring::No || error == QAbstractSocket::SslHandshakeFailedError) {
        FailSecurity(m_certificateProblem.isEmpty() ? text : m_certificateProblem);
        return;
    }
    QPointer<TPairSocket> self(this);
    if (OnSocketError)
        OnSocketError(this, error);
    if (!self || Ending())
        return;
    if (!m_slaveWasConnected) {
        FailServer(QStringLiteral("Mail server %1:%2 not reachable: %3")
                       .arg(Setup.MailServerHost.isEmpty() ? Setup.MailServerAddress : Setup.MailServerHost)
                       .arg(Setup.MailServerPort)
                       .arg(text),
                   Setup.ServerUnreachableReply);
    } else if (m_slave->state() != QAbstractSocket::ConnectedState) {
        SlaveDisconnect();
    }
}

void TPairSocket::FailServer(const QString &reason, const QByteArray &reply)
{
    if (Ending())
        return;
    Log(reason);
    QPointer<TPairSocket> self(this);
    if (Setup.OnServerFailure)
        Setup.OnServerFailure(this, reason);
    if (!self || Ending())
        return;
    // Inside a multi-line answer a reply would be read as a line of it: the
    // close alone tells the mail program that the answer failed.
    if (m_data && m_data->AnswerUnderWay()) {
        ClosePair();
        return;
    }
    // A line the mail program got only in part is ended first; a filter
    // may have held the server's partial line back.
    QByteArray text;
    if (!m_clientAtLineStart)
        text = "\r\n";
    ClosePair(text + reply);
}

void TPairSocket::ArmReplyTimer(bool waiting)
{
    if (waiting && Setup.ReplyTimeoutMs > 0 && !Ending())
        m_replyTimer->start(Setup.ReplyTimeoutMs);
    else
        m_replyTimer->stop();
}

void TPairSocket::Finish()
{
    if (m_life == TLife::Finished || m_pumping)
        return;
    m_connectTimer->stop();
    m_replyTimer->stop();
    if (m_slave) {
        // The link leaves the pair: it gets a moment to deliver the last
        // lines (a QUIT that commits the server's deletions), then goes.
        TSlaveSocket *slave = m_slave;
        m_slave = nullptr;
        slave->disconnect(this);
        slave->Pair = nullptr;
        slave->setParent(nullptr);
        if (slave->state() == QAbstractSocket::ConnectedState && slave->bytesToWrite() > 0) {
            connect(slave, &QTcpSocket::disconnected, slave, &QObject::deleteLater);
            QTimer::singleShot(SlaveLingerMs, slave, [slave] {
                slave->abort();
                slave->deleteLater();
            });
            slave->disconnectFromHost();
        } else {
            slave->abort();
            slave->deleteLater();
        }
    }
    if (m_socket->state() != QAbstractSocket::UnconnectedState) {
        // The mail program gets what is still buffered for it (a final
        // reply) before the pair goes; one that does not read is cut off.
        m_socket->disconnectFromHost();
        if (m_socket->state() != QAbstractSocket::UnconnectedState) {
            QTimer::singleShot(SlaveLingerMs, this, [this] {
                m_socket->abort();
                Finish();
            });
            return;
        }
    }
    EnterLife(TLife::Finished);
    deleteLater();
}

// ---------------------------------------------------------------- TBBSocket

TBBSocket::TBBSocket(const rSetup &setup, QObject *parent) : QObject(parent), Setup(setup)
{
    m_server = new QTcpServer(this);
    QHostAddress address(QHostAddress::LocalHost);
    const QString wanted = Setup.ListenAddress.trimmed();
    if (!wanted.isEmpty()) {
        if (IsNumericAddress(wanted)) {
            address = QHostAddress(wanted);
        } else {
            const QHostInfo info = QHostInfo::fromName(wanted);
            if (info.addresses().isEmpty())
                throw kv::Exception(QStringLiteral("Cannot listen on %1: the name is not known").arg(wanted));
            address = info.addresses().constFirst();
        }
    }
    if (!m_server->listen(address, quint16(Setup.ListenPort)))
        throw kv::Exception(QStringLiteral("Cannot listen on %1:%2: %3")
                                .arg(address.toString())
                                .arg(Setup.ListenPort)
                                .arg(m_server->errorString()));
    connect(m_server, &QTcpServer::newConnection, this, &TBBSocket::Accept);
}

TBBSocket::~TBBSocket()
{
    m_server->close();
    for (TPairSocket *pair : Pairs()) {
        pair->EnterLife(TPairSocket::TLife::Finished);
        pair->m_connectTimer->stop();
        pair->m_replyTimer->stop();
        if (pair->m_slave) {
            pair->m_slave->disconnect(pair);
            pair->m_slave->abort();
        }
        pair->m_socket->disconnect(pair);
        pair->m_socket->abort();
        // Freed from the event loop: its own code may be on the stack.
        pair->setParent(nullptr);
        pair->deleteLater();
    }
}

void TBBSocket::SetOnLog(LogFn handler)
{
    LogHandler = handler;
    Setup.OnLog = std::move(handler);
}

quint16 TBBSocket::Port() const
{
    return m_server->serverPort();
}

QList<TPairSocket *> TBBSocket::Pairs() const
{
    return findChildren<TPairSocket *>(QString(), Qt::FindDirectChildrenOnly);
}

bool TBBSocket::RefuseOtherUser(QTcpSocket *socket)
{
    const std::optional<uid_t> owner
        = LoopbackPeerOwner(socket->peerAddress(), socket->peerPort(), socket->localAddress(), socket->localPort());
    if (owner && *owner == geteuid())
        return false;
    const QString who = owner ? QStringLiteral("user %1").arg(*owner) : QStringLiteral("an unknown user");
    if (LogHandler)
        LogHandler(QStringLiteral("Port %1: connection of %2 refused: only the user who runs the client may use it")
                       .arg(Port())
                       .arg(who));
    // Told why, then cut off: nothing of it reaches the mail server.
    socket->write(Setup.Protocol == TMailProtocol::Smtp ? relay::SmtpOtherUser : relay::PopOtherUser);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    if (socket->state() == QAbstractSocket::UnconnectedState)
        socket->deleteLater();
    return true;
}

void TBBSocket::Accept()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (RefuseOtherUser(socket))
            continue;
        QPointer<TPairSocket> pair;
        try {
            if (Setup.OnNewConnection)
                Setup.OnNewConnection(Setup.DataParam);
            pair = new TPairSocket(socket, Setup, this);
            if (!m_connectHandler && OnConnectHook)
                OnConnectHook(pair);
        } catch (...) {
            if (pair) {
                pair->ClosePair();
            } else {
                socket->abort();
                socket->deleteLater();
            }
            report(QStringLiteral("TBBSocket"), std::current_exception());
            continue;
        }
        if (pair)
            kv::spawn(pair->Start(m_connectHandler));
    }
}
