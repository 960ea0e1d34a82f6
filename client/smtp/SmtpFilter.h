#pragma once
// The outgoing SMTP filter: one object per connection of a mail program to an
// account's local SMTP port, between the mail program and the real server.
//
// At connect it checks that the central server answers and obtains an
// authorisation; the user may choose to send without stamps when it fails.
// Then, for every message of the connection: the recipients that the server
// accepted (a 2xx answer to RCPT TO) are whitelisted and make the recipient
// list; once the server has answered DATA with 354, the first line of the
// message waits for the stamp ("STAMP code:recipients"), and the stamp line
// goes before it; with the notice option on, the notice goes into the body.
//
// The mail program's commands arrive one line at a time, every line of a
// pipelined block included, and its message data in blocks; the server's replies are read line by line
// whatever the cuts, and matched in order to the commands they answer. The
// local port is plain text, so the server's offers of STARTTLS, CHUNKING and
// BINARYMIME are taken out of its EHLO answer, and a STARTTLS or BDAT of the
// mail program is refused. AUTH lines never reach a log.
//
// What the filter takes for a command is what the server takes for one: the
// message data ends exactly at CR LF "." CR LF (TSmtpDataEnd), and a line
// that follows AUTH or an answer to a challenge waits for the server's reply
// to it, which alone tells whether the server reads the line as a command
// (a mail program may pipeline after AUTH with its initial response).
//
// "Bypass", "DON'T STAMP" and "Send Now Without Stamp" relay the rest of the
// connection untouched.

#include "NoticeScanner.h"

#include "Await.h"
#include "SmtpDataEnd.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

// An authorisation: the code as the server gave it ("Code,Pause") and the
// host that issues the stamps.
struct rAuthorization
{
    QByteArray Code;
    QString StampHost;
};

// What the filter needs of the client.
class TSmtpFilterHost
{
public:
    virtual ~TSmtpFilterHost() = default;
    // "Msg Handling" is "Bypass".
    virtual bool BypassAll() = 0;
    // "AppendToOutgoing".
    virtual bool AppendNotice() = 0;
    // Port test of the central server: sets the tray icon, and tells the
    // user once, until the server is reachable again, that it is not. False
    // when the client is gone.
    virtual QCoro::Task<bool> CheckServerReachable() = 0;
    // "AUTHORIZE". An empty code when every try was refused; raises
    // kv::Exception when the server did not answer, kv::EAbort when the
    // client is gone.
    virtual QCoro::Task<rAuthorization> Authorize() = 0;
    // The pause before the next authorisation, in tenths of a second.
    virtual void SetBackoffPause(int pauseTenths) = 0;
    // "STAMP <code>:<recipients>" to the stamp host: the reply as it came.
    // Raises as Authorize does.
    virtual QCoro::Task<QByteArray> Stamp(QByteArray code, QByteArray recipients, QString stampHost) = 0;
    virtual void AddToWhitelist(const QByteArray &address) = 0;
    // The two questions; a form on screen goes when owner is destroyed (its
    // connection has ended), and the answer is then the close box's.
    // "Bypass Kestrelvane?": true for "DON'T STAMP".
    virtual QCoro::Task<bool> AskBypassStamp(QObject *owner) = 0;
    // "Failure Issuing Stamp": true for "Send Now Without Stamp".
    virtual QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner) = 0;
    virtual void TrayNotice(const QString &text) = 0;
    // The diagnostic log, and ErrorLog.txt.
    virtual void Log(const QString &line) = 0;
    virtual void ErrorLog(const QString &text) = 0;
};

class TSmtpFilter : public QObject
{
    Q_OBJECT
public:
    // The connection's side towards the mail program.
    struct rConnection
    {
        std::function<void(const QByteArray &text)> SendToClient;
        // Sends the final text and closes the connection.
        std::function<void(const QByteArray &finalText)> Close;
    };

    // The wait for the server's answer to DATA, when the mail program sends
    // its message without waiting for it.
    static constexpr int DataReplyWaitMs = 20000;
    // The mail stays with the mail program, to be sent later: a refusal for
    // now, after which the connection is closed.
    static constexpr const char *Refusal = "421 Wrenfold Client Disconnected\r\n";

