#include "Replyward.h"

#include "Application.h"
#include "Await.h"
#include "ClientSettingsModel.h"
#include "Dialogs.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "Help.h"
#include "IniFile.h"
#include "PendingList.h"
#include "ProgramFolder.h"
#include "SkinManager.h"
#include "StringListFix.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString Local = QStringLiteral("LOCAL");

enum Column { ItemColumn, AgeColumn, SenderColumn, SubjectColumn };

} // namespace

TReplyward::TReplyward(QWidget *parent)
    : QWidget(parent)
    , FAppDir(kv::programFolder())
    , m_whitelist(FAppDir)
{
    setWindowTitle(QStringLiteral("Replyward"));
    buildControls();
    Label1->setText(QStringLiteral("Button below moves marked pending email(s) to whitelist for immediate retrieval."));
    Label2->setText(QStringLiteral(
        "Messages deleted from this list will also be deleted from the server the next time you check mail. If not "
        "deleted here, they will remain on the server for the number of days set as \"Hold Bad Mail for (Days)\" on "
        "the Settings page of the Kestrelvane Client."));
    QDir::setCurrent(FAppDir);
    LoadSkin();

    m_whitelist.LoadWhitelist();
    FillWhitelistBox();
    // The client's own hold days: its default and its lower bound.
    FSentlist = std::make_unique<TSentlist>(
        FAppDir, TClientSettings::Load(kv::programFile(kv::files::ClientIni)).HoldDays());
    m_readStamps = fileStamps();
    // A list file that cannot be written is told once, as the other
    // programs tell theirs; not from inside the save, which holds the file's
    // lock.
    kv::setWriteFailureHandler([self = QPointer<TReplyward>(this)](const QString &path, const QString &why) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, path, why] {
                kv::appendErrorLog(self->AppDir(), kv::writeFailureText(path, why));
                self->reportFailure(QStringLiteral("file write error on: %1 (%2)").arg(path, why));
            },
            Qt::QueuedConnection);
    });
    FillPendingList();
    watchFiles();

    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

TReplyward::~TReplyward()
{
    kv::setWriteFailureHandler({});
}

