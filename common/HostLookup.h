#pragma once
// Name lookups that never hold up the calling thread: the system's resolver
// runs on Qt's lookup threads, and the coroutine that asked waits on the
// event loop. An answer is kept for a few minutes, so that a request to a
// server asks the resolver once in that time, and one lookup of a name
// serves every request that waits for it. A lookup that outlives its
// asker's time-out goes on, and its answer is kept for the next request.
//
// Main thread only.

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

#include <netinet/in.h>

namespace kv {

// How long an answer is kept: a found address, and a name the resolver
// does not know.
inline constexpr std::chrono::minutes HostAnswerLife{5};
inline constexpr std::chrono::seconds UnknownHostLife{30};

struct rHostAnswer
{
    enum Kind { Found, Unknown, TimedOut } Kind = Unknown;
    // With Found: the first IPv4 address, in network order.
    in_addr Address{};
};

// The IPv4 address of a name or of a dotted address; a dotted address is
// answered at once. A negative time-out waits without limit.
QCoro::Task<rHostAnswer> lookUpHost(QString host, std::chrono::milliseconds timeout);

} // namespace kv
