#include "Application.h"
#include "Desktop.h"
#include "FormScript.h"
#include "MainWindow.h"
#include "NamedEvents.h"
#include "WindowChannel.h"

#include <QApplication>
#include <QScopeGuard>

int main(int argc, char *argv[])
{
    kv::prepareEnvironment();
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Kestrelvane Configure"));
    // The window's close runs the close steps first, then ends the run.
    app.setQuitOnLastWindowClosed(false);
    // Every run ends with "ConfigureWait" set, for a client that waits on
    // its account button.
    auto finished = qScopeGuard([] { kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigureWait)); });
    kv::installFormScriptFromEnvironment();

    TWrenfoldConfigure window(app.arguments().mid(1));
    QObject::connect(&window, &TWrenfoldConfigure::runFinished, &app, [&app, &window] { app.exit(window.ExitCode); });
    // Stopped from outside: the client must not wait for it.
    kv::installTerminationHandler([&app] {
        kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigReady));
        app.exit(0);
    });
    window.Start(kv::startShowMode());
    return app.exec();
}
