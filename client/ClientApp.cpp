#include "ClientApp.h"

namespace {
bool quitRequested = false;
}

void RequestClientQuit()
{
    quitRequested = true;
    QCoreApplication::exit(0);
}

bool ClientQuitRequested()
{
    return quitRequested;
}

bool TClientApplication::notify(QObject *receiver, QEvent *event)
{
    return guardedNotify(receiver, [&] { return QApplication::notify(receiver, event); });
}
