#include "SmtpFilter.h"

#include "Exceptions.h"
#include "JXUtil.h"
#include "UDPSocket.h"

#include <QPointer>

#include <chrono>

namespace {

QByteArray firstWord(const QByteArray &line)
{
    const QByteArray text = line.trimmed();
    const qsizetype blank = text.indexOf(' ');
    return (blank < 0 ? text : text.left(blank)).toUpper();
}

// The address of a "RCPT TO:" line: up to the first blank, without its
// angle brackets.
QByteArray recipientAddress(const QByteArray &line)
{
    QByteArray rest = line.mid(line.indexOf(':') + 1).trimmed();
    const qsizetype blank = rest.indexOf(' ');
    if (blank >= 0)
        rest.truncate(blank);
    rest.replace('<', QByteArray()).replace('>', QByteArray());
    return rest.trimmed();
}

// The stamp server's reply is the header line itself: only one line that
// begins with a lower-case "x" and holds no line end or NUL, which could
// put further header lines or SMTP commands into the message.
bool isStampLine(const QByteArray &reply)
{
    return reply.startsWith('x') && !reply.contains('\r') && !reply.contains('\n') && !reply.contains('\0');
}

bool isHiddenExtension(const QByteArray &keyword)
{
    return keyword == "STARTTLS" || keyword == "CHUNKING" || keyword == "BINARYMIME";
}

} // namespace

TSmtpFilter::TSmtpFilter(std::shared_ptr<TSmtpFilterHost> host, rConnection connection, QObject *parent)
    : QObject(parent), m_host(std::move(host)), m_connection(std::move(connection))
{
    m_pending.append(rPending(Reply::Greeting));
}

TSmtpFilter::~TSmtpFilter()
{
    delete m_question.data();
}

void TSmtpFilter::ConnectionEnded()
{
    delete m_question.data();
}

void TSmtpFilter::Refuse(const QByteArray &reply)
{
    m_closed = true;
    m_host->Log(QStringLiteral("SMTP refused: ") + QString::fromLatin1(WithoutLineEnd(reply)));
    m_connection.SendToClient(reply);
    throw kv::EAbort(QString());
}

QCoro::Task<> TSmtpFilter::Connect()
{
    QPointer<TSmtpFilter> self(this);
    if (m_host->BypassAll()) {
        m_passthrough = true;
        m_host->Log(QStringLiteral("SMTP: Bypass, relayed untouched"));
        co_return;
    }
    QCoro::Task<bool> check = m_host->CheckServerReachable();
    const bool reachable = co_await std::move(check);
    if (!self)
        throw kv::EAbort(QString());
    if (!reachable)
        Refuse(Refusal);

    rAuthorization authorization;
    QString failure;
    try {
        QCoro::Task<rAuthorization> request = m_host->Authorize();
        authorization = co_await std::move(request);
    } catch (const kv::EAbort &) {
        throw;
    } catch (const kv::Exception &e) {
        failure = e.message();
    }
    if (!self)
        throw kv::EAbort(QString());
    if (!failure.isNull()) {
        m_host->Log(QStringLiteral("AUTHORIZE failed: ") + OneLine(failure));
        m_question = new QObject(this);
        QCoro::Task<bool> question = m_host->AskBypassStamp(m_question.data());
        const bool bypass = co_await std::move(question);
        if (self)
            delete m_question.data();
        if (!self)
            throw kv::EAbort(QString());
        if (bypass) {
            m_passthrough = true;
            m_host->Log(QStringLiteral("SMTP: DON'T STAMP, relayed untouched"));
            co_return;
        }
        Refuse("421 4.4.0 " + OneLine(failure).toLatin1() + "\r\n");
    }
    if (authorization.Code.isEmpty()) {
        const QString text = QStringLiteral("No Authorization Received");
        m_host->ErrorLog(text);
        m_host->TrayNotice(text);
        Refuse("421 4.7.0 " + text.toLatin1() + "\r\n");
    }
    QByteArray code = authorization.Code;
    const qsizetype comma = code.indexOf(',');
    bool ok = false;
    const int pause = comma < 0 ? 0 : code.mid(comma + 1).trimmed().toInt(&ok);
    if (!ok) {
        const QString text
            = QStringLiteral("Authorization without a valid pause: ") + OneLine(QString::fromLatin1(code));
        m_host->ErrorLog(text);
        Refuse("421 4.7.0 " + text.toLatin1() + "\r\n");
    }
    code.truncate(comma);
    m_host->SetBackoffPause(pause);
    m_code = code;
    m_stampHost = authorization.StampHost;
}

