// The client window's three pages and the handlers of their controls.
#include "Account.h"
#include "Await.h"
#include "ClientForm.h"
#include "Controls.h"
#include "Dialogs.h"
#include "Exceptions.h"
#include "Files.h"
#include "Help.h"
#include "JXEditValue.h"
#include "ProgramFolder.h"
#include "SkinManager.h"
#include "WFAccounts.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTabWidget>
#include <QVBoxLayout>

#include <functional>

namespace {

// Runs a handler for one kind of event of a widget (a page shown, a click
// into a box), leaving the event to the widget.
class EventHook : public QObject
{
public:
    EventHook(QWidget *widget, QEvent::Type type, std::function<void()> handler)
        : QObject(widget), m_type(type), m_handler(std::move(handler))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == m_type)
            m_handler();
        return false;
    }

private:
    QEvent::Type m_type;
    std::function<void()> m_handler;
};

TJXEditValue *valueBox(QWidget *parent, const QString &hint = {})
{
    auto *box = new TJXEditValue(parent);
    box->SetUpdateON(TJXEditValue::uoBoth);
    box->SetRoundFPTo(TJXEditValue::rtNoRounding);
    box->setToolTip(hint);
    return box;
}

// The local ports are the client's own: shown to be read and copied into
// the mail program's settings, not edited.
void readOnlyPort(TJXEditValue *box)
{
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::ClickFocus);
    // The window's colour behind dark text: plainly not for typing into.
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, palette.color(QPalette::Window));
    box->setPalette(palette);
}

QPushButton *button(const QString &caption, QWidget *parent, const QString &hint = {})
{
    auto *b = new QPushButton(caption, parent);
    b->setToolTip(hint);
    return b;
}

QCheckBox *checkBox(const QString &caption, QWidget *parent, const QString &hint)
{
    auto *box = new QCheckBox(caption, parent);
    box->setToolTip(hint);
    return box;
}

// How the client reaches a real server; the items in the order of
// TServerSecurity.
QComboBox *securityBox(QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")});
    box->setCurrentIndex(-1);
    box->setToolTip(QStringLiteral("How the client secures its connection to the real server: None (plain text), "
                                   "STARTTLS (plain text made secure first) or TLS (secure from the start). "
                                   "Your mail program always uses plain text to the local port."));
    return box;
}

// A missing key shows what the client does without it.
void showSecurity(QComboBox *box, const QString &text, int serverPort)
{
    box->setCurrentIndex(int(relay::securityFromText(text, serverPort)));
}

// What the record's security becomes, empty for the file's to stay: a
// missing key stays missing while the box shows what the port gives, so that
// the port alone goes on deciding.
QString securityToWrite(const QComboBox *box, const QString &stored, int serverPort)
{
    if (box->currentIndex() < 0)
        return {};
    if (stored.isEmpty() && box->currentIndex() == int(relay::securityFromText({}, serverPort)))
        return {};
    return box->currentText();
}

} // namespace

