#pragma once
// A periodic timer on a thread of its own with a table of count-down events.
// Every tick counts each event down by one; an event whose count runs out
// calls its handler and starts again from its reload count.
//
// Handlers run on the timer's thread, never on the main thread. A handler
// that touches sockets, widgets or session objects posts that work to the
// main thread (QMetaObject::invokeMethod with a queued connection, or
// kv::postFreeObject). A handler must never wait for the main thread: the
// main thread may be waiting in RemoveTimeOut or Stop for that handler.
//
// The thread sleeps while no event is armed: an event is armed unless it was
// given an armed test that now says no. A timer with no armed event wakes
// nobody; Rearm tells it that a test may say yes again, and ticks start one
// period later. An event that is not armed does not count.
//
// Adding, removing and ticking are safe against each other from any thread.
// Once RemoveTimeOut or Stop has returned, the handler is not running and is
// not called again. A handler may remove its own event (or any other), and
// stop or restart its timer; it must not destroy its timer.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class TThreadTimer;
class TTimeOutEvent;

// Handler of a count-down event; the sender is the event that ran out.
using TNotifyEvent = std::function<void(TTimeOutEvent *sender)>;
// Whether an event has work: called on the timer's thread, so it reads only
// what is safe there (an atomic).
using TArmedTest = std::function<bool()>;

class TTimeOutEvent
{
public:
    TTimeOutEvent(int ticks, TThreadTimer *timer, TNotifyEvent handler, TArmedTest armed = {});
    TTimeOutEvent(const TTimeOutEvent &) = delete;
    TTimeOutEvent &operator=(const TTimeOutEvent &) = delete;

    // One count-down step: counts down and, when the count runs out, calls
    // the handler and reloads. An exception from the handler is swallowed and
    // the count is not reloaded, so the handler is called again at the next
    // step. A reload of 0 never fires.
    void Execute();

    int count() const { return FCount.load(); }
    bool armed() const { return !FArmed || FArmed(); }
    int reload() const { return FReload; }
    TThreadTimer *timer() const { return FTimer; }

private:
    friend class TThreadTimer;
    // Marks the event removed; waits for a step of it that runs on another
    // thread, but not for one that runs on this thread (its own handler).
    void retire();

    const int FReload;
    std::atomic<int> FCount;
    TNotifyEvent FHandler;
    const TArmedTest FArmed;
    TThreadTimer *const FTimer;
    bool FBusy = false;
    // Serialises the steps of this event and its removal; recursive so that
    // a handler may remove its own event.
    std::recursive_mutex m_stepLock;
    bool m_removed = false;
    // A running timer owes a newly added event one step at once (guarded by
    // the timer's lock).
    bool m_initialStep = false;
};

class TThreadTimer
{
public:
    TThreadTimer();
    // Stops the timer and frees every event.
    ~TThreadTimer();
    TThreadTimer(const TThreadTimer &) = delete;
    TThreadTimer &operator=(const TThreadTimer &) = delete;

    // Milliseconds between ticks; set before Start.
    int Delay = 0;
    // Kept for its callers; thread timing on this platform needs no period
    // request.
    int Resolution = 0;

    // Marks the timer running and starts its thread. False when the thread
    // could not be started or Delay is below 1 ms: no tick will come then.
    // Starting a timer that runs already changes nothing.
    bool Start();
    // Stops the ticks and waits for a handler that is running (unless called
    // from a handler of this timer). Events keep their counts. May be called
    // more than once.
    void Stop();
    bool isRunning() const { return FRunning.load(); }

    // The slot (from 0) of the new event: the first empty one, or a new one
    // at the end. An event added to a running timer counts one step at once.
    int AddTimeOut(int ticks, TNotifyEvent handler, TArmedTest armed = {});
    // An armed test may say yes again: a sleeping thread looks once more.
    void Rearm();
    // Frees the event in the slot; an empty or unknown slot is left alone.
    void RemoveTimeOut(int slot);
    void RemoveAll();
    // Number of slots, empty ones included; never shrinks.
    int slotCount() const;

    // One tick: a count-down step of every event, slot by slot, on the
    // calling thread. Does nothing while the timer is stopped.
    void Tick();

private:
    friend class TTimeOutEvent;
    void run();
    void joinThread();
    // Under m_lock.
    bool anyArmed() const;

    mutable std::mutex m_lock; // guards FEvents and the thread's wake-up state
    std::vector<std::shared_ptr<TTimeOutEvent>> FEvents;
    std::atomic<bool> FRunning{false};
    std::thread m_thread;
    std::condition_variable m_wake;
    bool m_quit = false;
    bool m_initialSteps = false;
    bool m_rearmed = false;
};