QCoro::Task<bool> TSmtpFilter::AwaitReply(kv::AsyncEvent &event)
{
    QPointer<TSmtpFilter> self(this);
    co_await event.wait(std::chrono::milliseconds(DataReplyWaitMs));
    if (!self)
        throw kv::EAbort(QString());
    co_return !m_closed;
}

QCoro::Task<> TSmtpFilter::ClientLine(QByteArray &text, bool &forward)
{
    forward = !m_closed;
    if (m_closed || m_opaque)
        co_return;
    if (m_phase == Phase::AwaitingData) {
        if (m_dataAnswer == DataAnswer::None && !co_await AwaitReply(m_dataEvent)) {
            forward = false;
            co_return;
        }
        if (m_dataAnswer != DataAnswer::Refused) {
            co_await StartMessage(text, forward);
            co_return;
        }
        m_phase = Phase::Commands;
    }
    if (m_phase == Phase::Message) {
        MessageLine(text);
        co_return;
    }
    const bool lineStart = m_clientAtLineStart;
    m_clientAtLineStart = text.endsWith('\n');
    // The rest of a command line too long for one piece.
    if (!lineStart)
        co_return;
    // Whether the server takes this line for an answer to its challenge or
    // for a command shows only in its reply to the line before.
    if (m_authReplyOwed && !co_await AwaitReply(m_authEvent)) {
        forward = false;
        co_return;
    }
    CommandLine(text, forward);
}

void TSmtpFilter::CommandLine(QByteArray &text, bool &forward)
{
    const QByteArray line = WithoutLineEnd(text);
    // The answers to the server's challenges (and a line whose turn the
    // server never told): never logged.
    const bool authLine = m_authExchange || m_authReplyOwed;
    const QByteArray verb = authLine ? QByteArray() : firstWord(line);
    if (authLine || verb == "AUTH") {
        if (!authLine)
            m_host->Log(QStringLiteral("AUTH (not logged)"));
        m_authExchange = false;
        m_authReplyOwed = true;
        m_authEvent.reset();
        m_pending.append(rPending(Reply::Auth));
        return;
    }
    m_host->Log(QString::fromLatin1(line));
    if (m_passthrough && (verb == "STARTTLS" || verb == "BDAT")) {
        // What follows is no longer lines to read.
        m_opaque = true;
        m_pending.append(rPending(Reply::Other));
        return;
    }
    if (verb == "STARTTLS") {
        forward = false;
        AnswerLocally("502 5.5.1 STARTTLS is not offered on this local port\r\n");
        return;
    }
    if (verb == "BDAT") {
        // The chunk's bytes follow the command and could not be told from
        // commands: the connection ends.
        forward = false;
        m_closed = true;
        m_host->Log(QStringLiteral("SMTP: BDAT refused, connection closed"));
        m_connection.Close("421 4.5.0 BDAT is not offered on this local port, use DATA: closing connection\r\n");
        return;
    }
    if (verb == "EHLO") {
        m_pending.append(rPending(Reply::Ehlo));
    } else if (line.size() >= 8 && line.left(8).toUpper() == "RCPT TO:") {
        m_pending.append(rPending(Reply::Rcpt, recipientAddress(line), m_transaction));
    } else if (line.trimmed().toUpper() == "DATA") {
        m_pending.append(rPending(Reply::Data));
        m_phase = Phase::AwaitingData;
        m_dataAnswer = DataAnswer::None;
        m_dataEvent.reset();
    } else {
        if (verb == "MAIL" || verb == "RSET") {
            ++m_transaction;
            m_accepted.clear();
        }
        m_pending.append(rPending(Reply::Other));
    }
}

