#pragma once
// The updater's one window: the last check, the news of the maker's
// manifest, the buttons that run an update and the automatic update
// options. FormCreate does the start-up work; finished() tells main() that
// the program is to end.

#include "UpdateFlow.h"

#include <QPointer>
#include <QWidget>
#include <qcoro/qcorotask.h>

#include <memory>

class QAbstractButton;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QToolButton;
class TBigHint;
class TJXEditValue;

class TKestrelvaneUpdate : public QWidget, private TUpdateView
{
    Q_OBJECT
public:
    explicit TKestrelvaneUpdate(QWidget *parent = nullptr);
    ~TKestrelvaneUpdate() override;

    // Start-up: the connection test, the folder and settings, the command
    // line, and a scheduled run's start.
    QCoro::Task<> FormCreate(QStringList arguments);

    TUpdateFlow Flow;

    QLabel *lLastChecked;
    QLabel *lLastVersion;
    QLabel *Label1;
    QLabel *lScheduledUpdate;
    QPlainTextEdit *RichEdit1;
    QStatusBar *StatusBar1;
    // A busy bar laid over the buttons while a file comes in.
    QWidget *Animate1;
    QWidget *Panel1;
    QPushButton *Button1;
    QPushButton *Button3;
    QPushButton *Button2;
    QGroupBox *GroupBox1;
    QLabel *Label2;
    QLabel *Label3;
    TJXEditValue *evAutoDays;
    QToolButton *UpDownUp;
    QToolButton *UpDownDown;
    QGroupBox *rgVisibleUpdate;
    QRadioButton *rbVisibleNo;
    QRadioButton *rbVisibleYes;

    // The notice of a silent run, while it runs.
    TBigHint *BigHint() const { return FBigHint.get(); }
    bool IsUpdating() const { return m_updating; }

signals:
    void finished();
    // An update run has ended (for tests).
    void updateEnded();

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The update procedure; sender is the pressed button or none.
    QCoro::Task<> Button1Click(QAbstractButton *sender);
    void Button3Click();
    void evAutoDaysChange();
    void FormActivate();
    QCoro::Task<> ShowNoConnection();
    void ShowInformation();

    // TUpdateView
    void ShowStatus(const QString &text) override;
    void DownloadProgress(int state) override;
    void ShowNews(const QString &text) override;
    void ShowLastCheck(const QString &version, int day) override;

    void StoreOptions();

    std::unique_ptr<TBigHint> FBigHint;
    bool m_updating = false;
    bool m_closeWanted = false;
    bool m_closed = false;
    bool m_newInstallTold = false;
};
