#include "Application.h"
#include "Await.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "Dialogs.h"
#include "NamedEvents.h"
#include "WindowChannel.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    kv::prepareEnvironment();
    TClientApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Kestrelvane Client"));

    // Only one client: this comes before anything else starts.
    kv::NamedLock running(QString::fromLatin1(kv::events::Running));
    if (!running.tryAcquire()) {
        // Said on standard error too, and nowhere else: the running client's
        // files are not this process's to write.
        const QString text = QStringLiteral("Only one Kestrelvane Client can run at a time.");
        std::fprintf(stderr, "%s\n", qPrintable(text));
        if (!dynamic_cast<kv::HeadlessDialogs *>(&kv::dialogs()))
            kv::dialogs().showMessage(text);
        return 1;
    }

    // The main window as the other programs see it: WM_QUIT and SIGTERM
    // end the event loop, then the form's shutdown runs.
    kv::WindowChannel window(QStringLiteral("TClient"));
    window.listen();
    QObject::connect(&window, &kv::WindowChannel::quitRequested, &app, &RequestClientQuit);
    kv::installTerminationHandler(&RequestClientQuit);

    auto *client = new TClient(app.arguments().mid(1));
    app.setExceptionHandler([client](const QString &senderClass, const QString &message) {
        if (Client)
            client->AppException(senderClass, message);
    });
    QObject::connect(client, &TClient::terminateRequested, &app, &RequestClientQuit, Qt::QueuedConnection);
    kv::spawn(client->FormCreate());

    const int result = ClientQuitRequested() ? 0 : app.exec();
    window.close();
    app.setExceptionHandler({});
    delete client;
    // Pairs of the closed listeners are freed, and sessions that were still
    // waiting finish and are freed, through posted events; the event loop
    // has ended, so they are sent now, as long as new ones follow.
    for (int round = 0; round < 20; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    running.release();
    return result;
}
