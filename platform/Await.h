#pragma once
// Waits that keep the event loop running: C++20 coroutines on the main
// thread. A coroutine that awaits here is resumed from the event loop, never
// from inside the code that set the event, so no handler runs nested in
// another and no event loop is ever nested.
//
// Whoever owns an object with a suspended coroutine must keep it alive until
// the coroutine has returned (see BusyScope in Posted.h), or the coroutine
// must check a guard (QPointer) after every co_await.

#include <QCoreApplication>
#include <QTimer>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <list>
#include <memory>

namespace kv {

// A manual-reset event that coroutines can await with a time-out.
class AsyncEvent
{
public:
    AsyncEvent() = default;
    ~AsyncEvent();
    AsyncEvent(const AsyncEvent &) = delete;
    AsyncEvent &operator=(const AsyncEvent &) = delete;

    void set();
    void reset() { m_set = false; }
    bool isSet() const { return m_set; }

    struct Waiter
    {
        std::coroutine_handle<> handle;
        bool result = false;
        std::unique_ptr<QTimer> timer;
    };

    class Awaiter
    {
    public:
        Awaiter(AsyncEvent &event, std::chrono::milliseconds timeout) : m_event(&event), m_timeout(timeout) {}
        bool await_ready() const noexcept { return m_event->m_set; }
        void await_suspend(std::coroutine_handle<> handle);
        // true when the event was set, false on time-out or when the event
        // was destroyed while waiting.
        bool await_resume() const noexcept { return m_waiter ? m_waiter->result : true; }

    private:
        AsyncEvent *m_event;
        std::chrono::milliseconds m_timeout;
        std::shared_ptr<Waiter> m_waiter;
    };

    // A negative time-out waits without limit.
    Awaiter wait(std::chrono::milliseconds timeout) { return Awaiter(*this, timeout); }

private:
    friend class Awaiter;
    bool m_set = false;
    std::list<std::shared_ptr<Waiter>> m_waiters;
};

// Resumes a coroutine from the event loop.
void resumeLater(std::coroutine_handle<> handle);

// Marks the dispatch of one event. A coroutine whose event is set inside it
// resumes right after the outermost dispatch returns: never nested in the
// handler that set the event, and without another pass of the event loop.
// Outside any dispatch scope it resumes from the event loop (resumeLater).
// Programs open one around every event they dispatch (their notify()).
class DispatchScope
{
public:
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope &) = delete;
    DispatchScope &operator=(const DispatchScope &) = delete;
};

// Resumes after the current dispatch, or from the event loop.
void resumeSoon(std::coroutine_handle<> handle);

inline QCoro::Task<> sleepFor(std::chrono::milliseconds time)
{
    co_await QCoro::sleepFor(time);
}

// Handler for exceptions that escape a detached coroutine; the programs set
// it to their application-wide exception handler.
using UnhandledHandler = std::function<void(std::exception_ptr)>;
void setUnhandledExceptionHandler(UnhandledHandler handler);
void reportUnhandled(std::exception_ptr error);

namespace detail {
template <typename T>
QCoro::Task<> runDetached(QCoro::Task<T> task)
{
    try {
        co_await std::move(task);
    } catch (...) {
        reportUnhandled(std::current_exception());
    }
}
} // namespace detail

// Starts a coroutine that nobody awaits. An exception that escapes it goes to
// the unhandled-exception handler instead of being lost.
template <typename T>
void spawn(QCoro::Task<T> &&task)
{
    detail::runDetached(std::move(task));
}

} // namespace kv
