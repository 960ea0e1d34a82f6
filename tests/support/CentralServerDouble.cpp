#include "CentralServerDouble.h"

#include "FileNames.h"
#include "IniFile.h"
#include "ProgramFolder.h"

#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest {

using Kind = CentralServerDouble::Kind;
using Clock = std::chrono::steady_clock;

static constexpr Kind Kinds[] = {Kind::Auth, Kind::Foreward, Kind::Verify, Kind::Trust};
static constexpr int MaxDatagram = 512;

Answer Answer::reply(const QByteArray &text)
{
    Answer answer;
    answer.m_datagrams.append({text});
    return answer;
}

Answer Answer::sequenceOnly()
{
    Answer answer;
    Datagram datagram;
    datagram.raw = true; // a null text: the number alone
    answer.m_datagrams.append(datagram);
    return answer;
}

Answer Answer::sequenceAndBlank()
{
    return reply(QByteArray());
}

Answer Answer::raw(const QByteArray &datagram)
{
    Answer answer;
    Datagram raw;
    raw.raw = true;
    raw.text = datagram;
    answer.m_datagrams.append(raw);
    return answer;
}

Answer Answer::authorization(const QByteArray &code, int pauseTenths, const QByteArray &stampHost)
{
    return reply(code + ',' + QByteArray::number(pauseTenths) + ' ' + stampHost);
}

Answer &Answer::after(int ms)
{
    if (!m_datagrams.isEmpty())
        m_datagrams.last().delayMs = ms;
    return *this;
}

Answer &Answer::withSequence(int offset)
{
    if (!m_datagrams.isEmpty())
        m_datagrams.last().sequenceOffset = offset;
    return *this;
}

Answer &Answer::from(Origin origin)
{
    if (!m_datagrams.isEmpty())
        m_datagrams.last().origin = origin;
    return *this;
}

Answer &Answer::held()
{
    if (!m_datagrams.isEmpty())
        m_datagrams.last().held = true;
    return *this;
}

Answer &Answer::then(const Answer &more)
{
    m_datagrams.append(more.m_datagrams);
    return *this;
}

QByteArray stampLine(const QByteArray &stamp, const QByteArray &validatingHost)
{
    return "x-KESTRELVANE: " + stamp + ':' + validatingHost;
}

namespace {

struct Rule
{
    Kind kind;
    QByteArray match;
    QList<Answer> answers; // scripts: what is left
};

bool matches(const QByteArray &match, const QByteArray &text)
{
    if (match.endsWith('*'))
        return text.startsWith(match.left(match.size() - 1));
    return text == match;
}

// Why a request datagram breaks the framing, or empty.
QString framingFault(const QByteArray &datagram)
{
    if (datagram.size() > MaxDatagram)
        return QStringLiteral("over 512 bytes");
    if (datagram.contains('\r') || datagram.contains('\n'))
        return QStringLiteral("line end");
    const qsizetype blank = datagram.indexOf(' ');
    if (blank < 0)
        return QStringLiteral("no blank after the sequence number");
    const QByteArray seq = datagram.left(blank);
    if (seq.isEmpty())
        return QStringLiteral("no sequence number");
    for (char c : seq) {
        if (c < '0' || c > '9')
            return QStringLiteral("sequence number not decimal");
    }
    if (seq.size() > 1 && seq.startsWith('0'))
        return QStringLiteral("sequence number with a leading zero");
    if (blank + 1 >= datagram.size())
        return QStringLiteral("no request text");
    if (datagram.at(blank + 1) == ' ')
        return QStringLiteral("more than one blank");
    return {};
}

sockaddr_in loopback(const char *address, quint16 port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

int openSocket(const char *address)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in local = loopback(address, 0);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

quint16 boundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

QByteArray addressText(const sockaddr_in &address)
{
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return QByteArray(text);
}

} // namespace

struct CentralServerDouble::State
{
    int sockets[4] = {-1, -1, -1, -1};
    int otherPortSocket = -1;
    int otherAddressSocket = -1;
    int wake = -1;
    std::thread thread;
    std::atomic<bool> quit{false};
    Clock::time_point started = Clock::now();