void TReplyward::buildControls()
{
    sLabel2 = new QLabel(QStringLiteral("Messages Pending Validation"), this);
    lvSent = new QTreeWidget(this);
    lvSent->setRootIsDecorated(false);
    lvSent->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvSent->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvSent->setHeaderLabels({ QStringLiteral("Item"), QStringLiteral("Age"), QStringLiteral("Sender"),
                              QStringLiteral("Subject") });
    lvSent->setColumnWidth(ItemColumn, 40);
    lvSent->setColumnWidth(AgeColumn, 40);
    lvSent->setColumnWidth(SenderColumn, 180);
    lvSent->setColumnWidth(SubjectColumn, 250);
    lvSent->header()->setMinimumSectionSize(36);
    lvSent->setMinimumWidth(40 + 40 + 180 + 250 + 24);
    lvSent->setAllColumnsShowFocus(true);

    Label1 = new QLabel(this);
    Label1->setWordWrap(true);
    Label1->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
    sbMoveToWL = new QToolButton(this);
    sbMoveToWL->setText(QStringLiteral("MOVE"));
    sbMoveToWL->setIcon(style()->standardIcon(QStyle::SP_ArrowRight));
    sbMoveToWL->setIconSize(QSize(24, 24));
    sbMoveToWL->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sbMoveToWL->setMinimumSize(104, 36);

    sLabel3 = new QLabel(QStringLiteral("Whitelist Content"), this);
    lbWhitelist = new QListWidget(this);
    lbWhitelist->setSortingEnabled(true);
    lbWhitelist->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lbWhitelist->setMinimumWidth(220);

    bDeleteMarked = new QPushButton(QStringLiteral("Delete Marked Items from List and Server"), this);
    Label2 = new QLabel(this);
    Label2->setWordWrap(true);
    sLabel1 = new QLabel(QStringLiteral("New Entry"), this);
    ebToWhitelist = new QLineEdit(this);
    sLabel1->setBuddy(ebToWhitelist);
    bAddToWhitelist = new QPushButton(QStringLiteral("Add Name above to whitelist"), this);
    bDeleteWhitelist = new QPushButton(QStringLiteral("Delete Marked from Whitelist"), this);
    bExit = new QPushButton(QStringLiteral("EXIT"), this);
    bHelp = new QPushButton(QStringLiteral("Help (F1)"), this);
    sSkinManager1 = new kv::SkinManager(this);
    // Names for the scripts of test runs.
    setObjectName(QStringLiteral("Replyward"));
    lvSent->setObjectName(QStringLiteral("lvSent"));
    sbMoveToWL->setObjectName(QStringLiteral("sbMoveToWL"));
    lbWhitelist->setObjectName(QStringLiteral("lbWhitelist"));
    bDeleteMarked->setObjectName(QStringLiteral("bDeleteMarked"));
    ebToWhitelist->setObjectName(QStringLiteral("ebToWhitelist"));
    bAddToWhitelist->setObjectName(QStringLiteral("bAddToWhitelist"));
    bDeleteWhitelist->setObjectName(QStringLiteral("bDeleteWhitelist"));
    bExit->setObjectName(QStringLiteral("bExit"));

    auto *middle = new QVBoxLayout;
    middle->addStretch(1);
    middle->addWidget(Label1);
    middle->addWidget(sbMoveToWL, 0, Qt::AlignHCenter);
    middle->addStretch(1);
    Label1->setFixedWidth(130);

    auto *entry = new QHBoxLayout;
    entry->addWidget(sLabel1);
    entry->addWidget(ebToWhitelist, 1);

    auto *grid = new QGridLayout(this);
    grid->addWidget(sLabel2, 0, 0);
    grid->addWidget(sLabel3, 0, 2);
    grid->addWidget(lvSent, 1, 0);
    grid->addLayout(middle, 1, 1);
    grid->addWidget(lbWhitelist, 1, 2);
    grid->addWidget(Label2, 2, 0, 2, 1, Qt::AlignTop);
    grid->addLayout(entry, 2, 2);
    grid->addWidget(bAddToWhitelist, 3, 2);
    grid->addWidget(bDeleteMarked, 4, 0, Qt::AlignLeft);
    grid->addWidget(bDeleteWhitelist, 4, 2);
    auto *closing = new QHBoxLayout;
    closing->addWidget(bHelp);
    closing->addStretch(1);
    closing->addWidget(bExit);
    grid->addLayout(closing, 5, 2);
    grid->setColumnStretch(0, 3);
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(1, 1);
    resize(980, 520);

    connect(sbMoveToWL, &QToolButton::clicked, this, &TReplyward::sbMoveToWLClick);
    connect(bDeleteMarked, &QPushButton::clicked, this, &TReplyward::bDeleteMarkedClick);
    connect(bAddToWhitelist, &QPushButton::clicked, this, &TReplyward::bAddToWhitelistClick);
    connect(ebToWhitelist, &QLineEdit::returnPressed, this, &TReplyward::bAddToWhitelistClick);
    connect(bDeleteWhitelist, &QPushButton::clicked, this, &TReplyward::bDeleteWhitelistClick);
    connect(bExit, &QPushButton::clicked, this, &TReplyward::bExitClick);

    // The window sees these keys before any of its controls.
    auto *refresh = new QShortcut(QKeySequence(Qt::Key_F5), this);
    refresh->setContext(Qt::WindowShortcut);
    connect(refresh, &QShortcut::activated, this, &TReplyward::RefreshAll);
    auto *help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    help->setContext(Qt::WindowShortcut);
    const auto showHelp = [this] { kv::showHelp(QStringLiteral("replyward"), this); };
    connect(help, &QShortcut::activated, this, showHelp);
    connect(bHelp, &QPushButton::clicked, this, showHelp);
    // Delete in a list does what the button under it does.
    auto *deletePending = new QShortcut(QKeySequence::Delete, lvSent);
    deletePending->setContext(Qt::WidgetShortcut);
    connect(deletePending, &QShortcut::activated, this, &TReplyward::bDeleteMarkedClick);
    auto *deleteListed = new QShortcut(QKeySequence::Delete, lbWhitelist);
    deleteListed->setContext(Qt::WidgetShortcut);
    connect(deleteListed, &QShortcut::activated, this, &TReplyward::bDeleteWhitelistClick);
}

void TReplyward::watchFiles()
{
    m_rereadTimer = new QTimer(this);
    m_rereadTimer->setSingleShot(true);
    m_rereadTimer->setInterval(50);
    connect(m_rereadTimer, &QTimer::timeout, this, &TReplyward::FilesChanged);
    // The folder too: a save puts a new file in place, which the watch of
    // the old one does not follow.
    m_watcher = new QFileSystemWatcher(this);
    const auto watch = [this] {
        QStringList paths{FAppDir};
        for (const QLatin1StringView name : {kv::files::Whitelist, kv::files::Invitations, kv::files::ToDelete})
            if (QFileInfo::exists(kv::programFile(name)))
                paths.append(kv::programFile(name));
        for (const QString &path : std::as_const(paths))
            if (!m_watcher->files().contains(path) && !m_watcher->directories().contains(path))
                m_watcher->addPath(path);
        m_rereadTimer->start();
    };
    connect(m_watcher, &QFileSystemWatcher::directoryChanged, this, watch);
    connect(m_watcher, &QFileSystemWatcher::fileChanged, this, watch);
    watch();
}