void TSmtpFilter::AnswerLocally(const QByteArray &reply)
{
    m_host->Log(QString::fromLatin1(WithoutLineEnd(reply)));
    // In its turn, after the answers the server still owes.
    if (m_pending.isEmpty())
        m_connection.SendToClient(reply);
    else
        m_pending.append(rPending(Reply::Local, {}, 0, reply));
}

QCoro::Task<> TSmtpFilter::StartMessage(QByteArray &text, bool &forward)
{
    QPointer<TSmtpFilter> self(this);
    m_phase = Phase::Message;
    m_dataEnd.Reset();
    m_messageBytes = 0;
    m_scanner.reset();
    QByteArray stamp;
    // Without the server's 354 in time the message goes on unstamped.
    if (!m_passthrough && m_dataAnswer == DataAnswer::Accepted && !m_accepted.isEmpty()) {
        stamp = co_await ObtainStamp();
        if (!self)
            throw kv::EAbort(QString());
        if (m_closed) {
            forward = false;
            co_return;
        }
    }
    if (!m_passthrough && m_host->AppendNotice())
        m_scanner = std::make_unique<TNoticeScanner>();
    MessageLine(text);
    if (!stamp.isEmpty())
        text.prepend(stamp + "\r\n");
}

QCoro::Task<QByteArray> TSmtpFilter::ObtainStamp()
{
    QPointer<TSmtpFilter> self(this);
    const QByteArray recipients = m_accepted.join(',');
    QByteArray reply;
    QString failure;
    bool serverDown = true;
    try {
        // Arguments made before the co_await: temporaries inside one are
        // not safe with every compiler.
        QCoro::Task<QByteArray> request = m_host->Stamp(m_code, recipients, m_stampHost);
        reply = co_await std::move(request);
    } catch (const kv::EAbort &) {
        throw;
    } catch (const ERequestTooLong &e) {
        // No stamp server takes that many recipients in one request.
        failure = e.message();
        serverDown = false;
    } catch (const kv::Exception &e) {
        failure = e.message();
    }
    if (!self)
        throw kv::EAbort(QString());
    if (failure.isNull()) {
        if (isStampLine(reply)) {
            m_host->Log(QStringLiteral("STAMP: ") + QString::fromLatin1(reply));
            co_return reply;
        }
        failure = OneLine(QString::fromLatin1(reply));
        serverDown = !reply.startsWith("550");
    }
    m_host->Log(QStringLiteral("STAMP failed: ") + OneLine(failure));
    m_question = new QObject(this);
    QCoro::Task<bool> question = m_host->AskSendWithoutStamp(failure, serverDown, m_question.data());
    const bool sendNow = co_await std::move(question);
    if (self)
        delete m_question.data();
    if (!self)
        throw kv::EAbort(QString());
    if (sendNow) {
        m_passthrough = true;
        m_scanner.reset();
        m_host->Log(QStringLiteral("SMTP: sent without stamp, the rest relayed untouched"));
    } else if (!m_closed) {
        m_closed = true;
        m_host->Log(QStringLiteral("SMTP: quit, send later"));
        m_connection.Close(Refusal);
    }
    co_return QByteArray();
}

qsizetype TSmtpFilter::BlockSize(QByteArrayView text) const
{
    if (m_closed)
        return 0;
    if (m_opaque)
        return text.size();
    if (m_phase != Phase::Message)
        return 0;
    TSmtpDataEnd end = m_dataEnd;
    const qsizetype at = end.Find(text);
    return at < 0 ? text.size() : at;
}

void TSmtpFilter::MessageLine(QByteArray &text)
{
    m_clientAtLineStart = text.endsWith('\n');
    // The relay hands on a block no further than the end.
    const bool end = m_dataEnd.Find(text) >= 0;
    m_messageBytes += text.size();
    if (m_scanner)
        text = m_scanner->Feed(text);
    if (!end)
        return;
    m_host->Log(QStringLiteral("Message data: %1 bytes").arg(m_messageBytes));
    m_phase = Phase::Commands;
    m_scanner.reset();
    m_pending.append(rPending(Reply::EndOfData));
    ++m_transaction;
    m_accepted.clear();
}