void TClient::BuildPages()
{
    sSkinManager1 = new kv::SkinManager(this);
    sSkinManager1->SetSkinsFolder(QString::fromLatin1(kv::SkinsFolderName));
    connect(sSkinManager1, &kv::SkinManager::AfterChange, this, &TClient::sSkinManager1AfterChange);

    // "Choices".
    TabSheet0 = new QWidget;
    PageControl1->addTab(TabSheet0, QStringLiteral("Choices"));
    auto *choices = new QVBoxLayout(TabSheet0);
    rgUserChoices = new TRadioGroup(QStringLiteral("Choices"),
                                    {QStringLiteral("Full"), QStringLiteral("Manual"), QStringLiteral("Private"),
                                     QStringLiteral("Bypass")},
                                    TabSheet0);
    choices->addWidget(new QLabel(QStringLiteral("Description of Mail Handling Choices:"), TabSheet0));
    // Each description beside its choice, in the group.
    for (int i = 0; i < int(ChoiceDescriptions.size()); ++i) {
        QLabel *label = new QLabel(rgUserChoices);
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        rgUserChoices->Describe(i, label);
        ChoiceDescriptions[i] = label;
    }
    choices->addWidget(rgUserChoices);
    choices->addWidget(new QLabel(QStringLiteral("Select One or More eMail Accounts....."), TabSheet0));
    Button4 = button(QStringLiteral("Account Install/Uninstall"), TabSheet0);
    Button3 = button(QStringLiteral("HELP"), TabSheet0);
    auto *choiceButtons = new QHBoxLayout;
    choiceButtons->addWidget(Button4);
    choiceButtons->addStretch();
    choiceButtons->addWidget(Button3);
    choices->addLayout(choiceButtons);
    // Spare height below the controls, not between them.
    choices->addStretch();
    new EventHook(TabSheet0, QEvent::Show, [this] { ShowChoiceDescriptions(); });

    // "Settings".
    TabSheet1 = new QWidget;
    PageControl1->addTab(TabSheet1, QStringLiteral("Settings"));
    auto *settings = new QGridLayout(TabSheet1);
    rgBadMessagehandling = new TRadioGroup(
        QStringLiteral("Message Handling Instructions"),
        {QStringLiteral("Display Good mail, Automatically delete Badmail"),
         QStringLiteral("Display Good mail, Hold Bad mail on server"),
         QStringLiteral("Display Bad mail, Hold Good mail on server"),
         QStringLiteral("Display All, Mark message subject lines [G], [B], [C], [Q],[W]"),
         QStringLiteral("Bypass: Display All  (no filter), No stamp on send.")},
        TabSheet1);
    rgBadMessagehandling->setToolTip(QStringLiteral("Here you specify how good and bad mail should be handled."));
    settings->addWidget(rgBadMessagehandling, 0, 0);
    auto *options = new QVBoxLayout;
    cbAddHeader = checkBox(QStringLiteral("Add Header Instead of Subject Line Marks"), TabSheet1,
                           QStringLiteral("Creates header item rather than marking subject line."));
    cbNoDeleteBounce = checkBox(QStringLiteral("Don't auto-delete bounce-matches"), TabSheet1,
                                QStringLiteral("On bounced challenge mark message [G] but don't delete until expiration."));
    Button2 = button(QStringLiteral("Account Install/Uninstall"), TabSheet1);
    options->addWidget(cbAddHeader);
    options->addWidget(cbNoDeleteBounce);
    options->addStretch();
    options->addWidget(Button2);
    settings->addLayout(options, 0, 1);
    auto *recruitment = new QGroupBox(QStringLiteral("Recruitment Instructions"), TabSheet1);
    auto *recruitLayout = new QGridLayout(recruitment);
    cbAppendToOutgoing = checkBox(
        QStringLiteral("Append Notice to Outgoing Mail"), recruitment,
        QStringLiteral("Check to append a recruitement banner to the bottom of each message you send out."));
    rgResponseMsgs = new TRadioGroup(QStringLiteral("Automatic Response Messages"),
                                     {QStringLiteral("None"), QStringLiteral("Send Message to Non-Good Mail Senders"),
                                      QStringLiteral("Use Challenge/Response with Whitelist")},
                                     recruitment);
    rgResponseMsgs->setToolTip(
        QStringLiteral("Send optional recruiting message or a challenge to senders of questionable mail."));
    evHoldTime = valueBox(
        recruitment,
        QStringLiteral("Specifies number of days to hold bad mail on server and silent period after a recruiting message"));
    bRecruitment = button(QStringLiteral("Load or Modify Recruitment Message"), recruitment);
    Button1 = button(QStringLiteral("Test"), recruitment);
    recruitLayout->addWidget(cbAppendToOutgoing, 0, 0, 1, 2);
    recruitLayout->addWidget(rgResponseMsgs, 1, 0, 1, 2);
    // The days field as wide as a few digits, the buttons as their captions.
    evHoldTime->setMaximumWidth(evHoldTime->fontMetrics().horizontalAdvance(QStringLiteral("00000"))
                                + evHoldTime->sizeHint().height());
    auto *holdRow = new QHBoxLayout;
    holdRow->addWidget(new QLabel(QStringLiteral("Hold Bad Mail for (Days):"), recruitment));
    holdRow->addWidget(evHoldTime);
    holdRow->addStretch();
    recruitLayout->addLayout(holdRow, 2, 0, 1, 2);
    auto *recruitButtons = new QHBoxLayout;
    recruitButtons->addWidget(bRecruitment);
    recruitButtons->addWidget(Button1);
    recruitButtons->addStretch();
    recruitLayout->addLayout(recruitButtons, 3, 0, 1, 2);
    settings->addWidget(recruitment, 1, 0, 1, 2);
    settings->setRowStretch(2, 1);

    // "Advanced".
    TabSheet2 = new QWidget;
    PageControl1->addTab(TabSheet2, QStringLiteral("Advanced"));
    auto *advanced = new QGridLayout(TabSheet2);
    auto *server = new QGroupBox(QStringLiteral("Kestrelvane Server"), TabSheet2);
    auto *serverLayout = new QFormLayout(server);
    evWrenfoldHost = valueBox(server, QStringLiteral("Name of the Kestrelvane Server"));
    lPortStatus = new QLabel(QStringLiteral("Ports Undetermined"), server);
    serverLayout->addRow(QStringLiteral("Host Name"), evWrenfoldHost);
    serverLayout->addRow(QStringLiteral("Server Ports:"), lPortStatus);
    advanced->addWidget(server, 0, 0);
    bInstall = button(QStringLiteral("Account Install/Uninstall"), TabSheet2);
    advanced->addWidget(bInstall, 0, 1);
    auto *accountRow = new QHBoxLayout;
    cbAccounts = new TAccountsCombo(TabSheet2);
    cbAccounts->setPlaceholderText(QStringLiteral("-- select an account --"));
    cbAccounts->setToolTip(QStringLiteral("Select an account to see and edit the current settings"));
    lStatus = new QLabel(QStringLiteral("None Selected"), TabSheet2);
    accountRow->addWidget(new QLabel(QStringLiteral("Accounts"), TabSheet2));
    accountRow->addWidget(cbAccounts, 1);
    accountRow->addWidget(lStatus);
    advanced->addLayout(accountRow, 1, 0, 1, 2);
    auto *smtp = new QGroupBox(QStringLiteral("Local send SMTP settings"), TabSheet2);
    auto *smtpLayout = new QFormLayout(smtp);
    evLocalInputPort = valueBox(smtp);
    readOnlyPort(evLocalInputPort);
    evSMTPHost = valueBox(smtp);
    evOldSMTPPort = valueBox(smtp);
    smtpLayout->addRow(QStringLiteral("Local SMTP Port"), evLocalInputPort);
    smtpLayout->addRow(QStringLiteral("SMTP Host"), evSMTPHost);
    smtpLayout->addRow(QStringLiteral("Remote SMTP Port"), evOldSMTPPort);
    cbSMTPSecurity = securityBox(smtp);
    smtpLayout->addRow(QStringLiteral("SMTP Security"), cbSMTPSecurity);
    advanced->addWidget(smtp, 2, 0);
    auto *pop = new QGroupBox(QStringLiteral("Local receive (POP3) settings"), TabSheet2);
    auto *popLayout = new QFormLayout(pop);
    evLocalOutputPort = valueBox(pop);
    readOnlyPort(evLocalOutputPort);
    evPOP3Host = valueBox(pop);
    evOldPOPPort = valueBox(pop);
    evEmailAddress = valueBox(pop);
    popLayout->addRow(QStringLiteral("Local POP Port"), evLocalOutputPort);
    popLayout->addRow(QStringLiteral("POP3 Host"), evPOP3Host);
    popLayout->addRow(QStringLiteral("Remote Pop Port"), evOldPOPPort);
    cbPOPSecurity = securityBox(pop);
    popLayout->addRow(QStringLiteral("POP3 Security"), cbPOPSecurity);
    popLayout->addRow(QStringLiteral("eMail Address"), evEmailAddress);
    advanced->addWidget(pop, 2, 1);
    auto *diagnostics = new QHBoxLayout;
    bAuthorize = button(QStringLiteral("Authorize"), TabSheet2,
                        QStringLiteral("Tests the Authorize function on the Kestrelvane Server."));
    Label1 = new QLabel(TabSheet2);
    bClear = button(QStringLiteral("Clear"), TabSheet2);
    bSave = button(QStringLiteral("Save"), TabSheet2);
    diagnostics->addWidget(bAuthorize);
    diagnostics->addWidget(Label1, 1);
    diagnostics->addWidget(bClear);
    diagnostics->addWidget(bSave);
    advanced->addLayout(diagnostics, 3, 0, 1, 2);
    Memo1 = new QPlainTextEdit(TabSheet2);
    Memo1->setReadOnly(true);
    Memo1->setToolTip(QStringLiteral("Diagnostic display mainly for customer service use."));
    advanced->addWidget(Memo1, 4, 0, 1, 2);
    // Row 5 is empty: it takes the spare height while the log is hidden.
    advanced->setRowStretch(5, 1);
    new EventHook(TabSheet2, QEvent::Show, [this] { TabSheet2Show(); });

    // Every edit of a setting goes into the settings at once; what the
    // client shows there itself is theirs already.
    const auto edit = [this](auto change) {
        return [this, change](auto value) {
            if (!UpdatingControls)
                change(Engine->Settings, value);
        };
    };
    connect(rgUserChoices, &TRadioGroup::ItemIndexChanged, this,
            edit([](TClientSettings &s, int item) { s.UserChoices = TUserChoice(item); }));
    connect(rgBadMessagehandling, &TRadioGroup::ItemIndexChanged, this,
            edit([](TClientSettings &s, int item) { s.MsgHandling = TMsgHandling(item); }));
    connect(rgResponseMsgs, &TRadioGroup::ItemIndexChanged, this,
            edit([](TClientSettings &s, int item) { s.ResponseMsgs = TResponseMessages(item); }));
    connect(cbAppendToOutgoing, &QCheckBox::toggled, this,
            edit([](TClientSettings &s, bool on) { s.AppendToOutgoing = on; }));
    connect(cbAddHeader, &QCheckBox::toggled, this, edit([](TClientSettings &s, bool on) { s.AddHeader = on; }));
    connect(cbNoDeleteBounce, &QCheckBox::toggled, this,
            edit([](TClientSettings &s, bool on) { s.NoDeleteBounce = on; }));
    connect(evHoldTime, &TJXEditValue::OnModified, this,
            edit([](TClientSettings &s, TJXEditValue *box) { s.Holdtime = box->AsInteger(); }));
    connect(evWrenfoldHost, &QLineEdit::textChanged, this,
            edit([](TClientSettings &s, const QString &text) { s.CentralHostText = text; }));

    // The handlers.
    connect(rgUserChoices, &TRadioGroup::Click, this, &TClient::rgUserChoicesClick);
    connect(rgResponseMsgs, &TRadioGroup::Click, this, [this] { kv::spawn(cbUseChallengeRespClick()); });
    connect(Button3, &QPushButton::clicked, this, &TClient::Button3Click);
    connect(PageControl1, &QTabWidget::currentChanged, this, &TClient::PageControl1Change);
    connect(cbAccounts, &TAccountsCombo::DropDown, this, &TClient::cbAccountsDropDown);
    connect(cbAccounts, &TAccountsCombo::CloseUp, this, &TClient::cbAccountsCloseUp);
    connect(cbAccounts, &TAccountsCombo::Exit, this, &TClient::cbAccountsExit);
    connect(cbAccounts, &QComboBox::activated, this, &TClient::cbAccountsClick);
    connect(evWrenfoldHost, &TJXEditValue::OnExit, this, &TClient::evWrenfoldHostExit);
    new EventHook(evWrenfoldHost, QEvent::MouseButtonPress, [this] { IndicateSettingsChanged(); });
    for (TJXEditValue *box : {evLocalInputPort, evSMTPHost, evOldSMTPPort, evLocalOutputPort, evPOP3Host, evOldPOPPort,
                              evEmailAddress})
        connect(box, &QLineEdit::textChanged, this, &TClient::IndicateSettingsChanged);
    for (QComboBox *security : {cbSMTPSecurity, cbPOPSecurity})
        connect(security, &QComboBox::currentIndexChanged, this, &TClient::IndicateSettingsChanged);
    connect(bClear, &QPushButton::clicked, this, &TClient::bClearClick);
    connect(bSave, &QPushButton::clicked, this, [this] { kv::spawn(bSaveClick()); });
    connect(bAuthorize, &QPushButton::clicked, this, &TClient::bAuthorizeClick);
    connect(bRecruitment, &QPushButton::clicked, this, [this] { kv::spawn(bRecruitmentClick()); });
    connect(Button1, &QPushButton::clicked, this, [this] { kv::spawn(Button1Click()); });
    // The three account buttons are one: usable when bInstall is.
    for (QPushButton *accountButton : {Button2, Button4}) {
        connect(accountButton, &QPushButton::clicked, this, [this] { kv::spawn(bInstallClick()); });
        new EventHook(bInstall, QEvent::EnabledChange,
                      [this, accountButton] { accountButton->setEnabled(bInstall->isEnabled()); });
    }
}