QList<kv::FileStamp> TReplyward::fileStamps() const
{
    QList<kv::FileStamp> stamps;
    for (const QLatin1StringView name : {kv::files::Whitelist, kv::files::Invitations, kv::files::ToDelete})
        stamps.append(kv::fileStamp(kv::programFile(name)));
    return stamps;
}

void TReplyward::FilesChanged()
{
    if (m_closeConfirmed || fileStamps() == m_readStamps)
        return;
    refillKeepingMarks();
}

void TReplyward::refillKeepingMarks()
{
    QSet<QByteArray> pendingMarks;
    for (const QTreeWidgetItem *item : lvSent->selectedItems())
        pendingMarks.insert(item->data(SenderColumn, Qt::UserRole).toByteArray() + '\x1f'
                            + item->data(ItemColumn, SerialRole).toByteArray());
    QSet<QByteArray> whitelistMarks;
    for (const QListWidgetItem *item : lbWhitelist->selectedItems())
        whitelistMarks.insert(item->data(Qt::UserRole).toByteArray());
    const int pendingScroll = lvSent->verticalScrollBar()->value();
    const int whitelistScroll = lbWhitelist->verticalScrollBar()->value();

    // Stamps first: a change made while the files are read is read again.
    m_readStamps = fileStamps();
    FillPendingList();
    m_whitelist.LoadWhitelist();
    FillWhitelistBox();

    for (int i = 0; i < lvSent->topLevelItemCount(); ++i) {
        QTreeWidgetItem *item = lvSent->topLevelItem(i);
        if (pendingMarks.contains(item->data(SenderColumn, Qt::UserRole).toByteArray() + '\x1f'
                                  + item->data(ItemColumn, SerialRole).toByteArray()))
            item->setSelected(true);
    }
    for (int i = 0; i < lbWhitelist->count(); ++i)
        if (whitelistMarks.contains(lbWhitelist->item(i)->data(Qt::UserRole).toByteArray()))
            lbWhitelist->item(i)->setSelected(true);
    lvSent->verticalScrollBar()->setValue(pendingScroll);
    lbWhitelist->verticalScrollBar()->setValue(whitelistScroll);
    update();
}

void TReplyward::LoadSkin()
{
    sSkinManager1->SetSkinsFolder(QString::fromLatin1(kv::SkinsFolderName));
    kv::IniFile ini(kv::programFile(kv::files::ClientIni));
    sSkinManager1->SetSkinName(
        ini.readString(Local, QStringLiteral("Current Skin"), QString::fromLatin1(kv::DefaultSkinName)));
}

