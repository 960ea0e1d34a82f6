#include "Application.h"
#include "FormScript.h"
#include "Replyward.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    kv::prepareEnvironment();
    QApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Replyward"));
    app.setQuitOnLastWindowClosed(true);
    TReplyward window;
    window.show();
    kv::installFormScriptFromEnvironment();
    return app.exec();
}
