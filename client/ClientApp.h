#pragma once
// The client's application object. Exceptions that reach the event loop are
// never shown to the user: they go to the application-wide handler (one line
// in ErrorLog.txt), and so do those that escape a detached coroutine or a
// relay handler. kv::EAbort ends an operation silently.

#include <QApplication>

#include <exception>
#include <functional>

class TClientApplication : public QApplication
{
    Q_OBJECT
public:
    // Receives the class name of the object that reported the exception
    // and the exception's message.
    using Handler = std::function<void(const QString &senderClass, const QString &message)>;

    TClientApplication(int &argc, char **argv);
    ~TClientApplication() override;

    bool notify(QObject *receiver, QEvent *event) override;
    void setExceptionHandler(Handler handler) { m_handler = std::move(handler); }
    void handleException(const QString &senderClass, std::exception_ptr error);

private:
    Handler m_handler;
};

// Ends the client's event loop, whatever window is open: "Quit", WM_QUIT and
// SIGTERM all come here. (The application's own quit asks the windows first,
// and the main window only hides when asked to close.)
void RequestClientQuit();

// The message of an exception; false for a silent abort.
bool ExceptionMessage(std::exception_ptr error, QString *message);
