#include "Application.h"

#include "BuildConfig.h"
#include "Dialogs.h"

#include <QApplication>

namespace kv {

void setupApplication(QApplication &app, const QString &displayName)
{
    app.setOrganizationName(QStringLiteral("Kestrelvane"));
    app.setApplicationDisplayName(displayName);
    app.setApplicationVersion(QString::fromLatin1(build::Version));
    app.setQuitOnLastWindowClosed(false);
    installDialogsFromEnvironment();
}

} // namespace kv
