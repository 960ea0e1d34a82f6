#pragma once
// The dialog of a manual account: the user types the real servers and reads
// off the local ports to give the mail program. It fills the account
// store's current record when it closes, by "DONE" or by its close box;
// "Cancel" and Escape leave the record without a name, so that nothing is
// created.

#include <QDialog>

class QComboBox;
class QLabel;
class QPushButton;
class TJXEditValue;
class TWFAccounts;

class TManualAcct : public QDialog
{
    Q_OBJECT
public:
    TManualAcct(QWidget *owner, TWFAccounts &AccountStore);

    TJXEditValue *evAcctName;
    TJXEditValue *evSMTPHost;
    TJXEditValue *evOldSMTPPort;
    // "None", "STARTTLS" or "TLS": how the mail program reached the server.
    QComboBox *cbSMTPSecurity;
    TJXEditValue *evPopHost;
    TJXEditValue *evOldPOPPort;
    QComboBox *cbPOPSecurity;
    TJXEditValue *evReturnAddr;
    QLabel *lNewSMTP;
    QLabel *lNewPop;
    QPushButton *Button1;
    QPushButton *bCancel;

protected:
    void done(int result) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void FormCreate();
    void FormClose();

    TWFAccounts &m_store;
    bool m_closeBox = false;
    QLabel *Label1;
};
