#include "MainWindow.h"

#include "Application.h"
#include "AutoStart.h"
#include "Await.h"
#include "ChangedFiles.h"
#include "QtDialogs.h"
#include "Help.h"
#include "ManualAcct.h"
#include "NamedEvents.h"
#include "ProgramFolder.h"
#include "RunningPrograms.h"
#include "SecurityQuestion.h"
#include "ServerComTest.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScopeGuard>
#include <QShortcut>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int RowRole = Qt::UserRole;

QString pendingLabel(const TWrenfoldConfigure &window, int index)
{
    if (!window.IsPending(index))
        return {};
    return window.CheckListBox1->item(index)->checkState() == Qt::Checked ? QStringLiteral("connect")
                                                                          : QStringLiteral("disconnect");
}

// Pending changes in italics with a red "connect" or "disconnect"; the
// reason beside an account that could not be connected.
class AccountItemDelegate : public QStyledItemDelegate
{
public:
    explicit AccountItemDelegate(TWrenfoldConfigure *window) : QStyledItemDelegate(window), m_window(window) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyleOptionViewItem item(option);
        const QString label = pendingLabel(*m_window, index.row());
        item.font.setItalic(!label.isEmpty());
        QStyledItemDelegate::paint(painter, item, index);
        QString note = label;
        QColor fill(Qt::red);
        if (note.isEmpty()) {
            note = m_window->ItemNotes.value(index.data().toString());
            fill = QColor(0xff, 0xd0, 0x80);
        }
        if (note.isEmpty())
            return;
        const QRect rect = option.rect.adjusted(option.rect.width() - 90, 1, -1, -1);
        painter->save();
        painter->fillRect(rect, fill);
        painter->setPen(Qt::black);
        painter->drawText(rect.adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, note);
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        size.setHeight(21);
        return size;
    }

private:
    TWrenfoldConfigure *m_window;
};

QPixmap pictureOfTheProduct()
{
    QPixmap picture(560, 300);
    QPainter painter(&picture);
    QLinearGradient sky(0, 0, 0, 300);
    sky.setColorAt(0, QColor(0x1c, 0x3f, 0x7a));
    sky.setColorAt(1, QColor(0x8c, 0xb4, 0xe0));
    painter.fillRect(picture.rect(), sky);
    painter.setRenderHint(QPainter::Antialiasing);
    // A kestrel's outline over the vane.
    painter.setPen(QPen(Qt::white, 3));
    QPainterPath bird;
    bird.moveTo(200, 120);
    bird.quadTo(250, 80, 280, 110);
    bird.quadTo(310, 80, 360, 120);
    painter.drawPath(bird);
    painter.drawLine(280, 110, 280, 200);
    painter.drawLine(240, 200, 320, 200);
    QFont font = painter.font();
    font.setPixelSize(36);
    font.setBold(true);
    painter.setFont(font);
    painter.drawText(QRect(0, 210, 560, 50), Qt::AlignCenter, QStringLiteral("Kestrelvane"));
    font.setPixelSize(14);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(0, 255, 560, 30), Qt::AlignCenter, QStringLiteral("Checking your mail accounts..."));
    return picture;
}

} // namespace

