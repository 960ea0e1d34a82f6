/*
 * Frees objects through posted events, but waits while an object's code is running. BusyScope
 * counts the open scopes in the object's FreeGuarded part. handleFreeObject records the receiver
 * for a busy object instead of deleting it, and closing the last scope posts the free again. The
 * QPointer inside the event turns a post of an object already deleted into no action.
 */
#include "Posted.h"

#include <QCoreApplication>

namespace kv {

BusyScope::BusyScope(QObject *self, FreeGuarded *guarded) : m_guarded(guarded)
{
    m_guarded->m_self = self;
    ++m_guarded->m_busy;
}

BusyScope::~BusyScope()
{
    if (--m_guarded->m_busy == 0 && m_guarded->m_deferredTo) {
        QObject *receiver = m_guarded->m_deferredTo;
        m_guarded->m_deferredTo = nullptr;
        postFreeObject(receiver, m_guarded->m_self);
    }
}

void postFreeObject(QObject *receiver, QObject *object)
{
    if (receiver && object)
        QCoreApplication::postEvent(receiver, new FreeObjectEvent(object));
}

bool handleFreeObject(QObject *receiver, QEvent *event)
{
    if (event->type() != WM_FREEOBJECT)
        return false;
    auto *free = static_cast<FreeObjectEvent *>(event);
    QObject *object = free->object();
    if (!object)
        return true; // already freed
    if (auto *guarded = dynamic_cast<FreeGuarded *>(object); guarded && guarded->isBusy()) {
        guarded->m_self = object;
        // Freed when its last scope closes.
        guarded->m_deferredTo = receiver;
        return true;
    }
    try {
        delete object;
    } catch (...) {
        // A destructor that throws must not take the event loop down.
    }
    return true;
}

} // namespace kv
