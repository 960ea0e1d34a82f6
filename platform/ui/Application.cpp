#include "Application.h"

#include "BuildConfig.h"
#include "QtDialogs.h"
#include "ProgramFolder.h"

#include <QApplication>
#include <QCursor>
#include <QFile>
#include <QScreen>
#include <QWidget>

namespace kv {

namespace {
// Platform plug-in messages that say nothing a user can act on.
bool platformChatter(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtFatalMsg || type == QtCriticalMsg)
        return false;
    const QLatin1String category(context.category ? context.category : "");
    return category.startsWith(QLatin1String("qt.qpa")) || message.startsWith(QLatin1String("This plugin does not support"));
}

QtMessageHandler &previousHandler()
{
    static QtMessageHandler handler = nullptr;
    return handler;
}

void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (platformChatter(type, context, message))
        return;
    previousHandler()(type, context, message);
}
} // namespace

void prepareEnvironment()
{
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeFolder()));
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES") && qEnvironmentVariable("KV_QT_MESSAGES") != QLatin1String("1")) {
        qputenv("QT_LOGGING_RULES", "qt.qpa.*=false");
        previousHandler() = qInstallMessageHandler(quietHandler);
    }
}

void placeOnScreen(QWidget *window)
{
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    // The frame is known once the window manager has framed the window;
    // before that, a title bar and a thin border are assumed.
    QMargins frame(4, 28, 4, 4);
    if (window->isVisible() && window->frameGeometry() != window->geometry()) {
        const QRect outer = window->frameGeometry();
        const QRect inner = window->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    const QSize room = area.size().shrunkBy(frame);
    // The size the window will show at: at least what its layout needs.
    if (window->layout())
        window->resize(window->size().expandedTo(window->minimumSizeHint()));
    QSize size = window->size();
    if (size.width() > room.width() || size.height() > room.height())
        window->resize(size.boundedTo(room).expandedTo(window->minimumSize()));
    // The window itself centred; with its frame, kept inside the screen.
    QRect inner(QPoint(0, 0), window->size());
    inner.moveCenter(area.center());
    QRect outer = inner.marginsAdded(frame);
    outer.moveLeft(std::max(area.left(), std::min(outer.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::max(area.top(), std::min(outer.top(), area.bottom() + 1 - outer.height())));
    // setGeometry places the window inside its frame on every platform.
    window->setGeometry(outer.marginsRemoved(frame));
}

void setupApplication(QApplication &app, const QString &displayName)
{
    app.setOrganizationName(QStringLiteral("Kestrelvane"));
    setApplicationTitle(displayName);
    setDefaultDialogs([]() -> std::unique_ptr<DialogProvider> {
        if (windowsCanBeShown())
            return std::make_unique<QtDialogs>();
        return std::make_unique<HeadlessDialogs>();
    });
    app.setApplicationVersion(QString::fromLatin1(build::Version));
    app.setQuitOnLastWindowClosed(false);
    installDialogsFromEnvironment();
}

} // namespace kv