void TClient::ShowDiagnosticControls(bool show)
{
    for (QWidget *control : std::initializer_list<QWidget *>{Memo1, bAuthorize, Label1, bClear, bSave})
        control->setVisible(show);
    if (auto *advanced = qobject_cast<QGridLayout *>(TabSheet2->layout())) {
        advanced->setRowStretch(4, show ? 1 : 0);
        advanced->setRowStretch(5, show ? 0 : 1);
    }
}

void TClient::ShowChoiceDescriptions()
{
    // Plain-text labels: "&" shows as it is.
    const QString days = evHoldTime->text();
    ChoiceDescriptions[0]->setText(
        QStringLiteral("Hold bad mail on server. Use Spam-Free Channel, Preview, Whitelist & Challenge/response. "
                       "Remove spam on bounced challenges. Spam expires after ")
        + days + QStringLiteral("-days. (PREFERRED CHOICE)"));
    ChoiceDescriptions[1]->setText(
        QStringLiteral("Hold bad mail on server. Use Spam-Free Channel. Use Preview & Whitelist. No Challenge/response. "
                       "Spam expires after ")
        + days + QStringLiteral("-days."));
    ChoiceDescriptions[2]->setText(
        QStringLiteral("Accept Spam-free Channel and whitelist mail ONLY. Everything else is deleted immediately and "
                       "automatically from the server.  Preview not available, Challenge/response not used."));
    ChoiceDescriptions[3]->setText(
        QStringLiteral("Accept all incoming mail (including everything previously held on server). Don't stamp "
                       "outgoing mail.  This is a pass-through setting."));
}

