#include "Help.h"

#include "Application.h"

#include <QKeyEvent>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>

namespace kv {

namespace {

// Escape closes the window, as it does a dialog.
class THelpWindow : public QTextBrowser
{
public:
    using QTextBrowser::QTextBrowser;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
            close();
            return;
        }
        QTextBrowser::keyPressEvent(event);
    }
};

} // namespace

void showHelp(const QString &topic, QWidget *parent)
{
    static QPointer<QTextBrowser> window;
    const bool opening = !window || !window->isVisible();
    if (!window) {
        window = new THelpWindow(parent);
        window->setWindowFlag(Qt::Window);
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(QStringLiteral("Kestrelvane Help"));
        window->setOpenExternalLinks(true);
        window->resize(640, 520);
    }
    const QString page = topic.isEmpty() ? QStringLiteral("index") : topic;
    window->setSource(QUrl(QStringLiteral("qrc:/help/%1.html").arg(page)));
    if (opening)
        placeOnScreen(window);
    window->show();
    window->raise();
    window->activateWindow();
}

} // namespace kv
