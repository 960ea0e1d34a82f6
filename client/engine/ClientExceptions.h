#pragma once
// Where the client's exceptions go. Those that reach the event loop are
// never shown to the user: they go to one handler (one line in
// ErrorLog.txt), and so do those that escape a detached coroutine or a
// relay handler. kv::EAbort ends an operation silently. The application
// object, with a window (TClientApplication) or without (TClientCoreApplication),
// is one of these.

#include "Await.h"

#include <QCoreApplication>
#include <QString>

#include <exception>
#include <functional>

class TClientExceptions
{
public:
    // Receives the class name of the object that reported the exception
    // and the exception's message.
    using Handler = std::function<void(const QString &senderClass, const QString &message)>;

    TClientExceptions();
    virtual ~TClientExceptions();
    TClientExceptions(const TClientExceptions &) = delete;
    TClientExceptions &operator=(const TClientExceptions &) = delete;

    void setExceptionHandler(Handler handler) { m_handler = std::move(handler); }
    void handleException(const QString &senderClass, std::exception_ptr error);

protected:
    // The application's notify, its exceptions handled.
    template <class Notify>
    bool guardedNotify(QObject *receiver, Notify notify)
    {
        kv::DispatchScope dispatch;
        try {
            return notify();
        } catch (...) {
            notifyFailed(receiver, std::current_exception());
        }
        return false;
    }

private:
    void notifyFailed(QObject *receiver, std::exception_ptr error);

    Handler m_handler;
};

// The client's application object without windows.
class TClientCoreApplication : public QCoreApplication, public TClientExceptions
{
public:
    TClientCoreApplication(int &argc, char **argv) : QCoreApplication(argc, argv) {}
    bool notify(QObject *receiver, QEvent *event) override;
};

// The message of an exception; false for a silent abort.
bool ExceptionMessage(std::exception_ptr error, QString *message);