bool TReplyward::event(QEvent *event)
{
    // Once the user chose to close without the changes, nothing is saved.
    switch (m_closeConfirmed ? QEvent::None : event->type()) {
    case QEvent::WindowActivate:
        FormActivate();
        break;
    case QEvent::WindowDeactivate:
        FormDeactivate();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void TReplyward::FormActivate()
{
    RefreshAll();
}

void TReplyward::FormDeactivate()
{
    SaveAll();
}

void TReplyward::reportFailure(const QString &text)
{
    if (m_reported.contains(text))
        return;
    m_reported.insert(text);
    kv::dialogs().showMessage(text, kv::applicationTitle());
}

void TReplyward::edited()
{
    m_reported.clear();
    // The files are shared and small: each change is written when it is made.
    SaveAll();
    update();
}

QStringList TReplyward::saveChanges(QStringList *untold)
{
    QStringList failures;
    const auto save = [&](const auto &write) {
        try {
            write();
        } catch (const kv::Exception &e) {
            failures.append(e.message());
            if (untold && !dynamic_cast<const EFileWriteError *>(&e))
                untold->append(e.message());
        }
    };
    save([this] { FSentlist->SaveIfChanged(); });
    save([this] { m_whitelist.SaveWhitelist(); });
    return failures;
}

bool TReplyward::SaveAll()
{
    QStringList untold;
    if (saveChanges(&untold).isEmpty()) {
        m_reported.clear();
        return true;
    }
    for (const QString &failure : std::as_const(untold))
        reportFailure(failure);
    return false;
}

void TReplyward::RefreshAll()
{
    SaveAll();
    refillKeepingMarks();
}

void TReplyward::FillPendingList()
{
    lvSent->clear();
    try {
        // Serial 0: this program works on every account's lines at once. A
        // file that cannot be read leaves the list as it was.
        FSentlist->LoadAndExpire(0);
    } catch (const kv::Exception &e) {
        reportFailure(e.message());
    }
    QList<QTreeWidgetItem *> items;
    int number = 0;
    for (const rPendingLine &line : PendingLines(*FSentlist, TodayDayNumber())) {
        auto *item = new QTreeWidgetItem({ QString::number(++number), QString::number(line.age),
                                           QString::fromUtf8(line.address), line.subject });
        item->setData(ItemColumn, SerialRole, line.serialText);
        item->setData(SenderColumn, Qt::UserRole, line.address);
        item->setTextAlignment(ItemColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setTextAlignment(AgeColumn, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    lvSent->addTopLevelItems(items);
    // The sender column fits the longest address, within bounds.
    lvSent->resizeColumnToContents(SenderColumn);
    lvSent->setColumnWidth(SenderColumn, std::clamp(lvSent->columnWidth(SenderColumn), 150, 220));
}

void TReplyward::FillWhitelistBox()
{
    lbWhitelist->clear();
    for (const QByteArray &entry : m_whitelist.Entries().lines()) {
        auto *item = new QListWidgetItem(QString::fromUtf8(entry));
        item->setData(Qt::UserRole, entry);
        lbWhitelist->addItem(item);
    }
}

void TReplyward::ProcessMarked(Action action)
{
    const QList<QTreeWidgetItem *> selected = lvSent->selectedItems();
    if (selected.isEmpty())
        return;
    for (int i = lvSent->topLevelItemCount() - 1; i >= 0; --i) {
        QTreeWidgetItem *item = lvSent->topLevelItem(i);
        if (!item->isSelected())
            continue;
        const rPendingLine line { 0, LowerTrimmed(item->data(SenderColumn, Qt::UserRole).toByteArray()), {},
                                  item->data(ItemColumn, SerialRole).toByteArray() };
        const int serial = SerialOfLine(line);
        if (action == Action::Move) {
            // Nothing is queued: the held mail stays on the server and passes
            // at the next check as whitelisted.
            m_whitelist.AddEntry(line.address);
            const qsizetype at = FindLedgerLine(*FSentlist, line.address, serial);
            if (at >= 0)
                FSentlist->DeleteEntry(at);
        } else {
            FSentlist->ExpireAddress(line.address, serial);
        }
        delete lvSent->takeTopLevelItem(i);
    }
    if (action == Action::Move)
        FillWhitelistBox();
    edited();
}

void TReplyward::bAddToWhitelistClick()
{
    const QByteArray entry = LowerTrimmed(ebToWhitelist->text().toUtf8());
    if (!IsWhitelistEntry(entry)) {
        kv::dialogs().showMessage(
            QStringLiteral("Please enter an e-mail address (name@domain) or @@ followed by a domain."),
            kv::applicationTitle());
        return;
    }
    m_whitelist.AddEntry(entry);
    ebToWhitelist->clear();
    FillWhitelistBox();
    edited();
}

void TReplyward::bDeleteWhitelistClick()
{
    const QList<QListWidgetItem *> selected = lbWhitelist->selectedItems();
    if (selected.isEmpty())
        return;
    for (int i = lbWhitelist->count() - 1; i >= 0; --i)
        if (lbWhitelist->item(i)->isSelected())
            m_whitelist.RemoveEntry(lbWhitelist->item(i)->data(Qt::UserRole).toByteArray());
    FillWhitelistBox();
    edited();
}

void TReplyward::bExitClick()
{
    close();
}

void TReplyward::closeEvent(QCloseEvent *event)
{
    if (m_closeConfirmed) {
        event->accept();
        return;
    }
    // Nothing is written when nothing changed.
    const QStringList failures = saveChanges();
    if (failures.isEmpty()) {
        event->accept();
        return;
    }
    event->ignore();
    if (!m_askingClose)
        kv::spawn(askCloseUnsaved(failures.join(QLatin1Char('\n'))));
}

QCoro::Task<> TReplyward::askCloseUnsaved(QString error)
{
    QPointer<TReplyward> self(this);
    m_askingClose = true;
    kv::Question question;
    question.id = QStringLiteral("ReplywardCloseUnsaved");
    question.title = kv::applicationTitle();
    question.text = error + QStringLiteral("\n\nYour changes could not be saved. Close Replyward and lose them?");
    question.buttons = QStringList { QStringLiteral("Close"), QStringLiteral("Keep Open") };
    question.defaultButton = 1;
    question.escapeButton = 1;
    question.icon = kv::Question::Icon::Warning;
    const int answer = co_await kv::dialogs().askAsync(std::move(question));
    if (!self)
        co_return;
    m_askingClose = false;
    if (answer == 0) {
        m_closeConfirmed = true;
        // Not from inside the close that asked: that one is still running.
        QMetaObject::invokeMethod(this, &QWidget::close, Qt::QueuedConnection);
    }
}