// ------------------------------------------------------------ server side

bool TSmtpFilter::HoldingServerText() const
{
    return !m_passthrough && !m_pending.isEmpty() && m_pending.first().kind == Reply::Ehlo;
}

void TSmtpFilter::ServerText(QByteArray &text, bool &forward)
{
    forward = true;
    if (m_opaque && m_serverLine.isEmpty())
        return;
    QByteArray out;
    m_serverLine += text;
    qsizetype lf;
    while ((lf = m_serverLine.indexOf('\n')) >= 0) {
        const QByteArray line = m_serverLine.left(lf + 1);
        m_serverLine.remove(0, lf + 1);
        out += ServerLine(line, std::exchange(m_serverLineSent, 0));
    }
    // An unfinished line goes on now, unless its reply is to be rewritten.
    if (!m_serverLine.isEmpty() && !HoldingServerText()) {
        out += m_serverLine.mid(m_serverLineSent);
        m_serverLineSent = m_serverLine.size();
    }
    text = out;
}

QByteArray TSmtpFilter::ServerLine(const QByteArray &line, qsizetype alreadySent)
{
    if (m_opaque)
        return line.mid(alreadySent);
    const QByteArray content = WithoutLineEnd(line);
    const bool last = content.size() < 4 || content.at(3) != '-';
    if (HoldingServerText()) {
        m_ehloLines.append(line);
        if (!last)
            return {};
        QByteArray out = RewriteEhlo();
        m_pending.removeFirst();
        return out + FlushLocalReplies();
    }
    m_host->Log(QString::fromLatin1(content));
    QByteArray out = line.mid(alreadySent);
    if (last) {
        ReplyDone(content.left(3));
        out += FlushLocalReplies();
    }
    return out;
}

QByteArray TSmtpFilter::RewriteEhlo()
{
    const QList<QByteArray> lines = std::exchange(m_ehloLines, {});
    if (!lines.first().startsWith('2')) {
        QByteArray out;
        for (const QByteArray &line : lines) {
            m_host->Log(QString::fromLatin1(WithoutLineEnd(line)));
            out += line;
        }
        return out;
    }
    QList<QByteArray> kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray content = WithoutLineEnd(lines.at(i));
        if (i > 0 && isHiddenExtension(firstWord(content.mid(4)))) {
            m_host->Log(QString::fromLatin1(content) + QStringLiteral(" (not offered to the mail program)"));
            continue;
        }
        kept.append(lines.at(i));
    }
    QByteArray out;
    for (qsizetype i = 0; i < kept.size(); ++i) {
        const QByteArray &line = kept.at(i);
        const QByteArray content = WithoutLineEnd(line);
        QByteArray rewritten = content.left(3) + (i + 1 == kept.size() ? ' ' : '-') + content.mid(4)
                               + line.mid(content.size());
        m_host->Log(QString::fromLatin1(WithoutLineEnd(rewritten)));
        out += rewritten;
    }
    return out;
}

void TSmtpFilter::ReplyDone(const QByteArray &code)
{
    if (m_pending.isEmpty())
        return; // unasked, such as a 421 before the server closes
    const rPending answered = m_pending.takeFirst();
    const bool positive = code.startsWith('2');
    switch (answered.kind) {
    case Reply::Rcpt:
        if (positive && !m_passthrough && !answered.address.isEmpty()) {
            m_host->AddToWhitelist(answered.address);
            if (answered.transaction == m_transaction)
                m_accepted.append(answered.address);
        }
        break;
    case Reply::Data:
        m_dataAnswer = code == "354" ? DataAnswer::Accepted : DataAnswer::Refused;
        m_dataEvent.set();
        break;
    case Reply::Auth:
        m_authExchange = code == "334";
        m_authReplyOwed = false;
        m_authEvent.set();
        break;
    default:
        break;
    }
}

QByteArray TSmtpFilter::FlushLocalReplies()
{
    QByteArray out;
    while (!m_pending.isEmpty() && m_pending.first().kind == Reply::Local)
        out += m_pending.takeFirst().localReply;
    return out;
}
