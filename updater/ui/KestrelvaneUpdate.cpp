#include "KestrelvaneUpdate.h"

#include "Await.h"
#include "BigHint.h"
#include "Dialogs.h"
#include "ErrorLog.h"
#include "Help.h"
#include "JXEditValue.h"
#include "ProgramFolder.h"
#include "Sentlist.h"
#include "SkinManager.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDate>
#include <QDir>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QScreen>
#include <QShortcut>
#include <QStyle>
#include <QStatusBar>
#include <QToolButton>
#include <QVBoxLayout>

using namespace std::chrono_literals;

TKestrelvaneUpdate::TKestrelvaneUpdate(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("KestrelvaneUpdate"));
    setWindowTitle(QStringLiteral("Kestrelvane Update"));

    lLastChecked = new QLabel(QStringLiteral("Last Checked: Never"), this);
    lLastVersion = new QLabel(QStringLiteral("Last Version: "), this);
    lScheduledUpdate = new QLabel(QStringLiteral("Scheduled Update"), this);
    lScheduledUpdate->setStyleSheet(QStringLiteral("QLabel { color: navy; background: yellow; padding: 2px 6px; }"));
    QFont scheduled(QStringLiteral("Arial Black"), 10, QFont::Black);
    lScheduledUpdate->setFont(scheduled);
    lScheduledUpdate->hide();
    Label1 = new QLabel(QStringLiteral("Current Messages"), this);
    RichEdit1 = new QPlainTextEdit(this);
    RichEdit1->setReadOnly(true);
    RichEdit1->setLineWrapMode(QPlainTextEdit::NoWrap);
    RichEdit1->setMinimumSize(440, 180);

    Panel1 = new QWidget(this);
    Button1 = new QPushButton(QStringLiteral("Check && Update"), Panel1);
    Button1->setToolTip(QStringLiteral("Check and Update only if necessary"));
    Button3 = new QPushButton(QStringLiteral("Force Re-Update"), Panel1);
    Button3->setToolTip(QStringLiteral("Re-update even if current"));
    Button2 = new QPushButton(QStringLiteral("Quit"), Panel1);
    Button2->setToolTip(QStringLiteral("Exit this Dialog"));
    GroupBox1 = new QGroupBox(QStringLiteral("Automatic Update Options"), Panel1);
    Label2 = new QLabel(QStringLiteral("Automatic Update every "), GroupBox1);
    evAutoDays = new TJXEditValue(GroupBox1);
    evAutoDays->setObjectName(QStringLiteral("evAutoDays"));
    evAutoDays->setFixedWidth(40);
    evAutoDays->setAlignment(Qt::AlignRight);
    evAutoDays->setToolTip(QStringLiteral("Set Automatic Update Interval.  Set Zero for no automatic updating,"));
    UpDownUp = new QToolButton(GroupBox1);
    UpDownUp->setArrowType(Qt::UpArrow);
    UpDownDown = new QToolButton(GroupBox1);
    UpDownDown->setArrowType(Qt::DownArrow);
    for (QToolButton *arrow : {UpDownUp, UpDownDown}) {
        arrow->setFixedSize(16, 11);
        arrow->setAutoRepeat(true);
    }
    Label3 = new QLabel(QStringLiteral("Day(s)"), GroupBox1);
    rgVisibleUpdate = new QGroupBox(QStringLiteral("Hide Auto-Update Screens?"), GroupBox1);
    rgVisibleUpdate->setToolTip(QStringLiteral("Suppress Update Installation Screens"));
    rbVisibleNo = new QRadioButton(QStringLiteral("NO"), rgVisibleUpdate);
    rbVisibleYes = new QRadioButton(QStringLiteral("YES"), rgVisibleUpdate);
    rgVisibleUpdate->setEnabled(false);

    auto *arrows = new QVBoxLayout;
    arrows->setSpacing(0);
    arrows->addWidget(UpDownUp);
    arrows->addWidget(UpDownDown);
    auto *interval = new QHBoxLayout;
    interval->addWidget(Label2);
    interval->addWidget(evAutoDays);
    interval->setSpacing(2);
    interval->addLayout(arrows);
    interval->addSpacing(4);
    interval->addWidget(Label3);
    interval->addStretch();
    auto *radio = new QHBoxLayout(rgVisibleUpdate);
    radio->addWidget(rbVisibleNo);
    radio->addWidget(rbVisibleYes);
    radio->addStretch();
    auto *options = new QVBoxLayout(GroupBox1);
    options->addLayout(interval);
    options->addWidget(rgVisibleUpdate);
    auto *buttons = new QVBoxLayout;
    buttons->addWidget(Button1);
    buttons->addWidget(Button3);
    buttons->addWidget(Button2);
    buttons->addStretch();
    auto *panel = new QHBoxLayout(Panel1);
    panel->setContentsMargins(0, 0, 0, 0);
    panel->addLayout(buttons);
    panel->addWidget(GroupBox1, 1);

    // Laid over the buttons while a file comes in.
    Animate1 = new QWidget(this);
    auto *busy = new QProgressBar(Animate1);
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setFixedWidth(240);
    auto *busyLayout = new QHBoxLayout(Animate1);
    busyLayout->addWidget(busy, 0, Qt::AlignCenter);
    Animate1->hide();

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setSizeGripEnabled(false);

    auto *top = new QHBoxLayout;
    auto *checks = new QVBoxLayout;
    checks->addWidget(lLastChecked);
    checks->addWidget(lLastVersion);
    top->addLayout(checks);
    top->addStretch();
    top->addWidget(lScheduledUpdate, 0, Qt::AlignTop);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 0);
    layout->addLayout(top);
    layout->addWidget(Label1);
    layout->addWidget(RichEdit1, 1);
    layout->addWidget(Panel1);
    layout->addWidget(Animate1);
    layout->addWidget(StatusBar1);
    layout->setSizeConstraint(QLayout::SetFixedSize);

    connect(Button1, &QPushButton::clicked, this, [this] { kv::spawn(Button1Click(Button1)); });
    connect(Button3, &QPushButton::clicked, this, &TKestrelvaneUpdate::Button3Click);
    connect(Button2, &QPushButton::clicked, this, &QWidget::close);
    connect(evAutoDays, &QLineEdit::textChanged, this, &TKestrelvaneUpdate::evAutoDaysChange);
    connect(UpDownUp, &QToolButton::clicked, this,
            [this] { evAutoDays->SetValueInt(std::min(30, evAutoDays->AsInteger() + 1)); });
    connect(UpDownDown, &QToolButton::clicked, this,
            [this] { evAutoDays->SetValueInt(std::max(0, evAutoDays->AsInteger() - 1)); });
    evAutoDays->SetValueInt(Flow.AutoUpdateDays);
    rbVisibleYes->setChecked(true);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { kv::showHelp(QStringLiteral("updater"), this); });
}