TWrenfoldConfigure::TWrenfoldConfigure(QStringList arguments, QWidget *parent)
    : QWidget(parent), m_arguments(std::move(arguments))
{
    setObjectName(QStringLiteral("WrenfoldConfigure"));
    setWindowTitle(QStringLiteral("Kestrelvane Configuration"));

    PageControl1 = new QStackedWidget(this);
    TabSheet1 = new QWidget;
    TabSheet2 = new QWidget;
    PageControl1->addWidget(TabSheet1);
    PageControl1->addWidget(TabSheet2);

    Label1 = new QLabel(QStringLiteral("eMail Accounts Found:"), TabSheet1);
    QFont bold = Label1->font();
    bold.setBold(true);
    Label1->setFont(bold);
    Label2 = new QLabel(TabSheet1);
    Label2->setStyleSheet(QStringLiteral("color: navy;"));
    Label2->setWordWrap(true);
    cbAutoStart = new QCheckBox(QStringLiteral("Start Kestrelvane automatically when you log in"), TabSheet1);
    cbAutoStart->setObjectName(QStringLiteral("cbAutoStart"));
    cbAutoStart->setFont(bold);
    cbAutoStart->setChecked(true);
    Button1 = new QPushButton(QStringLiteral("Hidden"), TabSheet1);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setVisible(false);
    CheckListBox1 = new QListWidget(TabSheet1);
    CheckListBox1->setObjectName(QStringLiteral("CheckListBox1"));
    QFont arial(QStringLiteral("Arial"));
    arial.setPointSize(10);
    CheckListBox1->setFont(arial);
    CheckListBox1->setItemDelegate(new AccountItemDelegate(this));
    CheckListBox1->setMinimumHeight(180);
    bDoInstall = new QPushButton(QStringLiteral("APPLY CHANGES"), TabSheet1);
    bDoInstall->setObjectName(QStringLiteral("bDoInstall"));
    bDoInstall->setEnabled(false);
    bAddManualAcct = new QPushButton(QStringLiteral("ADD ACCOUNT (manual)"), TabSheet1);
    bAddManualAcct->setObjectName(QStringLiteral("bAddManualAcct"));
    bTestPorts = new QPushButton(QStringLiteral("Test Ports"), TabSheet1);
    bTestPorts->setObjectName(QStringLiteral("bTestPorts"));
    Button2 = new QPushButton(QStringLiteral("EXIT"), TabSheet1);
    Button2->setObjectName(QStringLiteral("Button2"));
    bHelp = new QPushButton(QStringLiteral("Help (F1)"), TabSheet1);
    bHelp->setObjectName(QStringLiteral("bHelp"));

    auto *top = new QHBoxLayout;
    top->addWidget(Label1);
    top->addStretch();
    top->addWidget(Button1);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(bDoInstall);
    buttons->addWidget(bAddManualAcct);
    buttons->addWidget(bTestPorts);
    buttons->addStretch();
    buttons->addWidget(bHelp);
    buttons->addWidget(Button2);
    auto *page = new QVBoxLayout(TabSheet1);
    page->addLayout(top);
    page->addWidget(CheckListBox1, 1);
    page->addWidget(Label2);
    page->addWidget(cbAutoStart);
    page->addLayout(buttons);

    Image1 = new QLabel(TabSheet2);
    Image1->setScaledContents(true);
    Image1->setPixmap(pictureOfTheProduct());
    auto *picturePage = new QVBoxLayout(TabSheet2);
    picturePage->setContentsMargins(0, 0, 0, 0);
    picturePage->addWidget(Image1);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PageControl1);
    resize(600, 440);

    connect(CheckListBox1, &QListWidget::itemChanged, this, &TWrenfoldConfigure::CheckListBox1ClickCheck);
    connect(cbAutoStart, &QCheckBox::stateChanged, this, &TWrenfoldConfigure::cbAutoStartClick);
    connect(bDoInstall, &QPushButton::clicked, this, [this] { kv::spawn(bDoInstallClick()); });
    connect(bAddManualAcct, &QPushButton::clicked, this, [this] { kv::spawn(bAddManualAcctClick()); });
    connect(bTestPorts, &QPushButton::clicked, this, [this] { kv::spawn(bTestPortsClick()); });
    connect(Button1, &QPushButton::clicked, this, [this] { kv::spawn(Button1Click()); });
    connect(Button2, &QPushButton::clicked, this, &QWidget::close);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    const auto showHelp = [this] { kv::showHelp(QStringLiteral("configure"), this); };
    connect(help, &QShortcut::activated, this, showHelp);
    connect(bHelp, &QPushButton::clicked, this, showHelp);

    FormCreate();
}

TWrenfoldConfigure::~TWrenfoldConfigure() = default;

QString TWrenfoldConfigure::FirstArgument() const
{
    return m_arguments.value(0);
}

void TWrenfoldConfigure::FormCreate()
{
    PageControl1->setCurrentWidget(TabSheet2);
    AppDir = kv::programFolder();
    QDir::setCurrent(AppDir);
    Label2->setText(QStringLiteral(
        "1. Set checkmark to install an account. Clear checkmark to uninstall an account.\r\n2. Click APPLY CHANGES to "
        "install or uninstall.\r\n3. Click ADD ACCOUNT to create an account for manual configuration.\r\n4. Click EXIT "
        "to leave here. Kestrelvane takes up the changes at once when it opened this window, else at its next start."));
    CheckListBox1->setStyleSheet(QStringLiteral("QListWidget { background: yellow; }"));
    Installers = MailProgramTable();
    m_reg = std::make_unique<kv::Registry>();
    BindRegistryAdapters(Installers, *this);
    BindEudoraPegasusAdapters(Installers, *this);
    BindNetscapeAdapters(Installers, *this);
    BindThunderbirdAdapter(Installers, *this);
    ViewRawMode = FirstArgument() == QLatin1String("VIEWRAW");
    Button1->setVisible(ViewRawMode);
}

void TWrenfoldConfigure::Start(kv::ShowMode mode)
{
    m_showMode = mode;
    if (mode == kv::ShowMode::Hidden) {
        // A hidden window gets no show event: activate it from the loop.
        QTimer::singleShot(0, this, [this] {
            if (!m_activationStarted) {
                m_activationStarted = true;
                kv::spawn(FormActivate());
            }
        });
    } else {
        kv::placeOnScreen(this);
        show();
    }
}

void TWrenfoldConfigure::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_activationStarted) {
        m_activationStarted = true;
        // After the window is on screen, so the port test opens over it.
        QTimer::singleShot(0, this, [this] { kv::spawn(FormActivate()); });
    }
}

