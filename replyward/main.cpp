#include "Application.h"
#include "MainWindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Replyward"));
    app.setQuitOnLastWindowClosed(true);
    MainWindow window;
    window.show();
    return app.exec();
}