    mutable std::mutex lock; // everything below
    QList<Rule> scripts;
    QList<Rule> standing;
    QList<LogEntry> log;
    QList<Request> requests;
    std::function<void(const QString &)> echo;
    int authorizations = 0;
    int stamps = 0;

    struct Pending
    {
        int fd;
        sockaddr_in to;
        QByteArray datagram;
        Kind kind;
    };
    std::multimap<Clock::time_point, Pending> pending; // thread only
    QList<Pending> heldBack; // under lock
    std::atomic<bool> releasing{false};

    void wakeUp() const
    {
        const quint64 one = 1;
        [[maybe_unused]] const auto n = ::write(wake, &one, sizeof one);
    }

    qint64 now() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    }

    void record(LogEntry entry)
    {
        std::function<void(const QString &)> echoTo;
        {
            std::lock_guard guard(lock);
            log.append(entry);
            echoTo = echo;
        }
        if (echoTo)
            echoTo(describe(entry));
    }

    Answer builtIn(Kind kind, const QByteArray &text)
    {
        if (text == "PORTTEST")
            return "OK";
        if (text == "AUTHORIZE")
            return Answer::authorization("KV" + QByteArray::number(++authorizations), 0, "127.0.0.1");
        if (text.startsWith("STAMP "))
            return stampLine("KVS" + QByteArray::number(++stamps), "127.0.0.1");
        if (text.startsWith("VALIDATE "))
            return "OK";
        if (kind == Kind::Trust) {
            const QByteArray host = text.toLower();
            return (host == "127.0.0.1" || host == "localhost") ? "OK" : "NO";
        }
        return "ERROR";
    }

    Answer answerFor(Kind kind, const QByteArray &text)
    {
        std::lock_guard guard(lock);
        for (Rule &rule : scripts) {
            if (rule.kind == kind && !rule.answers.isEmpty() && matches(rule.match, text))
                return rule.answers.takeFirst();
        }
        for (const Rule &rule : standing) {
            if (rule.kind == kind && matches(rule.match, text))
                return rule.answers.first();
        }
        return builtIn(kind, text);
    }

    void receive(Kind kind)
    {
        const int fd = sockets[int(kind)];
        for (;;) {
            char buffer[65536];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t size = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
            if (size < 0)
                return;
            const QByteArray datagram(buffer, int(size));
            const qint64 at = now();
            LogEntry entry;
            entry.incoming = true;
            entry.kind = kind;
            entry.peerAddress = addressText(from);
            entry.peerPort = ntohs(from.sin_port);
            entry.localAddress = "127.0.0.1";
            entry.localPort = boundPort(fd);
            entry.datagram = datagram;
            entry.atMs = at;
            record(entry);

            Request request;
            request.kind = kind;
            request.datagram = datagram;
            request.framingError = framingFault(datagram);
            const qsizetype blank = datagram.indexOf(' ');
            request.sequence = blank < 0 ? datagram : datagram.left(blank);
            request.text = blank < 0 ? QByteArray() : datagram.mid(blank + 1);
            request.fromPort = entry.peerPort;
            request.atMs = at;
            {
                std::lock_guard guard(lock);
                requests.append(request);
            }
            bool numbered = false;
            const qint64 seq = request.sequence.toLongLong(&numbered);
            if (blank < 0 || !numbered)
                continue; // nothing to answer to

            const Answer answer = answerFor(kind, request.text);
            for (const Answer::Datagram &out : answer.datagrams()) {
                const QByteArray number = QByteArray::number(seq + out.sequenceOffset);
                QByteArray bytes;
                if (!out.raw)
                    bytes = number + ' ' + out.text;
                else
                    bytes = out.text.isNull() ? number : out.text;
                int via = fd;
                if (out.origin == Origin::OtherPort)
                    via = otherPortSocket;
                else if (out.origin == Origin::OtherAddress)
                    via = otherAddressSocket;
                const Pending reply{via, from, bytes, kind};
                if (out.held) {
                    std::lock_guard guard(lock);
                    heldBack.append(reply);
                    continue;
                }
                pending.emplace(Clock::now() + std::chrono::milliseconds(out.delayMs), reply);
            }
        }
    }

