#include "PopData.h"

#include "Account.h"
#include "ClientForm.h"
#include "Posted.h"

#include <QTimer>

void TSessionTimer::Start()
{
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(1000);
        connect(m_timer, &QTimer::timeout, this, &TSessionTimer::Tick);
    }
    m_timer->start();
}

void TSessionTimer::Stop()
{
    if (m_timer)
        m_timer->stop();
}

bool TSessionTimer::IsActive() const
{
    return m_timer && m_timer->isActive();
}

TSessionTimer &SessionTimer()
{
    static TSessionTimer timer;
    return timer;
}

TPopData::TPopData(QObject *account) : TPairData(account), Account(qobject_cast<TAccount *>(account))
{
    if (Account)
        Account->PopSession = this;
    connect(&SessionTimer(), &TSessionTimer::Tick, this, &TPopData::Watchdog);
    LogLine(QStringLiteral("CREATE POPDATA"));
}

TPopData::~TPopData()
{
    LogLine(QStringLiteral("DESTROY POPDATA") + (Account ? Account->AccountName : QString()));
    if (Account && Account->PopSession == this)
        Account->PopSession = nullptr;
}

void TPopData::EndConnect()
{
    TPairData::EndConnect();
    EndSession();
}

QCoro::Task<> TPopData::ClientData(QByteArray &text, bool &forward)
{
    forward = true;
    LogLine(QStringLiteral("C:") + (Account ? Account->AccountName : QString()) + QLatin1Char('-')
            + QString::fromLatin1(text));
    co_return;
}

void TPopData::ServerData(QByteArray &, bool &forward)
{
    forward = true;
}

void TPopData::Watchdog()
{
    if (ExitFlag || !ClientConnected())
        EndSession();
}

void TPopData::EndSession()
{
    if (m_ended)
        return;
    m_ended = true;
    disconnect(&SessionTimer(), nullptr, this, nullptr);
    if (Client)
        kv::postFreeObject(Client, this);
}

void TPopData::LogLine(const QString &msg)
{
    if (Client)
        Client->Log(msg);
}
