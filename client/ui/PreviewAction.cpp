#include "PreviewAction.h"

#include "Account.h"
#include "Controls.h"
#include "Desktop.h"
#include "PopData.h"
#include "SavedClassification.h"

#include <QAction>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

QPointer<TPreviewAction> openWindow;

const QStringList YesNo{QStringLiteral("YES"), QStringLiteral("NO")};

struct rGroupText
{
    const char *caption;
    const char *menuItem;
};

rGroupText groupText(TPreviewGroup group)
{
    switch (group) {
    case TPreviewGroup::Delete: return {"Delete From Server?", "Delete From Server"};
    case TPreviewGroup::Challenge: return {"Challenge Sender?", "Challenge Sender"};
    case TPreviewGroup::Whitelist: return {"Add To Whitelist?", "Add To Whitelist"};
    case TPreviewGroup::Force: return {"Force Download", "Force Download"};
    }
    return {"", ""};
}

// Cells are drawn on white or yellow whatever the desktop's colours are, so
// their text stays black.
void paintCell(QTreeWidgetItem *item, int column, bool yellow)
{
    item->setBackground(column, yellow ? QColor(Qt::yellow) : QColor(Qt::white));
    item->setForeground(column, QColor(Qt::black));
}

// Grid lines between the cells.
class TGridDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::paint(painter, option, index);
        painter->save();
        painter->setPen(QColor(0xc0, 0xc0, 0xc0));
        const QRect r = option.rect;
        painter->drawLine(r.topRight(), r.bottomRight());
        painter->drawLine(r.bottomLeft(), r.bottomRight());
        painter->restore();
    }
};

} // namespace

TPreviewAction *TPreviewAction::Open(rPreviewOpening opening)
{
    if (openWindow)
        return nullptr;
    auto *window = new TPreviewAction(std::move(opening));
    openWindow = window;
    window->show();
    window->raise();
    return window;
}

TPreviewAction *TPreviewAction::Current()
{
    return openWindow;
}

TPreviewAction::TPreviewAction(rPreviewOpening opening)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint),
      m_model(opening.Messages, opening.ChallengeMode),
      m_opening(std::move(opening))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName(QStringLiteral("PreviewAction"));
    // The window has its own copy; the caller's array is not needed again.
    m_opening.Messages.clear();
    if (m_opening.Account) {
        m_accountName = m_opening.Account->AccountName;
        connect(m_opening.Account.data(), &QObject::destroyed, this, &TPreviewAction::AccountGone);
    }
    BuildControls();
    setWindowTitle(QStringLiteral("Preview Action: ") + m_accountName);
    Label1->setText(QString::number(m_model.HeldCount()) + QStringLiteral(" Messages Held on Server"));
    FillMessageList();
    m_ready = true;
}

TPreviewAction::~TPreviewAction() = default;

