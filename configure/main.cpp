#include "Application.h"
#include "MainWindow.h"
#include "NamedEvents.h"

#include <QApplication>
#include <QScopeGuard>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Configure"));
    app.setQuitOnLastWindowClosed(true);
    // Every run ends with "ConfigureWait" set, for a client that waits on
    // its account button.
    auto finished = qScopeGuard([] { kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigureWait)); });

    // The client starts a hidden "SETUP" run at each start and waits for
    // "ConfigReady". There is nothing to re-check yet: the run is done.
    if (app.arguments().value(1).toUpper() == QLatin1String("SETUP")) {
        kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigReady));
        return 0;
    }
    MainWindow window;
    window.show();
    const int result = app.exec();
    kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigReady));
    return result;
}
