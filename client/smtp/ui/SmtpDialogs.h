#pragma once
// The two questions of the outgoing SMTP filter when the central server
// cannot help: whether to send without a stamp. Both stay on top, centred on
// the screen, with a fixed border; closing the window counts as the button
// with result 2.

#include <QDialog>
#include <QString>
#include <qcoro/qcorotask.h>

class QLabel;
class QPushButton;

// What both questions share: Escape presses the cancel button, the close
// box gives result 2.
class TStampQuestionDlg : public QDialog
{
    Q_OBJECT
public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    QPushButton *m_cancelButton = nullptr;
};

// "Bypass Kestrelvane?": no authorisation for the connection.
class TNoValidateDlg : public TStampQuestionDlg
{
    Q_OBJECT
public:
    explicit TNoValidateDlg(QWidget *parent = nullptr);

    QLabel *Label1;
    QPushButton *btnWait;   // "TRY LATER", result 1
    QLabel *Label2;
    QPushButton *btnCancel; // "DON'T STAMP", result 2
    QLabel *Label3;
};

// "Failure Issuing Stamp": the stamp was refused or the stamp server did not
// answer. ServerDown picks the explanation: the server, or too many
// recipients.
class TTooManyAdrs : public TStampQuestionDlg
{
    Q_OBJECT
public:
    TTooManyAdrs(const QString &text, bool serverDown, QWidget *parent = nullptr);

    // The text the dialog shows: the reply or failure, then the explanation.
    static QString Explanation(const QString &text, bool serverDown);

    QLabel *Label1;
    QPushButton *bQuitSendLater; // result 2
    QPushButton *bSendNow;       // result 1
};

// Asked through the program's dialog provider (scripts answer by the ids
// "BypassStamp" and "StampFailure"); a form on screen is closed when owner,
// if given, is destroyed, and the answer is then the close box's.
// True: "DON'T STAMP".
QCoro::Task<bool> AskBypassStamp(QObject *owner = nullptr);
// True: "Send Now Without Stamp"; false: "Quit and Send Later".
QCoro::Task<bool> AskSendWithoutStamp(QString text, bool serverDown, QObject *owner = nullptr);
