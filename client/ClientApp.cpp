#include "ClientApp.h"

void RequestClientQuit()
{
    QCoreApplication::exit(0);
}

bool TClientApplication::notify(QObject *receiver, QEvent *event)
{
    return guardedNotify(receiver, [&] { return QApplication::notify(receiver, event); });
}
