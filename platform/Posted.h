#pragma once
// Messages posted to a program's main form, and the free of an object that
// has ended its own life.
//
// An object that ends its own life posts itself to the main form, which
// frees it from the event loop. The free is done once: a second post, or a
// post of an object already gone, is ignored. An object whose code is still
// running (a BusyScope is open on it, e.g. across a suspended coroutine) is
// not freed then: the free happens when its last BusyScope closes.

#include <QEvent>
#include <QPointer>

namespace kv {

// The message numbers of the client's main form, as Qt event types.
inline constexpr QEvent::Type WM_TRAYICON = QEvent::Type(0x8001);
inline constexpr QEvent::Type WM_FREEOBJECT = QEvent::Type(0x8002);
inline constexpr QEvent::Type WM_RUNUPDATER = QEvent::Type(0x8003);

class FreeObjectEvent : public QEvent
{
public:
    explicit FreeObjectEvent(QObject *object) : QEvent(WM_FREEOBJECT), m_object(object) {}
    QObject *object() const { return m_object.data(); }

private:
    QPointer<QObject> m_object;
};

// Mix-in for objects that may be posted for freeing while their own code is
// still on the stack.
class FreeGuarded
{
public:
    virtual ~FreeGuarded() = default;
    bool isBusy() const { return m_busy > 0; }

private:
    friend class BusyScope;
    friend bool handleFreeObject(QObject *receiver, QEvent *event);
    int m_busy = 0;
    QPointer<QObject> m_deferredTo;
    QObject *m_self = nullptr;
};

// Marks an object's code as running for the scope's life.
class BusyScope
{
public:
    BusyScope(QObject *self, FreeGuarded *guarded);
    ~BusyScope();
    BusyScope(const BusyScope &) = delete;
    BusyScope &operator=(const BusyScope &) = delete;

private:
    FreeGuarded *m_guarded;
};

// Posts the object to the receiver for freeing.
void postFreeObject(QObject *receiver, QObject *object);

// The receiver's handler: frees the object of a WM_FREEOBJECT event (an
// exception from its destructor is dropped) and returns true; returns false
// for any other event.
bool handleFreeObject(QObject *receiver, QEvent *event);

} // namespace kv
