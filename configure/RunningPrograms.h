#pragma once
// The check for running mail programs before their settings change.
//
// On Linux a mail program is recognised by its processes of this user, read
// from /proc: under Wine by its Windows executable's name (letter case
// aside), natively by its program name. Stopping one is SIGTERM to its
// process. In the diagnostic mode every process of the user is listed as
// "name: command line" and any one can be stopped.

#include "MailPrograms.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

class QLabel;
class QListWidget;
class QPushButton;

struct TProcessInfo
{
    qint64 Pid = 0;
    // The program's own name: the last part of its first argument (a Windows
    // path under Wine), else the kernel's name of the process.
    QString Name;
    QString CommandLine;
};

// The processes of this user, this one left out.
QList<TProcessInfo> ListUserProcesses();
// The row of the first program of the table that the process belongs to;
// -1 when none does.
int MatchMailProgram(const TInstallersTable &table, const TProcessInfo &process);

class TRunningPrograms : public QDialog
{
    Q_OBJECT
public:
    TRunningPrograms(const TInstallersTable &table, bool viewRaw);

    // Lists the running programs; returns how many are listed.
    int ListRunningMailPrograms();

    QListWidget *lbRunning;
    QLabel *Label1;
    QPushButton *Button1;
    QPushButton *Button2;

private:
    void FormCreate();
    QCoro::Task<> Button1Click();
    void Button2Click();

    const TInstallersTable &m_table;
    bool m_viewRaw;
};

// True when no mail program of the table runs, or none runs any more after
// the user let the dialog stop them. owner gets the "Closing Down Programs."
// band while the programs end.
QCoro::Task<bool> CloseRunningMailPrograms(const TInstallersTable &table, bool viewRaw, QWidget *owner);
