#include "Application.h"
#include "Await.h"
#include "KestrelvaneUpdate.h"
#include "NamedEvents.h"
#include "ReleaseSigning.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

// "--sign KEYFILE FOLDER": the maker signs a release; no window.
int signRelease(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4) {
        std::fprintf(stderr, "usage: UpdateKestrelvane --sign KEYFILE RELEASE-FOLDER\n");
        return 2;
    }
    try {
        const TSignedRelease release = SignRelease(arguments.at(2), arguments.at(3));
        for (const QString &name : release.Names)
            std::printf("signed %s\n", qPrintable(name));
        std::printf("public key %s\n", release.PublicKey.constData());
    } catch (const kv::Exception &e) {
        std::fprintf(stderr, "%s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && std::strcmp(argv[1], "--sign") == 0)
        return signRelease(argc, argv);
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
