#include "ThreadTimer.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <pthread.h>

TTimeOutEvent::TTimeOutEvent(int ticks, TThreadTimer *timer, TNotifyEvent handler, TArmedTest armed)
    : FReload(ticks), FCount(ticks), FHandler(std::move(handler)), FArmed(std::move(armed)), FTimer(timer)
{
}

void TTimeOutEvent::Execute()
{
    std::lock_guard guard(m_stepLock);
    if (m_removed || !FTimer || !FTimer->isRunning() || FBusy || !armed())
        return;
    int count = FCount.load();
    // A count that never reloads keeps falling; it must not wrap round.
    if (count > std::numeric_limits<int>::min())
        --count;
    FCount = count;
    if (count > 0 || FReload == 0)
        return;
    if (FHandler) {
        FBusy = true;
        bool completed = true;
        try {
            FHandler(this);
        } catch (...) {
            // Not reloaded: the handler is tried again at the next step.
            completed = false;
        }
        FBusy = false;
        if (!completed)
            return;
    }
    FCount = FReload;
}

void TTimeOutEvent::retire()
{
    TNotifyEvent handler;
    {
        std::lock_guard guard(m_stepLock);
        m_removed = true;
        // Inside its own handler the handler must live until it returns; it
        // goes with the event then.
        if (!FBusy)
            handler.swap(FHandler);
    }
    // The handler's captures are released here, on the remover's thread.
}

TThreadTimer::TThreadTimer() : FEvents(10)
{
}

TThreadTimer::~TThreadTimer()
{
    Stop();
    RemoveAll();
    // Only when a handler destroys its own timer.
    if (m_thread.joinable())
        m_thread.detach();
}

bool TThreadTimer::Start()
{
    std::unique_lock lock(m_lock);
    if (m_thread.joinable()) {
        // Running already, or stopped and started again by one of its own
        // handlers: the thread goes on.
        if (!m_quit || m_thread.get_id() == std::this_thread::get_id()) {
            m_quit = false;
            FRunning = true;
            return true;
        }
        // Stopped by one of its handlers: that thread ends first.
        lock.unlock();
        m_thread.join();
        lock.lock();
    }
    FRunning = true;
    if (Delay < 1)
        return false;
    m_quit = false;
    try {
        m_thread = std::thread([this] { run(); });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

void TThreadTimer::Stop()
{
    FRunning = false;
    {
        std::lock_guard lock(m_lock);
        m_quit = true;
    }
    m_wake.notify_all();
    joinThread();
}

void TThreadTimer::joinThread()
{
    // A handler that stops its own timer cannot wait for itself: its thread
    // ends when the handler returns and is joined by the next Start or the
    // destructor.
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

int TThreadTimer::AddTimeOut(int ticks, TNotifyEvent handler, TArmedTest armed)
{
    auto event = std::make_shared<TTimeOutEvent>(ticks, this, std::move(handler), std::move(armed));
    std::lock_guard lock(m_lock);
    auto slot = std::find(FEvents.begin(), FEvents.end(), nullptr);
    if (slot == FEvents.end())
        slot = FEvents.insert(FEvents.end(), nullptr);
    *slot = event;
    if (FRunning && m_thread.joinable() && !m_quit) {
        event->m_initialStep = true;
        m_initialSteps = true;
        m_wake.notify_all();
    }
    return int(slot - FEvents.begin());
}

void TThreadTimer::Rearm()
{
    {
        std::lock_guard lock(m_lock);
        m_rearmed = true;
    }
    m_wake.notify_all();
}

bool TThreadTimer::anyArmed() const
{
    return std::any_of(FEvents.begin(), FEvents.end(), [](const auto &event) { return event && event->armed(); });
}

void TThreadTimer::RemoveTimeOut(int slot)
{
    std::shared_ptr<TTimeOutEvent> event;
    {
        std::lock_guard lock(m_lock);
        if (slot < 0 || size_t(slot) >= FEvents.size())
            return;
        event.swap(FEvents[size_t(slot)]);
    }
    // Outside the table lock: a handler that is running may still add or
    // remove events while we wait for it.
    if (event)
        event->retire();
}

void TThreadTimer::RemoveAll()
{
    for (int slot = 0; slot < slotCount(); ++slot)
        RemoveTimeOut(slot);
}

int TThreadTimer::slotCount() const
{
    std::lock_guard lock(m_lock);
    return int(FEvents.size());
}

void TThreadTimer::Tick()
{
    if (!FRunning)
        return;
    // The steps run on a copy of the table: adding may grow the table and a
    // removed event stays valid (and marked) until its step has returned.
    std::vector<std::shared_ptr<TTimeOutEvent>> events;
    {
        std::lock_guard lock(m_lock);
        events = FEvents;
    }
    for (auto &event : events) {
        if (event)
            event->Execute();
    }
}

void TThreadTimer::run()
{
    pthread_setname_np(pthread_self(), "kv-timer");
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::milliseconds(Delay);
    auto next = Clock::now() + period;
    std::unique_lock lock(m_lock);
    while (!m_quit) {
        // Idle (no armed event): no tick until an event is added or rearmed.
        const bool armed = anyArmed();
        if (armed) {
            m_wake.wait_until(lock, next, [this] { return m_quit || m_initialSteps; });
        } else {
            m_wake.wait(lock, [this] { return m_quit || m_initialSteps || m_rearmed; });
            next = Clock::now() + period;
        }
        m_rearmed = false;
        if (m_quit)
            break;
        std::vector<std::shared_ptr<TTimeOutEvent>> owed;
        if (m_initialSteps) {
            m_initialSteps = false;
            for (auto &event : FEvents) {
                if (event && event->m_initialStep) {
                    event->m_initialStep = false;
                    owed.push_back(event);
                }
            }
        }
        const bool due = armed && Clock::now() >= next;
        lock.unlock();
        for (auto &event : owed)
            event->Execute();
        if (due) {
            Tick();
            next += period;
            // A tick that comes a little late is caught up, so counts keep
            // measuring time; after a long stall the missed ticks are dropped.
            const auto now = Clock::now();
            if (now > next + std::max<Clock::duration>(period, std::chrono::milliseconds(100)))
                next = now + period;
        }
        owed.clear();
        lock.lock();
    }
}
