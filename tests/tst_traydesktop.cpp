// The tray icon and the client window on a real X screen: the icon docks in
// a real tray host, shows its state, answers the host's clicks, and the menu
// and the window render as real windows. Skips where no virtual screen can
// be had.
#include "Application.h"
#include "ClientApp.h"
#include "ClientForm.h"
#include "JXUtil.h"
#include "RunningClient.h"
#include "TrayIcon.h"
#include "VirtualDesktop.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSet>
#include <QStyleHints>
#include <QTabWidget>
#include <QTest>

#include <functional>

namespace {

// How many of the picture's pixels are close to a colour.
int pixelsOf(const QImage &picture, QColor colour)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    int close = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - colour.red()) + qAbs(c.green() - colour.green()) + qAbs(c.blue() - colour.blue()) < 60)
                ++close;
        }
    }
    return close;
}

// Where the virtual desktop puts its tray host.
QRect trayHostArea()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QSize size = kvtest::VirtualDesktop::TrayHostSize;
    return {screen.right() + 1 - size.width(), screen.bottom() + 1 - size.height(), size.width(), size.height()};
}

int colourCount(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x)
            colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

QImage grabScreen(const QRect &area = {})
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (area.isNull())
        return screen->grabWindow(0).toImage();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
}

void keepScreenshot(const QImage &image, const QString &name)
{
    const QString folder = kvtest::VirtualDesktop::screenshotFolder();
    if (!folder.isEmpty())
        image.save(folder + QLatin1Char('/') + name);
}

// What the X server, the window manager and the tray host do comes in its
// own time; on a busy machine that can be seconds. The waits end as soon as
// the screen shows what is looked for.
constexpr int ScreenWaitMs = 30000;

// Whether the screen shows it within the wait. Each look is a new grab, and
// a tray host may repaint between two: the first look that shows it counts.
bool screenShows(const std::function<bool(const QImage &)> &shows, const QRect &area)
{
    return QTest::qWaitFor([&] { return shows(grabScreen(area)); }, ScreenWaitMs);
}

// Colours of the normal and the preview icon.
const QColor NormalBlue(0x1f, 0x5f, 0xa8);
const QColor PreviewAmber(0xe8, 0xa3, 0x17);

} // namespace

class TestTrayDesktop : public QObject
{
    Q_OBJECT
public:
    explicit TestTrayDesktop(kvtest::VirtualDesktop &desktop) : m_desktop(desktop) {}

private slots:
    void initTestCase();
    void iconDocksAndAnswersTheHostsClicks();
    void windowRendersAsARealWindow();
    void trayStartedLaterTakesTheIcon();
    void pagesAndHelpOpenFullyOnTheScreen_data();
    void pagesAndHelpOpenFullyOnTheScreen();

private:
    // The widget that the tray host embeds.
    static QWidget *trayWidget();
    kvtest::VirtualDesktop &m_desktop;
};

void TestTrayDesktop::initTestCase()
{
    if (!m_desktop.isRunning())
        QSKIP(qPrintable(QStringLiteral("No virtual screen: ") + m_desktop.missing()));
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), ScreenWaitMs);
}

QWidget *TestTrayDesktop::trayWidget()
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (QLatin1String(w->metaObject()->className()) == QLatin1String("QSystemTrayIconSys") && w->isVisible())
            return w;
    }
    return nullptr;
}

void TestTrayDesktop::iconDocksAndAnswersTheHostsClicks()
{
    RunningClient run;
    QVERIFY(run.start());
    QTRY_VERIFY_WITH_TIMEOUT(trayWidget(), ScreenWaitMs);
    // Once embedded, the icon does not know where the host put it: look at
    // the whole tray host instead.
    const QRect where = trayHostArea();
    QVERIFY2(screenShows([](const QImage &tray) { return pixelsOf(tray, NormalBlue) > 100; }, where),
             "the tray does not show the normal icon");

    // A right click on the icon opens the menu there.
    QWidget *icon = trayWidget();
    QCursor::setPos(where.center());
    QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
    QMenu *menu = run.client->PopupMenu1;
    QVERIFY(QTest::qWaitForWindowExposed(menu, ScreenWaitMs));
    QVERIFY(QGuiApplication::primaryScreen()->geometry().contains(menu->geometry()));
    QVERIFY((menu->geometry().center() - where.center()).manhattanLength() < 400);
    QTest::qWait(200);
    const QImage withMenu = grabScreen();
    keepScreenshot(withMenu, QStringLiteral("tray-menu.png"));
    // Its nine captions are drawn: far more than a blank panel's colours.
    QVERIFY(colourCount(withMenu.copy(menu->geometry())) > 20);
    menu->close();
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), ScreenWaitMs);

    // A left click arms the preview once no second click follows, and the
    // tray shows it.
    QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
    QTRY_COMPARE(run.icon()->IconState, 2);
    QVERIFY2(screenShows([](const QImage &tray) {
                 return pixelsOf(tray, PreviewAmber) > 100 && pixelsOf(tray, NormalBlue) < 20;
             }, where),
             "the tray does not show the preview icon");

    // A double click (its first click, then the double click that the second
    // becomes) shows the window and leaves the preview armed.
    QVERIFY(!run.client->isVisible());
    QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
    QTest::mouseDClick(icon, Qt::LeftButton, {}, icon->rect().center());
    QVERIFY(QTest::qWaitForWindowExposed(run.client.get(), ScreenWaitMs));
    QTest::qWait(QGuiApplication::styleHints()->mouseDoubleClickInterval() + 200);
    QCOMPARE(run.icon()->IconState, 2);
    keepScreenshot(grabScreen(), QStringLiteral("tray-double-click.png"));
}

