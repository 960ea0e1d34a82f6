#include "Application.h"
#include "MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Update Kestrelvane"));
    app.setQuitOnLastWindowClosed(true);
    MainWindow window;
    window.show();
    return app.exec();
}
