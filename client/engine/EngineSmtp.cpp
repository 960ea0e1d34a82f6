// The SMTP listeners' side of the client: every connection gets its own
// outgoing filter (client/smtp), which reaches the client through the host
// below.
#include "ClientEngine.h"

#include "Dialogs.h"
#include "Exceptions.h"
#include "SmtpFilter.h"

namespace {

class TEngineSmtpHost : public TSmtpFilterHost
{
public:
    explicit TEngineSmtpHost(TClientEngine *engine) : m_engine(engine) {}

    bool BypassAll() override { return m_engine && m_engine->Settings.Bypass(); }
    bool AppendNotice() override { return m_engine && m_engine->Settings.AppendToOutgoing; }

    QCoro::Task<bool> CheckServerReachable() override
    {
        QPointer<TClientEngine> engine = m_engine;
        if (!engine)
            co_return false;
        QCoro::Task<bool> check = engine->ServerRequests->CheckServerReachable();
        const bool reachable = co_await std::move(check);
        // The host lives as long as any connection's filter.
        if (!engine)
            co_return false;
        if (engine->ServerRequests->ServerState == 1)
            m_noInternetShown = false;
        if (!reachable && !m_noInternetShown) {
            m_noInternetShown = true;
            kv::dialogs().showMessage(
                QStringLiteral("Internet Connection to Kestrelvane Server not currently available. This is probably "
                               "temporary.\r\nCheck your internet connection then try again."));
        }
        co_return reachable;
    }

    QCoro::Task<rAuthorization> Authorize() override
    {
        QPointer<TClientEngine> engine = m_engine;
        if (!engine)
            throw kv::EAbort(QString());
        rAuthorization authorization;
        QCoro::Task<QByteArray> request = engine->ServerRequests->RequestAuthorization();
        authorization.Code = co_await std::move(request);
        if (!engine)
            throw kv::EAbort(QString());
        // Each connection keeps the stamp host of its own authorisation.
        authorization.StampHost = engine->ServerRequests->StampHost;
        co_return authorization;
    }

    void SetBackoffPause(int pauseTenths) override
    {
        if (m_engine)
            m_engine->ServerRequests->SetBackoffPause(pauseTenths);
    }

    QCoro::Task<QByteArray> Stamp(QByteArray code, QByteArray recipients, QString stampHost) override
    {
        if (!m_engine)
            throw kv::EAbort(QString());
        // Read before the request's first wait.
        m_engine->ServerRequests->StampHost = stampHost;
        QCoro::Task<QByteArray> request = m_engine->ServerRequests->RequestStamp(std::move(code), std::move(recipients));
        co_return co_await std::move(request);
    }

    void AddToWhitelist(const QByteArray &address) override
    {
        if (m_engine)
            m_engine->AddToWhitelist(address);
    }

    // Without a window to ask in: "TRY LATER" and "Quit and Send Later".
    QCoro::Task<bool> AskBypassStamp(QObject *owner) override
    {
        if (!m_engine || !m_engine->View)
            co_return false;
        co_return co_await m_engine->View->AskBypassStamp(owner);
    }
    QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner) override
    {
        if (!m_engine || !m_engine->View)
            co_return false;
        co_return co_await m_engine->View->AskSendWithoutStamp(std::move(text), serverDown, owner);
    }

    void TrayNotice(const QString &text) override
    {
        if (TTrayState *tray = m_engine ? m_engine->Tray() : nullptr)
            tray->ShowNotice(text);
    }

    void Log(const QString &line) override
    {
        if (m_engine)
            m_engine->Log(line);
    }

    void ErrorLog(const QString &text) override
    {
        if (m_engine)
            m_engine->WriteErrorLog(QStringLiteral("TClient: ") + text);
    }

private:
    QPointer<TClientEngine> m_engine;
    // The message about the missing central server has been shown since it
    // was last reachable.
    bool m_noInternetShown = false;
};

QCoro::Task<> filterClientLine(QPointer<TSmtpFilter> filter, QByteArray &text, bool &forward)
{
    if (filter)
        co_await filter->ClientLine(text, forward);
}

QCoro::Task<> filterConnect(QPointer<TSmtpFilter> filter)
{
    if (filter)
        co_await filter->Connect();
}

} // namespace

void TClientEngine::SmtpPairCreated(TPairSocket *pair)
{
    if (!SmtpHost)
        SmtpHost = std::make_shared<TEngineSmtpHost>(this);
    QPointer<TPairSocket> guard(pair);
    TSmtpFilter::rConnection connection;
    connection.SendToClient = [guard](const QByteArray &text) {
        if (guard)
            guard->SendToClient(text);
    };
    connection.Close = [guard](const QByteArray &finalText) {
        if (guard)
            guard->ClosePair(finalText);
    };
    QPointer<TSmtpFilter> filter = new TSmtpFilter(SmtpHost, std::move(connection), pair);
    pair->ClientFilter = [filter](QByteArray &text, bool &forward) { return filterClientLine(filter, text, forward); };
    pair->ClientBlockSize = [filter](QByteArrayView text) { return filter ? filter->BlockSize(text) : 0; };
    pair->ServerFilter = [filter](QByteArray &text, bool &forward) {
        if (filter)
            filter->ServerText(text, forward);
    };
    QObject::connect(pair->Socket(), &QTcpSocket::disconnected, filter, &TSmtpFilter::ConnectionEnded);
}

QCoro::Task<> TClientEngine::SmtpClientConnect(TPairSocket *pair)
{
    return filterConnect(pair->findChild<TSmtpFilter *>(QString(), Qt::FindDirectChildrenOnly));
}

void TClientEngine::ListenerSocketError(TPairSocket *, QAbstractSocket::SocketError error)
{
    Log(QStringLiteral("SOCKET ERROR ") + QString::number(int(error)));
}
