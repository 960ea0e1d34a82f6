#pragma once
// The window "Recruiter and Challenge Sender" over the mailer's engine
// (TMailer): it edits the recruitment message and the outgoing server
// settings in Recruit.Ini. A batch run through it (never shown then) is the
// engine's, with this window as its view.

#include "Mailer.h"

#include <QString>
#include <QWidget>
#include <qcoro/qcorotask.h>

class QButtonGroup;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TJXEditValue;

class TRecruiter : public QWidget, private TMailerView
{
    Q_OBJECT
public:
    explicit TRecruiter(rRecruiterSetup setup, QWidget *parent = nullptr);
    ~TRecruiter() override;

    void LoadRecruitSettings() { m_mailer.LoadRecruitSettings(); }
    // Written with mode 0600.
    void SaveRecruitSettings() { m_mailer.SaveRecruitSettings(); }
    // The editor := the whole message file; false with *error when it
    // cannot be read.
    bool LoadMessageFile(QString *error) { return m_mailer.LoadMessageFile(error); }
    // Entries: optional display name, '<', address, '>', subject.
    QCoro::Task<rBatchResult> SendBatch(QByteArrayList list, QByteArray ownAddress, int mode, QByteArray credentials,
                                        int serial);
    void ShowServerBox();
    TMailer &Mailer() { return m_mailer; }

    QButtonGroup *rgOutGoingServer = nullptr;
    QGroupBox *gbOutGoingServer = nullptr;
    QGroupBox *gbServerToUse = nullptr;
    TJXEditValue *evServerName = nullptr;
    TJXEditValue *evUserName = nullptr;
    TJXEditValue *evPassword = nullptr;
    QPushButton *Button1 = nullptr;
    QButtonGroup *rgTextFormat = nullptr;
    QLabel *Label1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;

signals:
    // The editor window has closed (after its questions and its save).
    void closed();

protected:
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void ShowSettings(const rRecruitSettings &settings) override;
    void ShowMessage(const QString &text, bool fromFile) override;
    void ReadEdits(rRecruitSettings *settings, QString *message) const override;
    void FormActivate();
    QCoro::Task<> Button1Click();
    QCoro::Task<> FormClose();

    TMailer m_mailer;
    bool m_settingsRead = false;
    bool m_closing = false;
    bool m_closed = false;
};

// "Load or Modify Recruitment Message", with the mailer claimed: shows the
// editor (application-modal, without a nested event loop) and gives back the
// file and format it ended with; false when the mailer is busy.
QCoro::Task<bool> EditRecruitment(rRecruiterSetup setup, QString *messageFile, int *format);