    TSmtpFilter(std::shared_ptr<TSmtpFilterHost> host, rConnection connection, QObject *parent = nullptr);
    ~TSmtpFilter() override;

    // The mail program has connected; the server link does not exist yet.
    // Raises kv::EAbort when the connection is refused (the mail program
    // has had its answer).
    QCoro::Task<> Connect();
    // One line of the mail program (a piece of one that is too long), or a
    // block as BlockSize allows.
    QCoro::Task<> ClientLine(QByteArray &text, bool &forward);
    // A block of the server's text.
    void ServerText(QByteArray &text, bool &forward);
    // How much of the mail program's text, from its start, ClientLine takes
    // as one block: the message data up to its end, or everything past a
    // STARTTLS relayed untouched; 0: one line at a time.
    qsizetype BlockSize(QByteArrayView text) const;

    // The rest of the connection passes unchanged.
    bool PassingThrough() const { return m_passthrough; }
    // The mail program has gone: a question still open for this connection
    // is taken off the screen.
    void ConnectionEnded();

private:
    enum class Phase { Commands, AwaitingData, Message };
    enum class Reply { Greeting, Ehlo, Rcpt, Data, EndOfData, Auth, Other, Local };
    enum class DataAnswer { None, Accepted, Refused };
    struct rPending
    {
        rPending(Reply k, QByteArray a = {}, quint64 t = 0, QByteArray l = {})
            : kind(k), address(std::move(a)), transaction(t), localReply(std::move(l))
        {
        }
        Reply kind;
        QByteArray address; // RCPT TO
        quint64 transaction;
        QByteArray localReply; // Local: the filter's own answer
    };

    // Waits, at most DataReplyWaitMs, for the server's reply that sets the
    // event; false when the connection has been closed meanwhile.
    QCoro::Task<bool> AwaitReply(kv::AsyncEvent &event);
    void CommandLine(QByteArray &text, bool &forward);
    QCoro::Task<> StartMessage(QByteArray &text, bool &forward);
    // The stamp line, or empty: then the message goes on unstamped, or the
    // connection has been closed (m_closed).
    QCoro::Task<QByteArray> ObtainStamp();
    void MessageLine(QByteArray &text);
    [[noreturn]] void Refuse(const QByteArray &reply);
    void AnswerLocally(const QByteArray &reply);
    QByteArray ServerLine(const QByteArray &line, qsizetype alreadySent);
    void ReplyDone(const QByteArray &code);
    QByteArray RewriteEhlo();
    QByteArray FlushLocalReplies();
    bool HoldingServerText() const;

    std::shared_ptr<TSmtpFilterHost> m_host;
    rConnection m_connection;
    bool m_passthrough = false;
    // Past a STARTTLS or BDAT relayed untouched: the bytes are no longer text.
    bool m_opaque = false;
    bool m_closed = false;
    QByteArray m_code;
    QString m_stampHost;
    // Lives while a question of this connection is open.
    QPointer<QObject> m_question;

    Phase m_phase = Phase::Commands;
    bool m_clientAtLineStart = true;
    // The server's last reply in an AUTH exchange asked for another line.
    bool m_authExchange = false;
    // A line of the exchange awaits its reply; the event is set by it.
    bool m_authReplyOwed = false;
    kv::AsyncEvent m_authEvent;
    // A transaction ends at MAIL, RSET and the end of the message data.
    quint64 m_transaction = 0;
    QList<QByteArray> m_accepted;
    QList<rPending> m_pending;
    DataAnswer m_dataAnswer = DataAnswer::None;
    kv::AsyncEvent m_dataEvent;
    TSmtpDataEnd m_dataEnd;
    std::unique_ptr<TNoticeScanner> m_scanner;
    qint64 m_messageBytes = 0;

    QByteArray m_serverLine;
    qsizetype m_serverLineSent = 0;
    QList<QByteArray> m_ehloLines;
};
