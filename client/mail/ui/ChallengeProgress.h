#pragma once
// The small window of a batch of ten or more entries: how far the mails
// have got, "Abort Challenges" and "Hide This". It frees itself when it
// closes; the batch holds it through a guard.

#include "Mailer.h"

#include <QWidget>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;

class TChallengeProgress : public QWidget
{
    Q_OBJECT
public:
    // Visible from its creation, minimized.
    explicit TChallengeProgress(int count, QWidget *parent = nullptr);

    // One entry done. Closes the window when the bar is full or the user
    // aborted; true when the user aborted.
    bool StepProgress();
    void Button1Click() { FAborted = true; }
    void Button2Click() { showMinimized(); }

    int FSenderCount = 0;
    bool FAborted = false;
    QLabel *Label1 = nullptr;
    QProgressBar *ProgressBar1 = nullptr;
    QPushButton *Button1 = nullptr;
    QPushButton *Button2 = nullptr;

private:
    void FormCreate();
};

// The batch's view of a new progress window (rRecruiterSetup::Progress).
std::unique_ptr<TBatchProgress> OpenChallengeProgress(int count);