    void sendDue()
    {
        const auto now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            const Pending out = pending.begin()->second;
            pending.erase(pending.begin());
            if (out.fd < 0)
                continue;
            sendto(out.fd, out.datagram.constData(), size_t(out.datagram.size()), 0,
                   reinterpret_cast<const sockaddr *>(&out.to), sizeof out.to);
            LogEntry entry;
            entry.incoming = false;
            entry.kind = out.kind;
            entry.peerAddress = addressText(out.to);
            entry.peerPort = ntohs(out.to.sin_port);
            entry.localAddress = out.fd == otherAddressSocket ? "127.0.0.2" : "127.0.0.1";
            entry.localPort = boundPort(out.fd);
            entry.datagram = out.datagram;
            entry.atMs = this->now();
            record(entry);
        }
    }

    void run()
    {
        while (!quit) {
            int timeout = -1;
            if (!pending.empty()) {
                const auto left = pending.begin()->first - Clock::now();
                timeout = int(std::max<qint64>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            }
            pollfd fds[5];
            for (int i = 0; i < 4; ++i)
                fds[i] = {sockets[i], POLLIN, 0};
            fds[4] = {wake, POLLIN, 0};
            if (poll(fds, 5, timeout) < 0 && errno != EINTR)
                return;
            if (fds[4].revents) {
                quint64 value = 0;
                [[maybe_unused]] const auto n = ::read(wake, &value, sizeof value);
            }
            for (int i = 0; i < 4; ++i) {
                if (fds[i].revents & POLLIN)
                    receive(Kinds[i]);
            }
            if (releasing.exchange(false)) {
                std::lock_guard guard(lock);
                for (const Pending &reply : std::exchange(heldBack, {}))
                    pending.emplace(Clock::now(), reply);
            }
            sendDue();
        }
    }
};

QString CentralServerDouble::kindName(Kind kind)
{
    switch (kind) {
    case Kind::Auth:
        return QStringLiteral("Auth");
    case Kind::Foreward:
        return QStringLiteral("Foreward");
    case Kind::Verify:
        return QStringLiteral("Verify");
    case Kind::Trust:
        return QStringLiteral("Trust");
    }
    return {};
}

CentralServerDouble::CentralServerDouble() : d(std::make_unique<State>())
{
    for (int &fd : d->sockets)
        fd = openSocket("127.0.0.1");
    d->otherPortSocket = openSocket("127.0.0.1");
    d->otherAddressSocket = openSocket("127.0.0.2");
    d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (isListening())
        d->thread = std::thread([this] { d->run(); });
}

CentralServerDouble::~CentralServerDouble()
{
    d->quit = true;
    if (d->wake >= 0)
        d->wakeUp();
    if (d->thread.joinable())
        d->thread.join();
    for (int fd : {d->sockets[0], d->sockets[1], d->sockets[2], d->sockets[3], d->otherPortSocket,
                   d->otherAddressSocket, d->wake}) {
        if (fd >= 0)
            ::close(fd);
    }
}

bool CentralServerDouble::isListening() const
{
    for (int fd : d->sockets) {
        if (fd < 0)
            return false;
    }
    return d->otherPortSocket >= 0 && d->otherAddressSocket >= 0 && d->wake >= 0;
}

quint16 CentralServerDouble::port(Kind kind) const
{
    return boundPort(d->sockets[int(kind)]);
}