TKestrelvaneUpdate::~TKestrelvaneUpdate() = default;

QCoro::Task<> TKestrelvaneUpdate::FormCreate(QStringList arguments)
{
    QPointer<TKestrelvaneUpdate> self(this);
    // The data stays in the program folder; the programs are replaced
    // where they are, beside this one.
    Flow.AppDir = kv::programFolder();
    Flow.InstallDir = kv::programsFolder();
    // An install that was cut off in the middle is put right first; the
    // client it stopped is started again as this run ends.
    co_await Flow.FinishInterruptedInstall();
    if (!self)
        co_return;
    const bool connected = co_await Flow.CheckConnection();
    if (!self)
        co_return;
    if (!connected) {
        // Nothing is written back at the end. A scheduled run that was not
        // due ends quietly, and a due one says so once a day, not at every
        // start of the client.
        Flow.ReadArguments(arguments);
        if (Flow.Silent) {
            Flow.LoadUpdaterSettings();
            const int today = TodayDayNumber();
            if (!Flow.SilentRunDue(today) || !Flow.ClaimScheduledFailureNotice(today)) {
                Flow.RestartClient();
                emit finished();
                co_return;
            }
        }
        co_await ShowNoConnection();
        if (self) {
            Flow.RestartClient();
            emit finished();
        }
        co_return;
    }
    QDir::setCurrent(Flow.AppDir);
    kv::SkinManager skin;
    skin.SetSkinName(Flow.SkinName());
    Flow.LoadUpdaterSettings();
    evAutoDays->SetValueInt(Flow.AutoUpdateDays);
    (Flow.VisibleUpdate == 0 ? rbVisibleNo : rbVisibleYes)->setChecked(true);
    Flow.Silent = false;
    Flow.ReadArguments(arguments);

    if (Flow.Silent) {
        if (!Flow.SilentRunDue(TodayDayNumber())) {
            Flow.RestartClient();
            emit finished();
            co_return;
        }
        lScheduledUpdate->show();
    }
    ShowLastCheck(Flow.LastVersion, Flow.LastChecked);
    if (Flow.Silent && Flow.VisibleUpdate == 1) {
        showMinimized();
        // WM_STARTUPDATE: the run starts from the event loop.
        QMetaObject::invokeMethod(this, [this] { kv::spawn(Button1Click(nullptr)); }, Qt::QueuedConnection);
    } else {
        ShowInformation();
        adjustSize();
        if (QScreen *screen = QGuiApplication::primaryScreen())
            move(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(), screen->availableGeometry()).topLeft());
        show();
    }
}

