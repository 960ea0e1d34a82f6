#pragma once
// The uninstall's question (complete, partial or abandon) and the
// questionnaire that a complete uninstall shows: four questions whose
// answers go to the maker's web server in the user's browser.

#include <QDialog>
#include <qcoro/qcorotask.h>

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class TExitQuestions : public QDialog
{
    Q_OBJECT
public:
    explicit TExitQuestions(QWidget *owner = nullptr);

    // 2 complete, 1 partial, 0 abandon (Cancel, or the box closed).
    static QCoro::Task<int> AskUninstallKind();

    QLabel *Label1;
    QComboBox *cbxReason;
    QGroupBox *rgHowLongUsed;
    QButtonGroup *HowLongButtons;
    QLineEdit *ebEmailAdr;
    QPlainTextEdit *mbComment;
    QPushButton *bSendit;
    QPushButton *bCancel;

private:
    void FormCreate();
    // Opens the answers in the browser; closes with OK when they were
    // opened, with cancel when the user gave up sending.
    QCoro::Task<> bSenditClick();
    void bCancelClick();

    bool m_sending = false;
};