QCoro::Task<> TWrenfoldConfigure::FormActivate()
{
    QPointer<TWrenfoldConfigure> self(this);
    AutoStartCommand = ReadAutoStartEntry();
    {
        const QSignalBlocker quiet(cbAutoStart);
        cbAutoStart->setChecked(IsClientAutoStart(AutoStartCommand));
    }
    // An entry of this client that an earlier version wrote, or that passes
    // another program folder on, is put right when the window closes.
    if (IsClientAutoStart(AutoStartCommand) && AutoStartCommand != AutoStartClientCommand())
        AutoStartTag = 1;
    AccountStore = std::make_unique<TWFAccounts>(AppDir);
    const QString mode = FirstArgument().toUpper();
    // An error of the scan must not keep a hidden run from ending. The
    // uninstall scans once the user has chosen to go on.
    if (mode != QLatin1String("UNINSTALL"))
        Guarded([this] { ScanAccounts(); });
    co_await ShowReports();
    if (!self)
        co_return;
    if ((mode == QLatin1String("SETUP") || mode == QLatin1String("UNINSTALL")) && !Activated) {
        AutoStartTag = 0;
        PageControl1->setCurrentWidget(TabSheet2);
        repaint();
        QCoreApplication::postEvent(this, new QEvent(WM_DEFERREDSTART));
        Activated = true;
        co_return;
    }
    PageControl1->setCurrentWidget(TabSheet1);
    repaint();
    if (mode == QLatin1String("PORTS")) {
        cbAutoStart->setChecked(true);
        AutoStartTag = 1;
        if (!m_portTest)
            m_portTest = new TServerComTest(AppDir, this);
        m_portTest->setAttribute(Qt::WA_DeleteOnClose);
        // Whatever the test's outcome, the account page stays: a failed test
        // has been told, the mail programs can still be connected, and
        // "Test Ports" tests again.
        co_await kv::showModal(m_portTest.data());
        if (!self)
            co_return;
    }
    Activated = true;
}

void TWrenfoldConfigure::customEvent(QEvent *event)
{
    if (event->type() == WM_DEFERREDSTART)
        kv::spawn(WMDeferredStart());
}

QCoro::Task<> TWrenfoldConfigure::WMDeferredStart()
{
    const QString mode = FirstArgument().toUpper();
    if (mode == QLatin1String("SETUP")) {
        Guarded([this] { ScanAccounts(); });
        QPointer<TWrenfoldConfigure> self(this);
        co_await ShowReports();
        if (self)
            close();
    } else if (mode == QLatin1String("UNINSTALL")) {
        co_await RunUninstall();
    }
}

void TWrenfoldConfigure::Finish()
{
    if (m_finished)
        return;
    m_finished = true;
    m_closeDone = true;
    hide();
    emit runFinished();
}

void TWrenfoldConfigure::closeEvent(QCloseEvent *event)
{
    if (m_closeDone) {
        event->accept();
        return;
    }
    event->ignore();
    if (!m_closing)
        kv::spawn(FormClose());
}

QCoro::Task<> TWrenfoldConfigure::FormClose()
{
    if (m_closing)
        co_return;
    m_closing = true;
    QPointer<TWrenfoldConfigure> self(this);
    Guarded([this] { SaveAutoStart(); });
    co_await ShowReports();
    if (!self)
        co_return;
    if (bDoInstall->isEnabled() && !m_cancelled) {
        kv::Question question;
        question.id = QStringLiteral("ApplyChanges");
        question.text = QStringLiteral("Do You want to apply the changes you made?");
        question.buttons = {QStringLiteral("Yes"), QStringLiteral("No")};
        question.icon = kv::Question::Icon::Question;
        const int answer = co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
        if (answer == 0)
            co_await bDoInstallClick();
        if (!self)
            co_return;
    }
    AccountStore.reset();
    kv::NamedFlag::set(QString::fromLatin1(kv::events::ConfigReady));
    Finish();
}

void TWrenfoldConfigure::ReportError(const QString &text)
{
    m_reports.append(text);
}

QCoro::Task<> TWrenfoldConfigure::ShowReports()
{
    QPointer<TWrenfoldConfigure> self(this);
    // Each is answered before the run goes on: a hidden run would end and
    // take an unanswered message with it.
    while (self && !m_reports.isEmpty()) {
        kv::Question question;
        question.id = QStringLiteral("ConfigureMessage");
        question.text = m_reports.takeFirst();
        question.buttons = {QStringLiteral("OK")};
        question.icon = kv::Question::Icon::Warning;
        co_await kv::dialogs().askAsync(question);
    }
}

bool TWrenfoldConfigure::Guarded(const std::function<void()> &step)
{
    try {
        step();
        return true;
    } catch (const std::exception &error) {
        ReportError(QString::fromUtf8(error.what()));
    }
    return false;
}

// ---------------------------------------------------------------- the list