void TClient::PageControl1Change()
{
    TabSheet2Enter();
}

void TClient::TabSheet2Enter()
{
    // Once an account has been chosen, only a drop-down refreshes the list.
    if (Engine->SelectedAccount != -1)
        return;
    cbAccountsDropDown();
    cbAccounts->setCurrentIndex(-1);
    for (TJXEditValue *box : {evLocalInputPort, evSMTPHost, evLocalOutputPort, evPOP3Host, evEmailAddress})
        box->clear();
    for (QComboBox *security : {cbSMTPSecurity, cbPOPSecurity})
        security->setCurrentIndex(-1);
    ShownAccount.clear();
    SettingsChanged = false;
    ShowPortStatus();
}

void TClient::TabSheet2Show()
{
    cbAccounts->setCurrentIndex(Engine->SelectedAccount);
}

void TClient::cbAccountsDropDown()
{
    const QString current = cbAccounts->currentText();
    const QSignalBlocker blocker(cbAccounts);
    cbAccounts->clear();
    for (const TAccountEntry &entry : std::as_const(Engine->AccountList))
        cbAccounts->addItem(entry.Name);
    cbAccounts->setCurrentIndex(current.isEmpty() ? -1 : cbAccounts->findText(current));
}

void TClient::cbAccountsClick()
{
    if (cbAccounts->count() == 0)
        return;
    Engine->SelectedAccount = cbAccounts->currentIndex();
    const QString section = cbAccounts->currentText();
    // The previous account's edits are written back first.
    TabSheet2Exit();
    auto done = qScopeGuard([this] { SettingsChanged = false; });
    TWFAccounts store(kv::programFolder());
    const int index = Engine->SelectedAccount;
    const QList<TAccountEntry> &accounts = Engine->AccountList;
    const bool known = index >= 0 && index < accounts.size() && accounts.at(index).Name == section;
    lStatus->setText(known && Engine->LoadAccount(store, index) ? QStringLiteral("Installed")
                                                                : QStringLiteral("Not Installed"));
    // A section that is not there shows the record's defaults.
    store.AccountVars = rAccountVars();
    store.ReadAccount(section);
    const rAccountVars &shown = store.AccountVars;
    evLocalInputPort->SetValueInt(shown.LocalSMTPPort);
    evSMTPHost->SetValueText(shown.SMTPHost);
    evOldSMTPPort->SetValueInt(shown.OldSMTPPort);
    evLocalOutputPort->SetValueInt(shown.LocalPOPPort);
    evPOP3Host->SetValueText(shown.POPHost);
    evOldPOPPort->SetValueInt(shown.OldPOPPort);
    evEmailAddress->SetValueText(shown.EMailAddress);
    showSecurity(cbSMTPSecurity, shown.SMTPSecurity, shown.OldSMTPPort);
    showSecurity(cbPOPSecurity, shown.POPSecurity, shown.OldPOPPort);
    ShownAccount = section;
}

