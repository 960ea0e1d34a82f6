#pragma once
// Asks how an account reaches its real mail servers, where its mail program
// keeps that choice where Configure cannot read it. Each box starts at the
// record's security, which the caller fills from the port rule.

#include "WFAccounts.h"

#include <QDialog>

#include <memory>

class QComboBox;
class QLabel;
class QPushButton;

// The answer: the record's "POP Security" and "SMTP Security".
struct rSecurityChoice
{
    QString POPSecurity;
    QString SMTPSecurity;
};

class TSecurityQuestion : public QDialog
{
    Q_OBJECT
public:
    // The choice is written into answer when the user presses "CONNECT".
    TSecurityQuestion(const rAccountVars &Account, const QString &ProgramName, std::shared_ptr<rSecurityChoice> answer,
                      QWidget *owner = nullptr);

    QLabel *Label1;
    QLabel *lPOPServer;
    QComboBox *cbPOPSecurity;
    QLabel *lSMTPServer;
    QComboBox *cbSMTPSecurity;
    QPushButton *bConnect;
    QPushButton *bCancel;
};