void TWrenfoldConfigure::AddAccountItem(const QString &Name, int RowIndex, bool Checked)
{
    // The text names the account's section in WFAccounts.ini; the adapters
    // find their account again by this safe form of its name.
    const QString Text = SafeSectionName(Name);
    QString candidate = Text;
    int n = 0;
    const auto listed = [this](const QString &text) {
        for (int i = 0; i < CheckListBox1->count(); ++i)
            if (CheckListBox1->item(i)->text().compare(text, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    while (listed(candidate))
        candidate = Text + QLatin1Char('(') + QString::number(++n) + QLatin1Char(')');
    const QSignalBlocker quiet(CheckListBox1);
    auto *item = new QListWidgetItem(candidate);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setData(RowRole, RowIndex);
    item->setCheckState(Checked ? Qt::Checked : Qt::Unchecked);
    CheckListBox1->addItem(item);
}

void TWrenfoldConfigure::AddManualAccounts()
{
    const QStringList sections = AccountStore->readSections();
    const QSignalBlocker quiet(CheckListBox1);
    for (const QString &section : sections) {
        if (AccountStore->readString(section, AccountKeys::AccountType) != QLatin1String("Manual"))
            continue;
        auto *item = new QListWidgetItem(section);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(RowRole, 0);
        item->setCheckState(Qt::Checked);
        CheckListBox1->addItem(item);
    }
}

bool TWrenfoldConfigure::OldPortsValid(rAccountVars Account)
{
    return OldPortsOutsideProxy(Account);
}

bool TWrenfoldConfigure::PointsAtProxy(const rAccountVars &Account)
{
    return RecordsProxyAsOriginal(Account);
}

bool TWrenfoldConfigure::VerifyAccount(const TInstallers &row, rAccountVars &account)
{
    bool ok = false;
    Guarded([&] { ok = row.OnVerify(account); });
    return ok;
}

bool TWrenfoldConfigure::StillUsesProxy(int RowIndex, rAccountVars Account)
{
    if (RowIndex < 0 || RowIndex >= Installers.size())
        return false;
    const TInstallers &row = Installers[RowIndex];
    const TAccountHandler &uses = row.OnUsesProxy ? row.OnUsesProxy : row.OnVerify;
    if (!uses)
        return false;
    m_reg->setRootKey(kv::RegRoot::CurrentUser);
    try {
        return uses(Account);
    } catch (const std::exception &) {
        return true; // not known to be free of it
    }
}

void TWrenfoldConfigure::ScanAccounts()
{
    {
        const QSignalBlocker quiet(CheckListBox1);
        CheckListBox1->clear();
    }
    CheckSnapshot.clear();
    ItemNotes.clear();
    bDoInstall->setEnabled(false);
    Guarded([this] { AccountStore->MoveUnsafeSections(); });
    AddManualAccounts();

    // The mail programs may have changed their registry since the last look.
    m_reg->discardChanges();
    m_reg->setRootKey(kv::RegRoot::CurrentUser);
    QStringList vendors;
    if (m_reg->openKey(QStringLiteral("\\Software")))
        vendors = m_reg->getKeyNames();
    else if (!m_reg->lastError().isEmpty())
        ReportError(m_reg->lastError());
    for (int row = 0; row < Installers.size(); ++row) {
        const TInstallers &program = Installers[row];
        bool installed = false;
        if (program.IsInstalled) {
            installed = program.IsInstalled();
        } else {
            // The vendor's key as the registry spells it.
            QString vendor;
            for (const QString &name : std::as_const(vendors))
                if (name.compare(program.VendorKey, Qt::CaseInsensitive) == 0)
                    vendor = name;
            installed = !vendor.isEmpty()
                        && (program.RegistryKey.isEmpty()
                            || m_reg->keyExists(QStringLiteral("\\Software\\") + vendor + QLatin1Char('\\') + program.RegistryKey));
        }
        if (installed && program.OnFindAccounts) {
            m_reg->setRootKey(kv::RegRoot::CurrentUser);
            program.OnFindAccounts(row);
        }
    }

    AccountStore->MaxSerial = 0;
    for (int i = 0; i < CheckListBox1->count(); ++i) {
        QListWidgetItem *item = CheckListBox1->item(i);
        const QString text = item->text();
        if (!AccountStore->ReadAccount(text))
            continue;
        rAccountVars &account = AccountStore->AccountVars;
        AccountStore->MaxSerial = std::max(AccountStore->MaxSerial, account.Serial);
        const QSignalBlocker quiet(CheckListBox1);
        if (!account.Installed) {
            item->setCheckState(Qt::Unchecked);
            continue;
        }
        if (account.AccountType != QLatin1String("Auto")) {
            item->setCheckState(Qt::Checked);
            continue;
        }
        const int rowIndex = item->data(RowRole).toInt();
        if (rowIndex < 0 || rowIndex >= Installers.size() || !Installers[rowIndex].OnVerify)
            continue;
        const QString address = account.EMailAddress;
        m_reg->setRootKey(kv::RegRoot::CurrentUser);
        if (VerifyAccount(Installers[rowIndex], account) && OldPortsValid(account)) {
            item->setCheckState(Qt::Checked);
            if (account.EMailAddress != address)
                AccountStore->WriteAccount(account.AccountName);
            continue;
        }
        // The mail program no longer points at the proxy. Its section keeps
        // the original servers, marked not connected so that the client
        // stops serving it, until the user applies a change.
        item->setCheckState(Qt::Unchecked);
        ItemNotes.insert(text, QStringLiteral("changed"));
        AccountStore->writeBool(text, AccountKeys::Installed, false);
        ReportError(QStringLiteral("The eMail Account: ") + account.AccountName
                    + QStringLiteral("\r\nhas been uninstalled due to changes made in your eMail program's settings.\r\n"
                                     "First check the settings in the email program. Restore them to their original "
                                     "pre-Kestrelvane state. You may then re-install the account for use with "
                                     "Kestrelvane."));
    }
    CheckListBox1->viewport()->update();
}

void TWrenfoldConfigure::SnapshotCheckStates(int FlipIndex)
{
    CheckSnapshot.clear();
    for (int i = 0; i < CheckListBox1->count(); ++i)
        CheckSnapshot.append(CheckListBox1->item(i)->checkState() == Qt::Checked);
    if (FlipIndex >= 0 && FlipIndex < CheckSnapshot.size())
        CheckSnapshot[FlipIndex] = !CheckSnapshot[FlipIndex];
}

bool TWrenfoldConfigure::IsPending(int index) const
{
    if (index < 0 || index >= CheckSnapshot.size() || index >= CheckListBox1->count())
        return false;
    return (CheckListBox1->item(index)->checkState() == Qt::Checked) != CheckSnapshot[index];
}

void TWrenfoldConfigure::CheckListBox1ClickCheck(QListWidgetItem *item)
{
    if (CheckSnapshot.isEmpty())
        SnapshotCheckStates(CheckListBox1->row(item));
    CheckListBox1->viewport()->update();
    bool pending = false;
    for (int i = 0; i < CheckListBox1->count(); ++i)
        pending = pending || IsPending(i);
    bDoInstall->setEnabled(pending);
}

// ---------------------------------------------------------------- apply

QCoro::Task<bool> TWrenfoldConfigure::WaitForWine()
{
    QPointer<TWrenfoldConfigure> self(this);
    if (!m_reg->prefix().serverRunning())
        co_return true;
    // Seconds may pass: the user sees that Configure is busy.
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const auto restore = qScopeGuard([] { QApplication::restoreOverrideCursor(); });
    QDeadlineTimer deadline(WineWait);
    while (self && m_reg->prefix().serverRunning() && !deadline.hasExpired())
        co_await kv::sleepFor(std::chrono::milliseconds(200));
    co_return self && !m_reg->prefix().serverRunning();
}

QCoro::Task<bool> TWrenfoldConfigure::ApplyOne(int index, QStringList &failures, TRegistryChange *change)
{
    QPointer<TWrenfoldConfigure> self(this);
    QListWidgetItem *item = CheckListBox1->item(index);
    const QString text = item->text();
    const bool checked = item->checkState() == Qt::Checked;
    const int rowIndex = item->data(RowRole).toInt();
    const TInstallers *row = rowIndex >= 0 && rowIndex < Installers.size() ? &Installers[rowIndex] : nullptr;
    const QString program = row ? row->ProgramName : QString();
    TWFAccounts &store = *AccountStore;
    const bool hasSection = store.ReadAccount(text);
    rAccountVars &account = store.AccountVars;
    const bool manual = hasSection && account.AccountType == QLatin1String("Manual");
    // The settings files the handler writes: put back when the account
    // cannot be connected or disconnected after all.
    kv::ChangedFiles files;
    // What the handlers report from here on concerns this account.
    const qsizetype reportsBefore = m_reports.size();

    // Writes what the handler changed, checks it took, and keeps the
    // original files only until then.
    bool wroteRegistry = false;
    const auto commit = [&](bool wantConnected) {
        wroteRegistry = m_reg->isModified();
        if (!m_reg->flush())
            return false;
        if (row->OnVerify) {
            rAccountVars check = account;
            if (VerifyAccount(*row, check) != wantConnected) {
                m_reg->restoreBackups();
                return false;
            }
        }
        return true;
    };
    QString why;
    const auto fail = [&](const QString &what) {
        QStringList reasons = m_reports.mid(reportsBefore);
        m_reports.resize(std::min(m_reports.size(), reportsBefore));
        if (!why.isEmpty())
            reasons.append(why);
        else if (reasons.isEmpty())
            reasons.append(m_reg->lastError());
        reasons.removeAll(QString());
        QString reason = reasons.join(QStringLiteral("\r\n"));
        QString notPutBack;
        if (!files.putBack(&notPutBack))
            reason += (reason.isEmpty() ? QString() : QStringLiteral("\r\n")) + notPutBack;
        failures.append(QStringLiteral("The eMail Account: %1 (%2) could not be %3.").arg(text, program, what)
                        + (reason.isEmpty() ? QString() : QStringLiteral("\r\n") + reason));
        m_reg->discardChanges();
        return false;
    };

    m_reg->setRootKey(kv::RegRoot::CurrentUser);
    if (checked) {
        if (hasSection && (account.Installed || manual))
            co_return true;
        if (!row || !row->OnInstall)
            co_return fail(QStringLiteral("connected"));
        store.NewAccount(text);
        bool ok = false;
        if (!Guarded([&] { ok = row->OnInstall(account); }) || !ok)
            co_return fail(QStringLiteral("connected"));
        // The proxy is no original server: recording it would lose the
        // account's real servers for good.
        if (PointsAtProxy(account)) {
            why = QStringLiteral("It already points at Kestrelvane; restore its own servers in the mail program first.");
            co_return fail(QStringLiteral("connected"));
        }
        if (row->AsksForSecurity) {
            // The task is made apart from its co_await: GCC 12 destroys the
            // temporaries of a co_await expression twice.
            QCoro::Task<std::optional<rSecurityChoice>> asking = AskSecurity(*row, account);
            const std::optional<rSecurityChoice> choice = co_await std::move(asking);
            if (!self || !AccountStore) {
                files.putBack();
                co_return false;
            }
            if (!choice) {
                why = QStringLiteral("You cancelled the question about its secure connection; nothing was changed.");
                co_return fail(QStringLiteral("connected"));
            }
            account.POPSecurity = choice->POPSecurity;
            account.SMTPSecurity = choice->SMTPSecurity;
        }
        if (!commit(true))
            co_return fail(QStringLiteral("connected"));
        account.Installed = true;
        if (!Guarded([&] { store.WriteAccount(text); })) {
            m_reg->restoreBackups();
            co_return fail(QStringLiteral("connected"));
        }
        m_reg->dropBackups();
        files.keep();
        ItemNotes.remove(text);
        if (change && wroteRegistry)
            *change = TRegistryChange::Connected;
        co_return true;
    }
    if (!hasSection)
        co_return true;
    if (manual) {
        if (!store.eraseSection(account.AccountName))
            co_return fail(QStringLiteral("removed"));
        delete CheckListBox1->takeItem(index);
        co_return true;
    }
    if (!account.Installed) {
        // Found changed at the scan: the user has seen it. Its record goes
        // once the program no longer talks to the proxy; one whose port was
        // changed by hand still does, and the record holds the only copy of
        // its own servers.
        if (StillUsesProxy(rowIndex, account)) {
            failures.append(QStringLiteral("The eMail Account: %1 (%2) still points at Kestrelvane (LOCALHOST), though not "
                                           "as it was connected, so its record is kept. Its own servers are POP3 %3 port "
                                           "%4 and SMTP %5 port %6: put them back in the mail program, then %7.")
                                .arg(text, program, account.POPHost, QString::number(account.OldPOPPort), account.SMTPHost,
                                     QString::number(account.OldSMTPPort), RetryAdvice()));
            co_return true;
        }
        store.eraseSection(text);
        ItemNotes.remove(text);
        co_return true;
    }
    if (!row || !row->OnUninstall)
        co_return fail(QStringLiteral("disconnected"));
    bool ok = false;
    if (!Guarded([&] { ok = row->OnUninstall(account); }) || !ok || !commit(false))
        co_return fail(QStringLiteral("disconnected"));
    if (change && wroteRegistry) {
        // The record holds the only copy of the real servers until the
        // change is seen to hold once Wine has gone.
        m_reg->dropBackups();
        files.keep();
        *change = TRegistryChange::Disconnected;
        co_return true;
    }
    if (!store.eraseSection(text)) {
        m_reg->restoreBackups();
        co_return fail(QStringLiteral("disconnected"));
    }
    m_reg->dropBackups();
    files.keep();
    co_return true;
}

QCoro::Task<std::optional<rSecurityChoice>> TWrenfoldConfigure::AskSecurity(const TInstallers &row, rAccountVars account)
{
    // The port rule proposes, as the client decides without a choice; a
    // script or a run without a screen takes the proposal.
    auto answer = std::make_shared<rSecurityChoice>();
    answer->POPSecurity = account.POPSecurity = SecurityOfSocketType(0, account.OldPOPPort, 995);
    answer->SMTPSecurity = account.SMTPSecurity = SecurityOfSocketType(0, account.OldSMTPPort, 465);
    kv::Question question;
    question.id = QStringLiteral("SecurityQuestion");
    question.text = QStringLiteral("How does the eMail Account \"%1\" reach its mail servers? POP3 %2 port %3, SMTP %4 port %5.")
                        .arg(account.AccountName, account.POPHost, QString::number(account.OldPOPPort), account.SMTPHost,
                             QString::number(account.OldSMTPPort));
    question.buttons = {QStringLiteral("CONNECT"), QStringLiteral("Cancel")};
    const QString program = row.ProgramName;
    QPointer<TWrenfoldConfigure> owner(this);
    QCoro::Task<int> asking = kv::dialogs().askFormAsync(
        question, [account, program, answer, owner] { return new TSecurityQuestion(account, program, answer, owner.data()); });
    const int chosen = co_await std::move(asking);
    if (chosen != 0)
        co_return std::nullopt;
    co_return *answer;
}

QString TWrenfoldConfigure::RetryAdvice() const
{
    return Uninstalling ? QStringLiteral("run the uninstall again") : QStringLiteral("apply again");
}

QCoro::Task<> TWrenfoldConfigure::ApplyChanges()
{
    QPointer<TWrenfoldConfigure> self(this);
    m_reg->setRetryAdvice(RetryAdvice());
    m_reg->setRootKey(kv::RegRoot::CurrentUser);
    if (m_reg->prefix().serverRunning())
        co_await WaitForWine();
    if (!self || !AccountStore)
        co_return;
    // Wine saves its registry as its last program ends: read it afresh.
    m_reg->discardChanges();
    QStringList failures;
    QList<std::pair<QString, TRegistryChange>> changes;
    for (int i = CheckListBox1->count() - 1; i >= 0; --i) {
        QListWidgetItem *item = CheckListBox1->item(i);
        const QString text = item->text();
        const bool wasChecked = item->checkState() == Qt::Checked;
        TRegistryChange change = TRegistryChange::None;
        QCoro::Task<bool> applying = ApplyOne(i, failures, &change);
        const bool applied = co_await std::move(applying);
        if (!self || !AccountStore)
            co_return;
        if (!applied && i < CheckListBox1->count()) {
            // The list shows what is, not what was asked.
            const QSignalBlocker quiet(CheckListBox1);
            CheckListBox1->item(i)->setCheckState(wasChecked ? Qt::Unchecked : Qt::Checked);
            ItemNotes.insert(text, QStringLiteral("failed"));
        } else if (change != TRegistryChange::None) {
            changes.append({text, change});
        }
    }
    co_await ConfirmRegistryChanges(changes, failures);
    if (!self)
        co_return;
    SnapshotCheckStates(-1);
    CheckListBox1->viewport()->update();
    failures = m_reports + failures;
    m_reports.clear();
    if (!failures.isEmpty()) {
        kv::Question question;
        question.id = QStringLiteral("ApplyFailed");
        question.text = failures.join(QStringLiteral("\r\n\r\n"));
        question.buttons = {QStringLiteral("OK")};
        question.icon = kv::Question::Icon::Warning;
        co_await kv::dialogs().askAsync(question);
    }
}

QString TWrenfoldConfigure::InstallNotices()
{
    QStringList notices;
    for (int i = 0; i < CheckListBox1->count() && AccountStore; ++i) {
        const QListWidgetItem *item = CheckListBox1->item(i);
        const int rowIndex = item->data(RowRole).toInt();
        if (item->checkState() != Qt::Checked || rowIndex < 0 || rowIndex >= Installers.size()
            || !Installers[rowIndex].InstallNotice)
            continue;
        // The apply connects only what has no connected record yet.
        if (AccountStore->ReadAccount(item->text())
            && (AccountStore->AccountVars.Installed || AccountStore->AccountVars.AccountType == QLatin1String("Manual")))
            continue;
        QString notice;
        if (Guarded([&] { notice = Installers[rowIndex].InstallNotice(item->text()); }) && !notice.isEmpty())
            notices.append(notice);
    }
    return notices.join(QStringLiteral("\r\n\r\n"));
}

QCoro::Task<> TWrenfoldConfigure::ConfirmRegistryChanges(QList<std::pair<QString, TRegistryChange>> changes,
                                                         QStringList &failures)
{
    if (changes.isEmpty())
        co_return;
    QPointer<TWrenfoldConfigure> self(this);
    if (AfterRegistryWrites)
        AfterRegistryWrites();
    // A Wine server that started while the apply wrote holds the registry as
    // it was, and saves that over the change when it ends.
    const bool gone = co_await WaitForWine();
    if (!self || !AccountStore)
        co_return;
    m_reg->discardChanges();
    for (const auto &[text, change] : changes) {
        const QList<QListWidgetItem *> items = CheckListBox1->findItems(text, Qt::MatchExactly);
        if (items.isEmpty())
            continue;
        const TInstallers &row = Installers[items.first()->data(RowRole).toInt()];
        const bool connect = change == TRegistryChange::Connected;
        const QString done = connect ? QStringLiteral("connected") : QStringLiteral("disconnected");
        if (!gone) {
            ItemNotes.insert(text, QStringLiteral("unconfirmed"));
            failures.append(QStringLiteral("The eMail Account: %1 (%2) was %3, but Wine is still running and may put back "
                                           "its own copy of the registry when it ends. %4")
                                .arg(text, row.ProgramName, done,
                                     Uninstalling ? QStringLiteral("Its record is kept: close the Windows programs, then "
                                                                   "run the uninstall again.")
                                                  : QStringLiteral("Its record is kept, and Kestrelvane checks the account "
                                                                   "again at its next start.")));
            continue;
        }
        if (!AccountStore->ReadAccount(text)) {
            failures.append(QStringLiteral("The eMail Account: %1 (%2) was %3, but its record in WFAccounts.ini can no "
                                           "longer be read, so the change could not be checked.")
                                .arg(text, row.ProgramName, done));
            continue;
        }
        rAccountVars check = AccountStore->AccountVars;
        m_reg->setRootKey(kv::RegRoot::CurrentUser);
        if (VerifyAccount(row, check) == connect) {
            if (!connect && !AccountStore->eraseSection(text))
                failures.append(QStringLiteral("The eMail Account: %1 (%2) was disconnected, but its record could not be "
                                               "removed from WFAccounts.ini.")
                                    .arg(text, row.ProgramName));
            continue;
        }
        // Wine put its older copy back: make the change again, now that it
        // has gone, from the record.
        if (connect)
            AccountStore->writeBool(text, AccountKeys::Installed, false);
        const qsizetype told = failures.size();
        QCoro::Task<bool> applying = ApplyOne(CheckListBox1->row(items.first()), failures);
        const bool applied = co_await std::move(applying);
        if (!self || !AccountStore)
            co_return;
        if (applied)
            continue;
        const QSignalBlocker quiet(CheckListBox1);
        items.first()->setCheckState(connect ? Qt::Unchecked : Qt::Checked);
        ItemNotes.insert(text, QStringLiteral("failed"));
        if (told < failures.size())
            failures[told].prepend(QStringLiteral("Wine put back its own copy of the registry as it ended, which undid "
                                                  "the change, and making it again failed.\r\n"));
    }
}

QCoro::Task<> TWrenfoldConfigure::bDoInstallClick()
{
    if (m_busy)
        co_return;
    m_busy = true;
    QPointer<TWrenfoldConfigure> self(this);
    // What the mail programs will do after the change is told while the
    // user can still step back.
    if (const QString notices = InstallNotices(); !notices.isEmpty()) {
        kv::Question question;
        question.id = QStringLiteral("BeforeConnecting");
        question.text = notices;
        question.buttons = {QStringLiteral("OK"), QStringLiteral("Cancel")};
        question.icon = kv::Question::Icon::Information;
        const int answer = co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
        if (answer != 0) {
            m_busy = false;
            co_return;
        }
    }
    const bool none = co_await CloseRunningMailPrograms(Installers, ViewRawMode, this);
    if (!self)
        co_return;
    if (none) {
        co_await ApplyChanges();
        if (!self)
            co_return;
        bDoInstall->setEnabled(false);
    } else {
        kv::Question question;
        question.id = QStringLiteral("ProgramsRunning");
        question.text = QStringLiteral("Can't configure Kestrelvane with eMail programs running.");
        question.buttons = {QStringLiteral("OK")};
        question.icon = kv::Question::Icon::Warning;
        co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
        m_cancelled = true;
        close();
    }
    m_busy = false;
    CheckListBox1->viewport()->update();
}

// ---------------------------------------------------------------- buttons

QCoro::Task<> TWrenfoldConfigure::bAddManualAcctClick()
{
    if (m_busy || !AccountStore)
        co_return;
    m_busy = true;
    QPointer<TWrenfoldConfigure> self(this);
    AccountStore->NewAccount(QStringLiteral("manual account name"));
    QPointer<TManualAcct> dialog = new TManualAcct(this, *AccountStore);
    QString name;
    for (;;) {
        co_await kv::showModal(dialog.data());
        if (!self || !dialog)
            co_return;
        name = AccountStore->AccountVars.AccountName.trimmed();
        AccountStore->AccountVars.AccountName = name;
        if (name.isEmpty())
            break;
        // A section of that name would be overwritten, and the brackets
        // would break the file's section line.
        QString problem;
        if (name.contains(QLatin1Char('[')) || name.contains(QLatin1Char(']')))
            problem = QStringLiteral("An account name cannot contain '[' or ']'. Please choose another name.");
        else if (AccountStore->sectionExists(name))
            problem = QStringLiteral("An account named \"%1\" exists already. Please choose another name.").arg(name);
        if (problem.isEmpty())
            break;
        kv::Question question;
        question.id = QStringLiteral("ManualNameTaken");
        question.text = problem;
        question.buttons = {QStringLiteral("OK")};
        question.icon = kv::Question::Icon::Warning;
        co_await kv::dialogs().askAsync(question);
        if (!self || !dialog)
            co_return;
    }
    m_busy = false;
    if (name.isEmpty())
        co_return;
    rAccountVars &account = AccountStore->AccountVars;
    account.Installed = true;
    account.AccountType = QStringLiteral("Manual");
    if (!Guarded([&] { AccountStore->WriteAccount(name); })) {
        co_await ShowReports();
        co_return;
    }
    delete dialog.data();
    {
        const QSignalBlocker quiet(CheckListBox1);
        auto *item = new QListWidgetItem(name);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setData(RowRole, 0);
        item->setCheckState(Qt::Unchecked);
        CheckListBox1->addItem(item);
    }
    const int index = CheckListBox1->count() - 1;
    SnapshotCheckStates(index);
    {
        const QSignalBlocker quiet(CheckListBox1);
        CheckListBox1->item(index)->setCheckState(Qt::Checked);
    }
    CheckListBox1->setCurrentRow(index);
    CheckListBox1ClickCheck(CheckListBox1->item(index));
}

QCoro::Task<> TWrenfoldConfigure::bTestPortsClick()
{
    if (m_portTest)
        co_return;
    m_portTest = new TServerComTest(AppDir);
    m_portTest->setAttribute(Qt::WA_DeleteOnClose);
    co_await kv::showModal(m_portTest.data());
}

QCoro::Task<> TWrenfoldConfigure::Button1Click()
{
    co_await CloseRunningMailPrograms(Installers, ViewRawMode, this);
}

void TWrenfoldConfigure::cbAutoStartClick()
{
    AutoStartTag = 1;
}