void TPreviewAction::BuildControls()
{
    resize(709, 572);
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(5, 5, 5, 5);

    lvMessageList = new QTreeWidget(this);
    lvMessageList->setObjectName(QStringLiteral("lvMessageList"));
    lvMessageList->setHeaderLabels({QStringLiteral("Sender"), QStringLiteral("Status"), QStringLiteral("Subject")});
    lvMessageList->setRootIsDecorated(false);
    lvMessageList->setUniformRowHeights(true);
    lvMessageList->setSelectionMode(QAbstractItemView::SingleSelection);
    lvMessageList->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvMessageList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvMessageList->setAllColumnsShowFocus(true);
    lvMessageList->header()->setSectionsClickable(false);
    lvMessageList->header()->setMinimumSectionSize(20);
    lvMessageList->setItemDelegate(new TGridDelegate(lvMessageList));
    lvMessageList->setContextMenuPolicy(Qt::CustomContextMenu);
    lvMessageList->header()->setStretchLastSection(true);
    lvMessageList->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    lvMessageList->viewport()->installEventFilter(this);
    outer->addWidget(lvMessageList, 1);

    auto *panel = new QWidget(this);
    panel->setFixedHeight(147);
    auto *grid = new QGridLayout(panel);
    grid->setContentsMargins(0, 4, 0, 4);

    auto *groupBox = new QGroupBox(QStringLiteral("Actions On Pending Mail"), panel);
    auto *groups = new QHBoxLayout(groupBox);
    for (TPreviewGroup g : PreviewGroups) {
        auto *group = new TRadioGroup(QString::fromLatin1(groupText(g).caption), YesNo, groupBox, 2);
        group->setEnabled(false);
        groups->addWidget(group);
        switch (g) {
        case TPreviewGroup::Delete: rgDeleteItem = group; break;
        case TPreviewGroup::Challenge: rgChallengeSender = group; break;
        case TPreviewGroup::Whitelist: rgAddToWhitelist = group; break;
        case TPreviewGroup::Force: rgForceDownload = group; break;
        }
        connect(group, &TRadioGroup::Click, this, [this, g] { GroupClick(g); });
    }
    grid->addWidget(groupBox, 0, 0, 2, 1);

    Button1 = new QPushButton(QStringLiteral("OK"), panel);
    bCancel = new QPushButton(QStringLiteral("CANCEL"), panel);
    Button1->setDefault(true);
    grid->addWidget(Button1, 0, 1, Qt::AlignTop);
    grid->addWidget(bCancel, 1, 1, Qt::AlignTop);
    connect(Button1, &QPushButton::clicked, this, &QWidget::close);
    connect(bCancel, &QPushButton::clicked, this, [this] {
        m_cancelled = true;
        close();
    });
    // Escape is CANCEL, as in any dialog.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escape->setContext(Qt::WindowShortcut);
    connect(escape, &QShortcut::activated, bCancel, &QPushButton::click);

    Label2 = new QLabel(QStringLiteral("Yellow indicates messages not previously seen in preview"), panel);
    Label1 = new QLabel(panel);
    grid->addWidget(Label2, 2, 0, 1, 2);
    grid->addWidget(Label1, 3, 0, 1, 2);
    grid->setColumnStretch(0, 1);
    outer->addWidget(panel);

    PopupMenu1 = new QMenu(this);
    for (TPreviewGroup g : PreviewGroups) {
        QAction *item = PopupMenu1->addAction(QString::fromLatin1(groupText(g).menuItem));
        item->setCheckable(true);
        switch (g) {
        case TPreviewGroup::Delete: DeleteFromServer1 = item; break;
        case TPreviewGroup::Challenge: ChallengeSender1 = item; break;
        case TPreviewGroup::Whitelist: AddToWhitelist1 = item; break;
        case TPreviewGroup::Force: ForceDownload1 = item; break;
        }
        connect(item, &QAction::triggered, this, [this, g] { MenuItemClick(g); });
    }
    connect(PopupMenu1, &QMenu::aboutToShow, this, &TPreviewAction::PopupMenu1Popup);
    connect(lvMessageList, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { PopupMenu1->popup(lvMessageList->viewport()->mapToGlobal(pos)); });

    connect(lvMessageList, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_ready && SelectedRow() >= 0)
            ShowItemActions();
    });
    connect(lvMessageList, &QTreeWidget::itemClicked, this, &TPreviewAction::ShowItemActions);
}

TRadioGroup *TPreviewAction::Group(TPreviewGroup group) const
{
    switch (group) {
    case TPreviewGroup::Delete: return rgDeleteItem;
    case TPreviewGroup::Challenge: return rgChallengeSender;
    case TPreviewGroup::Whitelist: return rgAddToWhitelist;
    case TPreviewGroup::Force: return rgForceDownload;
    }
    return nullptr;
}

QAction *TPreviewAction::MenuItem(TPreviewGroup group) const
{
    switch (group) {
    case TPreviewGroup::Delete: return DeleteFromServer1;
    case TPreviewGroup::Challenge: return ChallengeSender1;
    case TPreviewGroup::Whitelist: return AddToWhitelist1;
    case TPreviewGroup::Force: return ForceDownload1;
    }
    return nullptr;
}

int TPreviewAction::SelectedRow() const
{
    const QList<QTreeWidgetItem *> selected = lvMessageList->selectedItems();
    return selected.isEmpty() ? -1 : lvMessageList->indexOfTopLevelItem(selected.first());
}

void TPreviewAction::FillMessageList()
{
    if (m_ready) {
        // Only the Status column changes after the first fill.
        for (int row = 0; row < m_model.Count(); ++row) {
            QTreeWidgetItem *item = lvMessageList->topLevelItem(row);
            item->setText(1, m_model.StatusText(row));
            paintCell(item, 1, m_model.Unseen(row));
        }
        return;
    }
    QList<QStringList> rows;
    bool beeped = false;
    for (int row = 0; row < m_model.Count(); ++row) {
        bool undecoded = false;
        const QStringList cells{m_model.SenderText(row), m_model.StatusText(row), m_model.SubjectText(row, &undecoded)};
        if (undecoded && !beeped) {
            kv::beep();
            beeped = true;
        }
        auto *item = new QTreeWidgetItem(lvMessageList, cells);
        // A sender cut to fit shows in full under the mouse.
        item->setToolTip(0, cells.at(0));
        item->setToolTip(2, cells.at(2));
        for (int column = 0; column < 3; ++column)
            paintCell(item, column, column == 1 && m_model.Unseen(row));
        rows.append(cells);
    }
    SetColumnWidths(rows);
}