void TClient::IndicateSettingsChanged()
{
    SettingsChanged = true;
}

void TClient::TabSheet2Exit()
{
    const QString section = ShownAccount;
    if (!SettingsChanged || cbAccounts->count() == 0 || cbAccounts->currentText().isEmpty()
        || cbAccounts->currentIndex() < 0 || section.isEmpty())
        return;
    // The record as the file has it, with the page's fields over it.
    TWFAccounts store(kv::programFolder());
    store.ReadAccount(section);
    rAccountVars &edited = store.AccountVars;
    edited.LocalSMTPPort = evLocalInputPort->AsInteger();
    edited.SMTPHost = evSMTPHost->AsString();
    edited.OldSMTPPort = evOldSMTPPort->AsInteger();
    edited.LocalPOPPort = evLocalOutputPort->AsInteger();
    edited.POPHost = evPOP3Host->AsString();
    edited.OldPOPPort = evOldPOPPort->AsInteger();
    edited.EMailAddress = evEmailAddress->AsString();
    edited.SMTPSecurity = securityToWrite(cbSMTPSecurity, edited.SMTPSecurity, edited.OldSMTPPort);
    edited.POPSecurity = securityToWrite(cbPOPSecurity, edited.POPSecurity, edited.OldPOPPort);
    try {
        store.WriteServerFields(section);
    } catch (const kv::Exception &) {
        // The edits stay in the boxes for the next write-back.
        WriteErrorLog(QStringLiteral("Account \"%1\" not saved: %2").arg(section, store.lastError()));
        return;
    }
    SettingsChanged = false;
    // While Configure runs no listener is open: its end starts the accounts
    // again, the edit included.
    if (m_configureRunning)
        return;
    CloseAccounts();
    StartAccounts();
}

void TClient::cbAccountsCloseUp()
{
    TabSheet2Exit();
}

void TClient::cbAccountsExit()
{
    TabSheet2Exit();
}

void TClient::evWrenfoldHostExit()
{
    TabSheet2Exit();
}

void TClient::bClearClick()
{
    Memo1->clear();
}

QCoro::Task<> TClient::bSaveClick()
{
    QPointer<TClient> self(this);
    const QString path = co_await kv::dialogs().askSaveFileNameAsync(
        {QStringLiteral("SaveDiagnostics"), QStringLiteral("Save"), QString(),
         QStringLiteral("Text files (*.txt);;All files (*)"), QStringLiteral("txt")});
    if (!self || path.isEmpty())
        co_return;
    QByteArray text = Memo1->toPlainText().toUtf8();
    if (!text.isEmpty())
        text = text.replace('\n', "\r\n") + "\r\n";
    QString error;
    if (!kv::writeFileAtomically(path, text, &error))
        kv::dialogs().showMessage(QStringLiteral("The diagnostic log could not be saved to %1: %2").arg(path, error));
}

void TClient::Button3Click()
{
    kv::showHelp({}, this);
}
