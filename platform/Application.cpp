#include "Application.h"

#include "BuildConfig.h"
#include "Dialogs.h"

#include <QApplication>

namespace kv {

namespace {
QString &title()
{
    static QString name;
    return name;
}
} // namespace

void setupApplication(QApplication &app, const QString &displayName)
{
    app.setOrganizationName(QStringLiteral("Kestrelvane"));
    title() = displayName;
    app.setApplicationVersion(QString::fromLatin1(build::Version));
    app.setQuitOnLastWindowClosed(false);
    installDialogsFromEnvironment();
}

QString applicationTitle()
{
    return title();
}

} // namespace kv
