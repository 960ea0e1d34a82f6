#include "ManualAcct.h"

#include "JXEditValue.h"
#include "WFAccounts.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

TJXEditValue *valueEdit(QWidget *parent, const char *name, const QString &text = {})
{
    auto *edit = new TJXEditValue(parent);
    edit->setObjectName(QLatin1String(name));
    edit->SetUpdateON(TJXEditValue::uoBoth);
    edit->SetRoundFPTo(TJXEditValue::rtNoRounding);
    edit->SetValueText(text);
    return edit;
}

QWidget *withNote(QWidget *parent, QWidget *field, const QString &note)
{
    auto *box = new QWidget(parent);
    auto *row = new QHBoxLayout(box);
    row->setContentsMargins(0, 0, 0, 0);
    field->setMaximumWidth(80);
    row->addWidget(field);
    row->addWidget(new QLabel(note, box));
    row->addStretch();
    return box;
}

// Follows its port (TLS on 465 and 995, else none) until the user chooses.
QComboBox *securityBox(QWidget *parent, const char *name, TJXEditValue *port, int tlsPort)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(QLatin1String(name));
    box->addItems({QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")});
    box->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    box->setToolTip(QStringLiteral("The security your email program used for this server: None, STARTTLS "
                                   "or TLS (SSL). Kestrelvane uses it to reach the server; your email program "
                                   "then uses none to reach Kestrelvane."));
    auto follow = [box, port, tlsPort] {
        if (!box->property("chosen").toBool())
            box->setCurrentIndex(port->text().trimmed() == QString::number(tlsPort) ? 2 : 0);
    };
    QObject::connect(port, &QLineEdit::textChanged, box, follow);
    QObject::connect(box, &QComboBox::activated, box, [box] { box->setProperty("chosen", true); });
    follow();
    return box;
}

QLabel *portLabel(QWidget *parent, const char *name)
{
    auto *label = new QLabel(parent);
    label->setObjectName(QLatin1String(name));
    label->setAutoFillBackground(true);
    label->setStyleSheet(QStringLiteral("background: #ffffe1; border: 1px solid #c0c0a0; padding: 2px 8px; font-weight: bold;"));
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

} // namespace

TManualAcct::TManualAcct(QWidget *owner, TWFAccounts &AccountStore) : QDialog(owner), m_store(AccountStore)
{
    setObjectName(QStringLiteral("ManualAcct"));
    setWindowTitle(QStringLiteral("Configure Manual Account"));
    Label1 = new QLabel(this);
    Label1->setWordWrap(true);
    Label1->setStyleSheet(QStringLiteral("color: navy; font-weight: bold;"));
    Label1->setMinimumWidth(520);
    evAcctName = valueEdit(this, "evAcctName");
    evSMTPHost = valueEdit(this, "evSMTPHost");
    evOldSMTPPort = valueEdit(this, "evOldSMTPPort", QStringLiteral("25"));
    evPopHost = valueEdit(this, "evPopHost");
    evOldPOPPort = valueEdit(this, "evOldPOPPort", QStringLiteral("110"));
    cbSMTPSecurity = securityBox(this, "cbSMTPSecurity", evOldSMTPPort, 465);
    cbPOPSecurity = securityBox(this, "cbPOPSecurity", evOldPOPPort, 995);
    evReturnAddr = valueEdit(this, "evReturnAddr");
    lNewSMTP = portLabel(this, "lNewSMTP");
    lNewPop = portLabel(this, "lNewPop");
    Button1 = new QPushButton(QStringLiteral("DONE"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setDefault(true);
    bCancel = new QPushButton(QStringLiteral("Cancel"), this);
    bCancel->setObjectName(QStringLiteral("bCancel"));

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("Name for this Manual Account"), evAcctName);
    form->addRow(QStringLiteral("SMTP Host (from your email program)"), evSMTPHost);
    form->addRow(QStringLiteral("SMTP Port (from email program)"), withNote(this, evOldSMTPPort, QStringLiteral("(Usually port 25)")));
    form->addRow(QStringLiteral("SMTP Security (from email program)"), cbSMTPSecurity);
    form->addRow(QStringLiteral("POP Host (from your email program)"), evPopHost);
    form->addRow(QStringLiteral("POP Port (from email program)"), withNote(this, evOldPOPPort, QStringLiteral("(Usually port 110)")));
    form->addRow(QStringLiteral("POP Security (from email program)"), cbPOPSecurity);
    form->addRow(QStringLiteral("Your email return address"), evReturnAddr);
    auto *warning = new QLabel(QStringLiteral("Record the settings below before leaving."), this);
    warning->setStyleSheet(QStringLiteral("color: red;"));
    // In the same form, so the ports line up with the fields above.
    form->addItem(new QSpacerItem(0, 6));
    form->addRow(warning);
    form->addRow(QStringLiteral("Use this SMTP Port for email program"), lNewSMTP);
    form->addRow(QStringLiteral("Use this POP Port for email program"), lNewPop);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(bCancel);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(Label1);
    layout->addSpacing(6);
    layout->addLayout(form);
    layout->addLayout(buttons);
    connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
    connect(bCancel, &QPushButton::clicked, this, &QDialog::reject);
    FormCreate();
}

void TManualAcct::FormCreate()
{
    Label1->setText(QStringLiteral(
        "Create a manual Kestrelvane account here.\r\n1. Enter the host settings from your email program here.\r\n"
        "2. Record the SMTP-Port and POP-Port settings shown in yellow below.\r\n3. In your email program's settings "
        "change both the SMTP-Host and POP-Host to LOCALHOST\r\n4. Change the Port settings in the email program to "
        "use the SMTP and POP port numbers recorded in step 2, above.\r\n5. After uninstall, manually restore your "
        "email program's original settings."));
    lNewSMTP->setText(QString::number(m_store.AccountVars.LocalSMTPPort));
    lNewPop->setText(QString::number(m_store.AccountVars.LocalPOPPort));
}

void TManualAcct::done(int result)
{
    // DONE and the close box fill the record; Cancel and Escape leave it
    // without a name, which creates nothing.
    if (result == QDialog::Rejected && !m_closeBox)
        m_store.AccountVars.AccountName.clear();
    else
        FormClose();
    QDialog::done(result);
}

void TManualAcct::closeEvent(QCloseEvent *event)
{
    m_closeBox = true;
    QDialog::closeEvent(event);
    m_closeBox = false;
}

void TManualAcct::FormClose()
{
    for (TJXEditValue *edit : {evAcctName, evSMTPHost, evOldSMTPPort, evPopHost, evOldPOPPort, evReturnAddr})
        edit->UpdateValue();
    rAccountVars &a = m_store.AccountVars;
    a.AccountName = evAcctName->text();
    a.SMTPHost = evSMTPHost->text();
    a.POPHost = evPopHost->text();
    a.OldPOPPort = evOldPOPPort->AsInteger();
    a.OldSMTPPort = evOldSMTPPort->AsInteger();
    a.EMailAddress = evReturnAddr->text();
    a.SMTPSecurity = cbSMTPSecurity->currentText();
    a.POPSecurity = cbPOPSecurity->currentText();
}
