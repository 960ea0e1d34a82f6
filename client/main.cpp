#include "Application.h"
#include "ClientApp.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Kestrelvane Client"));
    ClientApp client;
    if (!client.start())
        return 1;
    return app.exec();
}