QCoro::Task<> TKestrelvaneUpdate::ShowNoConnection()
{
    TBigHint hint(QStringLiteral("INTERNET CONNECTION not available for Kestrelvane update."), 10, 0);
    for (int tick = 0; tick < 11; ++tick) {
        hint.Blink();
        co_await kv::sleepFor(TUpdateFlow::Scaled(1000ms));
    }
}

void TKestrelvaneUpdate::ShowInformation()
{
    const QString news = Flow.LocalNews();
    if (!news.isEmpty())
        RichEdit1->setPlainText(news);
}

QCoro::Task<> TKestrelvaneUpdate::Button1Click(QAbstractButton *sender)
{
    if (m_updating)
        co_return;
    QPointer<TKestrelvaneUpdate> self(this);
    m_updating = true;
    if (sender)
        Flow.Silent = false;
    if (Flow.Silent)
        FBigHint = std::make_unique<TBigHint>(QStringLiteral("Updating Kestrelvane from Internet"), 8, 100);
    Panel1->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    RichEdit1->clear();
    QString error;
    try {
        co_await Flow.RunUpdate(this);
    } catch (const kv::Exception &e) {
        error = e.message();
    }
    QApplication::restoreOverrideCursor();
    if (!self)
        co_return;
    FBigHint.reset();
    Panel1->setEnabled(true);
    if (!error.isEmpty()) {
        ShowStatus(error);
        if (Flow.Silent) {
            // Nobody waits for a box in a scheduled run: the run ends and
            // frees "UpdaterRunning", and the error stays in the log.
            kv::appendErrorLog(Flow.AppDir, QStringLiteral("Update: ") + error);
        } else {
            kv::dialogs().showMessage(error);
        }
    }
    Flow.StartAnnounce();
    m_updating = false;
    emit updateEnded();
    if (Flow.Silent || m_closeWanted)
        close();
}

void TKestrelvaneUpdate::Button3Click()
{
    if (m_updating)
        return;
    Flow.CurrentVersion = QStringLiteral("xxx");
    kv::spawn(Button1Click(Button3));
}

void TKestrelvaneUpdate::evAutoDaysChange()
{
    rgVisibleUpdate->setEnabled(evAutoDays->AsInteger() != 0);
}

void TKestrelvaneUpdate::FormActivate()
{
    // Once per window (the box's own closing activates the window again),
    // and not in a scheduled run, which nobody has asked for.
    if (m_newInstallTold || !Flow.SettingsLoaded || Flow.LastChecked != 0 || m_updating || Flow.Silent)
        return;
    m_newInstallTold = true;
    kv::dialogs().showMessage(QStringLiteral(
            "Yours appears to be a new installation.\r\nAn update at this time is strongly recommended.\r\n\r\n"
            "This is also a good time to select your\r\nauto-update options on this screen."));
}

void TKestrelvaneUpdate::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        FormActivate();
    QWidget::changeEvent(event);
}

void TKestrelvaneUpdate::closeEvent(QCloseEvent *event)
{
    if (m_updating) {
        // Files are being put in place: the window closes when the run ends.
        m_closeWanted = true;
        event->ignore();
        return;
    }
    event->accept();
    if (m_closed)
        return;
    m_closed = true;
    Flow.RestartClient();
    StoreOptions();
    Flow.SaveUpdaterSettings();
    emit finished();
}

void TKestrelvaneUpdate::StoreOptions()
{
    Flow.AutoUpdateDays = std::clamp(evAutoDays->AsInteger(), 0, 30);
    Flow.VisibleUpdate = rbVisibleNo->isChecked() ? 0 : 1;
}

void TKestrelvaneUpdate::ShowStatus(const QString &text)
{
    StatusBar1->showMessage(text);
}

void TKestrelvaneUpdate::DownloadProgress(int state)
{
    if (Flow.Silent) {
        if (state == TWinInet::psBlock && FBigHint)
            FBigHint->Blink();
        return;
    }
    if (state == TWinInet::psStarted) {
        Panel1->hide();
        Animate1->setFixedHeight(Panel1->height());
        Animate1->show();
    } else if (state == TWinInet::psEnded) {
        Animate1->hide();
        Panel1->show();
    }
}

void TKestrelvaneUpdate::ShowNews(const QString &text)
{
    RichEdit1->setPlainText(text);
}

void TKestrelvaneUpdate::ShowLastCheck(const QString &version, int day)
{
    const QString separator = QStringLiteral("/");
    lLastChecked->setText(QStringLiteral("Last Checked: ")
                          + (day == 0 ? QStringLiteral("Never")
                                      : QDate(1899, 12, 30).addDays(day).toString(
                                            QStringLiteral("MM%1dd%1yyyy").arg(separator))));
    lLastVersion->setText(QStringLiteral("Last Version: ") + version);
}
