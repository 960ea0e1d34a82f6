#include "HostLookup.h"

#include "Await.h"

#include <QCoreApplication>
#include <QHash>
#include <QHostAddress>
#include <QHostInfo>

#include <memory>

#include <arpa/inet.h>

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

struct rKept
{
    rHostAnswer Answer;
    Clock::time_point Until;
};

struct rPending
{
    AsyncEvent Done;
};

// Never freed: a lookup may still run, and be waited for, while the
// program ends.
QHash<QString, rKept> &kept()
{
    static auto *answers = new QHash<QString, rKept>;
    return *answers;
}

QHash<QString, std::shared_ptr<rPending>> &pending()
{
    static auto *lookups = new QHash<QString, std::shared_ptr<rPending>>;
    return *lookups;
}

std::optional<rHostAnswer> keptAnswer(const QString &name)
{
    const auto found = kept().constFind(name);
    if (found == kept().constEnd())
        return std::nullopt;
    if (Clock::now() >= found->Until) {
        kept().remove(name);
        return std::nullopt;
    }
    return found->Answer;
}

void keep(const QString &name, const QHostInfo &info)
{
    rKept entry;
    entry.Until = Clock::now() + UnknownHostLife;
    if (info.error() == QHostInfo::NoError) {
        for (const QHostAddress &address : info.addresses()) {
            if (address.protocol() != QAbstractSocket::IPv4Protocol)
                continue;
            entry.Answer.Kind = rHostAnswer::Found;
            entry.Answer.Address.s_addr = htonl(address.toIPv4Address());
            entry.Until = Clock::now() + HostAnswerLife;
            break;
        }
    }
    kept().insert(name, entry);
}

// Starts the lookup of a name unless one runs; its end keeps the answer and
// wakes everyone waiting for it.
std::shared_ptr<rPending> startLookup(const QString &name)
{
    if (auto running = pending().value(name))
        return running;
    auto lookup = std::make_shared<rPending>();
    pending().insert(name, lookup);
    QHostInfo::lookupHost(name, QCoreApplication::instance(), [name, lookup](const QHostInfo &info) {
        keep(name, info);
        if (pending().value(name) == lookup)
            pending().remove(name);
        lookup->Done.set();
    });
    return lookup;
}

} // namespace

QCoro::Task<rHostAnswer> lookUpHost(QString host, std::chrono::milliseconds timeout)
{
    const QString name = host.trimmed().toLower();
    rHostAnswer answer;
    if (name.isEmpty())
        co_return answer;
    if (inet_pton(AF_INET, name.toLatin1().constData(), &answer.Address) == 1) {
        answer.Kind = rHostAnswer::Found;
        co_return answer;
    }
    if (const auto known = keptAnswer(name))
        co_return *known;
    const std::shared_ptr<rPending> lookup = startLookup(name);
    if (!lookup->Done.isSet())
        co_await lookup->Done.wait(timeout);
    if (const auto known = keptAnswer(name))
        co_return *known;
    answer.Kind = rHostAnswer::TimedOut;
    co_return answer;
}

} // namespace kv
