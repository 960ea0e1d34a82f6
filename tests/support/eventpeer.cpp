// A second process for the tests of the cross-process events and of the
// client window's quit channel. One command per run:
//   lock NAME        take the named lock, print "locked" (or "busy"), hold it
//                    until stdin closes
//   isset NAME       print 1 when the named lock is held by anyone, else 0
//   setflag NAME     set the named flag
//   waitflag NAME MS wait for the flag; print "set" or "timeout"
//   window CLASS     answer as a window of that class; print "ready"; exit 0
//                    with "quit" when WM_QUIT comes, or on SIGTERM
//   postquit CLASS   post WM_QUIT; print "posted" or "none"
#include "NamedEvents.h"
#include "WindowChannel.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2)
        return 2;
    const QString command = args.at(0);
    const QString name = args.at(1);
    auto say = [](const char *text) {
        std::printf("%s\n", text);
        std::fflush(stdout);
    };

    if (command == QLatin1String("lock")) {
        kv::NamedLock lock(name);
        if (!lock.tryAcquire()) {
            say("busy");
            return 1;
        }
        say("locked");
        char buffer[64];
        while (::read(0, buffer, sizeof buffer) > 0) {
        }
        return 0;
    }
    if (command == QLatin1String("isset")) {
        say(kv::NamedLock::isSet(name) ? "1" : "0");
        return 0;
    }
    if (command == QLatin1String("setflag")) {
        kv::NamedFlag::set(name);
        return 0;
    }
    if (command == QLatin1String("waitflag")) {
        const int ms = args.value(2).toInt();
        say(kv::NamedFlag::waitBlocking(name, std::chrono::milliseconds(ms)) ? "set" : "timeout");
        return 0;
    }
    if (command == QLatin1String("window")) {
        kv::WindowChannel window(name);
        if (!window.listen())
            return 1;
        QObject::connect(&window, &kv::WindowChannel::quitRequested, &app, [&] {
            say("quit");
            app.quit();
        });
        kv::installTerminationHandler([&] {
            say("quit");
            app.quit();
        });
        say("ready");
        return app.exec();
    }
    if (command == QLatin1String("postquit")) {
        say(kv::postQuitToWindow(name) ? "posted" : "none");
        return 0;
    }
    return 2;
}
