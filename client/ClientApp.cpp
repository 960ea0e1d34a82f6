#include "ClientApp.h"

#include "Await.h"
#include "BBSocket.h"
#include "Exceptions.h"

bool ExceptionMessage(std::exception_ptr error, QString *message)
{
    try {
        std::rethrow_exception(error);
    } catch (const kv::EAbort &) {
        return false;
    } catch (const kv::Exception &e) {
        *message = e.message();
    } catch (const std::exception &e) {
        *message = QString::fromUtf8(e.what());
    } catch (...) {
        *message = QStringLiteral("Unknown exception");
    }
    return true;
}

void RequestClientQuit()
{
    QCoreApplication::exit(0);
}

TClientApplication::TClientApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    kv::setUnhandledExceptionHandler([this](std::exception_ptr error) { handleException(QStringLiteral("TClient"), error); });
    relay::setExceptionHandler([this](const QString &senderClass, std::exception_ptr error) {
        handleException(senderClass, error);
    });
}

TClientApplication::~TClientApplication()
{
    kv::setUnhandledExceptionHandler({});
    relay::setExceptionHandler({});
}

void TClientApplication::handleException(const QString &senderClass, std::exception_ptr error)
{
    QString message;
    if (!ExceptionMessage(error, &message))
        return;
    if (m_handler)
        m_handler(senderClass, message);
    else
        qWarning("%s: %s", qPrintable(senderClass), qPrintable(message));
}

bool TClientApplication::notify(QObject *receiver, QEvent *event)
{
    kv::DispatchScope dispatch;
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        handleException(receiver ? QString::fromLatin1(receiver->metaObject()->className())
                                 : QStringLiteral("TApplication"),
                        std::current_exception());
    }
    return false;
}