bool CentralServerDouble::writeClientIni(const QString &path) const
{
    kv::IniFile ini(path.isEmpty() ? kv::programFile(kv::files::ClientIni) : path);
    kv::IniFile::Batch batch(ini);
    const QString server = QStringLiteral("SERVER");
    return ini.writeString(server, QStringLiteral("Host"), host())
        && ini.writeInteger(server, QStringLiteral("AuthPort"), port(Kind::Auth))
        && ini.writeInteger(server, QStringLiteral("ForewardPort"), port(Kind::Foreward))
        && ini.writeInteger(server, QStringLiteral("Verify Port"), port(Kind::Verify))
        && ini.writeInteger(server, QStringLiteral("Trust Port"), port(Kind::Trust));
}

void CentralServerDouble::script(Kind kind, const QByteArray &match, const QList<Answer> &answers)
{
    std::lock_guard guard(d->lock);
    d->scripts.append({kind, match, answers});
}

void CentralServerDouble::always(Kind kind, const QByteArray &match, const Answer &answer)
{
    std::lock_guard guard(d->lock);
    for (Rule &rule : d->standing) {
        if (rule.kind == kind && rule.match == match) {
            rule.answers = {answer};
            return;
        }
    }
    d->standing.prepend({kind, match, {answer}});
}

void CentralServerDouble::clearScripts()
{
    std::lock_guard guard(d->lock);
    d->scripts.clear();
    d->standing.clear();
}

int CentralServerDouble::release()
{
    const int held = heldCount();
    d->releasing = true;
    d->wakeUp();
    return held;
}

int CentralServerDouble::heldCount() const
{
    std::lock_guard guard(d->lock);
    return int(d->heldBack.size());
}

QList<CentralServerDouble::LogEntry> CentralServerDouble::log() const
{
    std::lock_guard guard(d->lock);
    return d->log;
}

QList<CentralServerDouble::Request> CentralServerDouble::requests() const
{
    std::lock_guard guard(d->lock);
    return d->requests;
}

QList<CentralServerDouble::Request> CentralServerDouble::requests(Kind kind) const
{
    QList<Request> result;
    for (const Request &request : requests()) {
        if (request.kind == kind)
            result.append(request);
    }
    return result;
}

QByteArrayList CentralServerDouble::texts(Kind kind) const
{
    QByteArrayList result;
    for (const Request &request : requests(kind))
        result.append(request.text);
    return result;
}

int CentralServerDouble::count(Kind kind) const
{
    return int(requests(kind).size());
}

QStringList CentralServerDouble::framingErrors() const
{
    QStringList result;
    for (const Request &request : requests()) {
        if (!request.framingError.isEmpty())
            result.append(QStringLiteral("%1 %2: %3")
                              .arg(kindName(request.kind), QString::fromLatin1(request.datagram.left(80)),
                                   request.framingError));
    }
    return result;
}

void CentralServerDouble::clearLog()
{
    std::lock_guard guard(d->lock);
    d->log.clear();
    d->requests.clear();
}

bool CentralServerDouble::waitForRequests(Kind kind, int count, int timeoutMs) const
{
    return QTest::qWaitFor([&] { return this->count(kind) >= count; }, timeoutMs);
}

void CentralServerDouble::setEcho(std::function<void(const QString &)> echo)
{
    std::lock_guard guard(d->lock);
    d->echo = std::move(echo);
}

QString CentralServerDouble::describe(const LogEntry &entry)
{
    const QString from = QStringLiteral("%1:%2").arg(QString::fromLatin1(entry.peerAddress)).arg(entry.peerPort);
    const QString local = QStringLiteral("%1:%2").arg(QString::fromLatin1(entry.localAddress)).arg(entry.localPort);
    QString text = QString::fromLatin1(entry.datagram.left(120));
    if (entry.datagram.size() > 120)
        text += QStringLiteral("...(%1 bytes)").arg(entry.datagram.size());
    // The client's side on the left, the double's on the right.
    return QStringLiteral("%1 %2 %3 %4 %5 \"%6\"")
        .arg(entry.atMs, 6)
        .arg(kindName(entry.kind), -8)
        .arg(from, entry.incoming ? QStringLiteral("->") : QStringLiteral("<-"), local, text);
}

} // namespace kvtest
