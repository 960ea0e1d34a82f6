#include "ClientExceptions.h"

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

TClientExceptions::TClientExceptions()
{
    kv::setUnhandledExceptionHandler([this](std::exception_ptr error) { handleException(QStringLiteral("TClient"), error); });
    relay::setExceptionHandler([this](const QString &senderClass, std::exception_ptr error) {
        handleException(senderClass, error);
    });
}

TClientExceptions::~TClientExceptions()
{
    kv::setUnhandledExceptionHandler({});
    relay::setExceptionHandler({});
}

void TClientExceptions::handleException(const QString &senderClass, std::exception_ptr error)
{
    QString message;
    if (!ExceptionMessage(error, &message))
        return;
    if (m_handler)
        m_handler(senderClass, message);
    else
        qWarning("%s: %s", qPrintable(senderClass), qPrintable(message));
}

void TClientExceptions::notifyFailed(QObject *receiver, std::exception_ptr error)
{
    handleException(receiver ? QString::fromLatin1(receiver->metaObject()->className()) : QStringLiteral("TApplication"),
                    error);
}

bool TClientCoreApplication::notify(QObject *receiver, QEvent *event)
{
    return guardedNotify(receiver, [&] { return QCoreApplication::notify(receiver, event); });
}
