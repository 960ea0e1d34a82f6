#include "SecurityQuestion.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The client's names of the choices, as "POP Security" and "SMTP Security"
// hold them.
const QStringList Choices{QStringLiteral("None"), QStringLiteral("STARTTLS"), QStringLiteral("TLS")};

QComboBox *securityBox(const QString &name, const QString &current, QWidget *parent)
{
    auto *box = new QComboBox(parent);
    box->setObjectName(name);
    box->addItems({QStringLiteral("None (plain text)"), QStringLiteral("STARTTLS"), QStringLiteral("TLS (SSL)")});
    box->setCurrentIndex(int(Choices.indexOf(current)));
    return box;
}

} // namespace

TSecurityQuestion::TSecurityQuestion(const rAccountVars &Account, const QString &ProgramName,
                                     std::shared_ptr<rSecurityChoice> answer, QWidget *owner)
    : QDialog(owner)
{
    setObjectName(QStringLiteral("SecurityQuestion"));
    setWindowTitle(QStringLiteral("Kestrelvane Configure"));
    Label1 = new QLabel(this);
    Label1->setWordWrap(true);
    Label1->setStyleSheet(QStringLiteral("color: navy;"));
    Label1->setText(QStringLiteral("How does the eMail Account \"%1\" reach its mail servers?\n\n"
                                   "%2 keeps its secure-connection setting (SSL, TLS or STARTTLS) where Kestrelvane "
                                   "cannot read it. Choose what %2 uses for each server now. Kestrelvane will secure "
                                   "the connection to the server that way; %2 itself then talks to Kestrelvane on this "
                                   "computer, so set its secure-connection setting for this account to \"Never\" (or "
                                   "off) after connecting.")
                        .arg(Account.AccountName, ProgramName));
    lPOPServer = new QLabel(QStringLiteral("Incoming (POP3): %1, port %2").arg(Account.POPHost).arg(Account.OldPOPPort), this);
    cbPOPSecurity = securityBox(QStringLiteral("cbPOPSecurity"), Account.POPSecurity, this);
    lSMTPServer =
        new QLabel(QStringLiteral("Outgoing (SMTP): %1, port %2").arg(Account.SMTPHost).arg(Account.OldSMTPPort), this);
    cbSMTPSecurity = securityBox(QStringLiteral("cbSMTPSecurity"), Account.SMTPSecurity, this);
    bConnect = new QPushButton(QStringLiteral("CONNECT"), this);
    bConnect->setObjectName(QStringLiteral("bConnect"));
    bConnect->setDefault(true);
    bCancel = new QPushButton(QStringLiteral("Cancel"), this);
    bCancel->setObjectName(QStringLiteral("bCancel"));

    auto *servers = new QFormLayout;
    servers->addRow(lPOPServer, cbPOPSecurity);
    servers->addRow(lSMTPServer, cbSMTPSecurity);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(bConnect);
    buttons->addWidget(bCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(Label1);
    layout->addLayout(servers);
    layout->addLayout(buttons);
    setMinimumWidth(480);

    // The result counts the question's buttons from 1: "CONNECT" is 1.
    connect(bConnect, &QPushButton::clicked, this, [this, answer] {
        answer->POPSecurity = Choices.value(cbPOPSecurity->currentIndex());
        answer->SMTPSecurity = Choices.value(cbSMTPSecurity->currentIndex());
        done(1);
    });
    connect(bCancel, &QPushButton::clicked, this, [this] { done(2); });
}