void TPreviewAction::SetColumnWidths(const QList<QStringList> &rows)
{
    // Each column as wide as its widest text in the list's own font (and
    // never narrower than its caption). The Status column also fits every
    // text that a decision can put there later, so none is ever cut.
    const QFontMetrics metrics(lvMessageList->font());
    const QFontMetrics headerMetrics(lvMessageList->header()->font());
    const int padding = 2 * metrics.averageCharWidth() + 8;
    const QStringList statuses = m_model.PossibleStatusTexts();
    int widths[2] = {};
    for (int column = 0; column < 2; ++column) {
        int width = headerMetrics.horizontalAdvance(lvMessageList->headerItem()->text(column)) + padding;
        for (const QStringList &cells : rows)
            width = std::max(width, metrics.horizontalAdvance(cells.at(column)) + padding);
        if (column == 1)
            for (const QString &status : statuses)
                width = std::max(width, metrics.horizontalAdvance(status) + padding);
        widths[column] = std::max(width, 20);
    }
    m_senderWidth = widths[0];
    m_statusWidth = widths[1];
    FitColumns();
}

void TPreviewAction::FitColumns()
{
    // The subject tells the messages apart: the sender gets at most a third
    // of the room the status leaves, and is cut (shown whole in its tip).
    if (m_statusWidth == 0)
        return; // not filled yet
    const int room = lvMessageList->viewport()->width();
    const int sender = std::min(m_senderWidth, std::max(80, (room - m_statusWidth) / 3));
    lvMessageList->setColumnWidth(0, sender);
    lvMessageList->setColumnWidth(1, m_statusWidth);
}

bool TPreviewAction::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == lvMessageList->viewport() && event->type() == QEvent::Resize)
        FitColumns();
    return QWidget::eventFilter(watched, event);
}

void TPreviewAction::ShowItemActions()
{
    const int row = SelectedRow();
    if (row < 0)
        return;
    m_ready = false;
    for (TPreviewGroup g : PreviewGroups) {
        const rGroupState state = m_model.GroupState(row, g);
        TRadioGroup *group = Group(g);
        group->SetItemIndex(state.ItemIndex);
        group->setEnabled(state.Enabled);
    }
    m_ready = true;
}

void TPreviewAction::GroupClick(TPreviewGroup group)
{
    const int row = SelectedRow();
    if (!m_ready || row < 0)
        return;
    const int index = Group(group)->ItemIndex();
    if (index < 0)
        return;
    m_model.Choose(row, group, index == 0);
    FillMessageList();
    // A choice can change the others (YES in Whitelist clears the delete
    // mark and the challenge): the groups show what will happen.
    ShowItemActions();
}

void TPreviewAction::PopupMenu1Popup()
{
    for (TPreviewGroup g : PreviewGroups) {
        const TRadioGroup *group = Group(g);
        QAction *item = MenuItem(g);
        item->setEnabled(group->isEnabled());
        item->setChecked(group->ItemIndex() == 0);
    }
}

void TPreviewAction::MenuItemClick(TPreviewGroup group)
{
    TRadioGroup *radio = Group(group);
    if (!radio->isEnabled())
        return;
    radio->SetItemIndex(radio->ItemIndex() == 0 ? 1 : 0);
}

void TPreviewAction::AccountGone()
{
    // An account restart freed the account (and its sessions): there is no
    // one left to give the decisions to.
    if (m_opening.Log)
        m_opening.Log(QStringLiteral("PREVIEW CLOSED: ") + m_accountName
                      + QStringLiteral(" was restarted while its preview was open; the decisions made in it were dropped"));
    m_cancelled = true;
    close();
}

void TPreviewAction::Discard()
{
    m_opening.Log = {};
    m_cancelled = true;
    close();
}

void TPreviewAction::closeEvent(QCloseEvent *event)
{
    FormClose();
    QWidget::closeEvent(event);
}

void TPreviewAction::FormClose()
{
    if (m_closed)
        return;
    m_closed = true;
    if (openWindow == this)
        openWindow = nullptr;
    TAccount *account = m_opening.Account;
    if (!account)
        return;
    if (m_cancelled) {
        account->HeldMessages = m_model.OpeningMessages();
        return;
    }
    m_model.MarkAllSeen();
    account->HeldMessages = m_model.Messages();
    // Only the session that opened the window is ended; a later session of
    // the account keeps running and keeps its own records.
    if (TPopData *session = m_opening.Session; session && session->Account() == account)
        session->SaveAndEndSession();
    else
        SaveClassification(account->AccountName, account->HeldMessages);
}
