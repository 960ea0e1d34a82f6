#include "Application.h"
#include "Await.h"
#include "KestrelvaneUpdate.h"
#include "NamedEvents.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    kv::prepareEnvironment();
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Kestrelvane Update"));
    app.setQuitOnLastWindowClosed(false);

    // Set for as long as this updater runs: the client starts no updater
    // meanwhile and waits for it before it puts a new updater in place.
    kv::NamedLock running(QString::fromLatin1(kv::events::UpdaterRunning));
    if (!running.tryAcquire())
        return 0; // another updater is at work

    TKestrelvaneUpdate window;
    QObject::connect(&window, &TKestrelvaneUpdate::finished, &app, &QApplication::quit, Qt::QueuedConnection);
    kv::spawn(window.FormCreate(app.arguments().mid(1)));
    const int result = app.exec();
    running.release();
    return result;
}
