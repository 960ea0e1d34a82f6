#include "Await.h"

#include <QMetaObject>
#include <QThread>

#include <deque>

namespace kv {

namespace {
UnhandledHandler &unhandledHandler()
{
    static UnhandledHandler handler;
    return handler;
}
} // namespace

void resumeLater(std::coroutine_handle<> handle)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

namespace {
// Main thread only: the event loop and its coroutines live there.
int dispatchDepth = 0;
std::deque<std::coroutine_handle<>> &pendingResumes()
{
    static std::deque<std::coroutine_handle<>> pending;
    return pending;
}
} // namespace

DispatchScope::DispatchScope()
{
    ++dispatchDepth;
}

DispatchScope::~DispatchScope()
{
    if (dispatchDepth > 1) {
        --dispatchDepth;
        return;
    }
    // Still counted as inside a dispatch while draining, so that what the
    // resumed coroutines set joins the queue instead of nesting.
    auto &pending = pendingResumes();
    while (!pending.empty()) {
        const std::coroutine_handle<> handle = pending.front();
        pending.pop_front();
        try {
            handle.resume();
        } catch (...) {
            reportUnhandled(std::current_exception());
        }
    }
    --dispatchDepth;
}

void resumeSoon(std::coroutine_handle<> handle)
{
    if (dispatchDepth > 0 && QThread::currentThread() == QCoreApplication::instance()->thread())
        pendingResumes().push_back(handle);
    else
        resumeLater(handle);
}

AsyncEvent::~AsyncEvent()
{
    for (auto &waiter : m_waiters) {
        waiter->result = false;
        waiter->timer.reset();
        resumeLater(waiter->handle);
    }
}

void AsyncEvent::set()
{
    m_set = true;
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    for (auto &waiter : waiters) {
        waiter->result = true;
        waiter->timer.reset();
        resumeSoon(waiter->handle);
    }
}

void AsyncEvent::Awaiter::await_suspend(std::coroutine_handle<> handle)
{
    m_waiter = std::make_shared<Waiter>();
    m_waiter->handle = handle;
    if (m_timeout.count() >= 0) {
        m_waiter->timer = std::make_unique<QTimer>();
        m_waiter->timer->setSingleShot(true);
        std::weak_ptr<Waiter> weak = m_waiter;
        AsyncEvent *event = m_event;
        QObject::connect(m_waiter->timer.get(), &QTimer::timeout, [weak, event] {
            auto waiter = weak.lock();
            if (!waiter)
                return;
            // Still registered: the event is alive and was not set.
            event->m_waiters.remove(waiter);
            waiter->result = false;
            resumeLater(waiter->handle);
        });
        m_waiter->timer->start(m_timeout);
    }
    m_event->m_waiters.push_back(m_waiter);
}

void setUnhandledExceptionHandler(UnhandledHandler handler)
{
    unhandledHandler() = std::move(handler);
}

void reportUnhandled(std::exception_ptr error)
{
    if (unhandledHandler())
        unhandledHandler()(error);
    else
        qWarning("Unhandled exception in a detached coroutine");
}

} // namespace kv
