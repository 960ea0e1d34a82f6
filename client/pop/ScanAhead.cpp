#include "ScanAhead.h"

TValidationsAhead::TValidationsAhead(TRequest request)
    : m_request(std::move(request))
    , m_open(std::make_shared<int>(0))
{
}

void TValidationsAhead::Ask(const QByteArray &stamp)
{
    if (m_asks.contains(stamp))
        return;
    auto ask = std::make_shared<rAsk>();
    m_asks.insert(stamp, ask);
    ++*m_open;
    kv::spawn(run(ask, m_open, m_request(stamp)));
}

QCoro::Task<> TValidationsAhead::run(std::shared_ptr<rAsk> ask, std::shared_ptr<int> open,
                                     QCoro::Task<rValidation> request)
{
    try {
        ask->Outcome = co_await std::move(request);
    } catch (const std::exception &e) {
        // The client has ended: no answer.
        ask->Outcome = rValidation{false, e.what()};
    }
    ask->Came = true;
    --*open;
    ask->Done.set();
}

std::optional<rValidation> TValidationsAhead::Take(const QByteArray &stamp)
{
    const auto found = m_asks.constFind(stamp);
    if (found == m_asks.constEnd() || !(*found)->Came)
        return std::nullopt;
    const rValidation outcome = (*found)->Outcome;
    m_asks.erase(found);
    return outcome;
}

QCoro::Task<> TValidationsAhead::WaitFor(QByteArray stamp)
{
    const std::shared_ptr<rAsk> ask = m_asks.value(stamp);
    if (!ask || ask->Came)
        co_return;
    co_await ask->Done.wait(std::chrono::milliseconds(-1));
}