void TestTrayDesktop::windowRendersAsARealWindow()
{
    RunningClient run;
    QVERIFY(run.start());
    TClient *client = run.client.get();
    client->Advanced1Click();
    QVERIFY(QTest::qWaitForWindowExposed(client, ScreenWaitMs));
    QTest::qWait(200);
    const QImage window = client->screen()->grabWindow(client->winId()).toImage();
    keepScreenshot(grabScreen(), QStringLiteral("client-window.png"));
    QCOMPARE(window.size(), client->size() * client->devicePixelRatio());
    // Tabs, frames and captions, not an empty rectangle.
    QVERIFY(colourCount(window) > 20);

    // The desktop gets the caption as it stands, nothing appended.
    QProcess windows;
    windows.start(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-tree")});
    if (!windows.waitForFinished(5000) || windows.exitCode() != 0)
        QSKIP("xwininfo cannot list the windows");
    const QByteArray caption = "\"Kestrelvane Client (v." + GetFileVersionString().toUtf8() + ")\": (";
    QVERIFY2(windows.readAllStandardOutput().contains(caption), caption.constData());
    client->close();
    QTRY_VERIFY_WITH_TIMEOUT(!client->isVisible(), ScreenWaitMs);
}

void TestTrayDesktop::trayStartedLaterTakesTheIcon()
{
    m_desktop.stopTrayHost();
    QTRY_VERIFY_WITH_TIMEOUT(!QSystemTrayIcon::isSystemTrayAvailable(), ScreenWaitMs);
    RunningClient run;
    QVERIFY(run.start());
    QCOMPARE(run.folder.read(QStringLiteral("ErrorLog.txt")).count("No system tray is available yet"), 1);
    QVERIFY(!trayWidget());

    QVERIFY(m_desktop.startTrayHost());
    QTRY_VERIFY_WITH_TIMEOUT(trayWidget(), ScreenWaitMs);
    QVERIFY2(screenShows([](const QImage &tray) { return pixelsOf(tray, NormalBlue) > 100; }, trayHostArea()),
             "the tray does not show the icon");
}

void TestTrayDesktop::pagesAndHelpOpenFullyOnTheScreen_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("plain") << QStringList();
    QTest::newRow("SHOW") << QStringList{QStringLiteral("SHOW")};
}

void TestTrayDesktop::pagesAndHelpOpenFullyOnTheScreen()
{
    QFETCH(QStringList, args);
    RunningClient run;
    QVERIFY(run.start(1, {}, args));
    TClient *client = run.client.get();
    const QString suffix = args.isEmpty() ? QString() : QStringLiteral("-show");
    // Opened from the tray, whose icon is in the bottom right corner.
    QCursor::setPos(trayHostArea().center());
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const char *pages[] = {"Choices", "Settings", "Advanced"};
    client->Configure1Click();
    QVERIFY(QTest::qWaitForWindowExposed(client, ScreenWaitMs));
    for (int i = 0; i < 3; ++i) {
        client->PageControl1->setCurrentIndex(i);
        QTest::qWait(300);
        QVERIFY2(screen.contains(client->frameGeometry()), pages[i]);
        keepScreenshot(grabScreen(), QStringLiteral("page-%1%2.png").arg(QString::fromLatin1(pages[i]).toLower(), suffix));
    }
    client->HelpF11Click();
    QWidget *help = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((help = [] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle() == QLatin1String("Kestrelvane Help"))
                return w;
        }
        return static_cast<QWidget *>(nullptr);
    }()), ScreenWaitMs);
    QVERIFY(QTest::qWaitForWindowExposed(help, ScreenWaitMs));
    QTest::qWait(300);
    QVERIFY(screen.contains(help->frameGeometry()));
    keepScreenshot(grabScreen(), QStringLiteral("help%1.png").arg(suffix));
    help->close();
    client->close();
}

int main(int argc, char *argv[])
{
    // Before the application object, which connects to the screen it sets.
    kvtest::VirtualDesktop desktop;
    desktop.start();
    TClientApplication app(argc, argv);
    kv::setupApplication(app, QStringLiteral("Kestrelvane Client"));
    TestTrayDesktop test(desktop);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_traydesktop.moc"
