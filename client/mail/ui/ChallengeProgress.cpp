#include "ChallengeProgress.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int MaxPerBatch = 50;
}

TChallengeProgress::TChallengeProgress(int count, QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint), FSenderCount(count)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Challenge Progress"));
    auto *layout = new QVBoxLayout(this);
    Label1 = new QLabel(this);
    Label1->setWordWrap(true);
    Label1->setAutoFillBackground(true);
    QPalette tip = Label1->palette();
    tip.setColor(QPalette::Window, palette().color(QPalette::ToolTipBase));
    tip.setColor(QPalette::WindowText, QColor(Qt::darkBlue));
    Label1->setPalette(tip);
    Label1->setFont(QFont(QStringLiteral("Arial")));
    Label1->setMargin(6);
    ProgressBar1 = new QProgressBar(this);
    ProgressBar1->setRange(0, qMin(MaxPerBatch, count));
    ProgressBar1->setValue(0);
    QFont heavy(QStringLiteral("Arial Black"));
    heavy.setWeight(QFont::Black);
    Button1 = new QPushButton(QStringLiteral("Abort Challenges"), this);
    Button2 = new QPushButton(QStringLiteral("Hide This"), this);
    Button1->setFont(heavy);
    Button2->setFont(heavy);
    connect(Button1, &QPushButton::clicked, this, [this] { Button1Click(); });
    connect(Button2, &QPushButton::clicked, this, [this] { Button2Click(); });
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(Button1);
    buttons->addStretch();
    buttons->addWidget(Button2);
    layout->addWidget(Label1);
    layout->addWidget(ProgressBar1);
    layout->addLayout(buttons);
    FormCreate();
}

void TChallengeProgress::FormCreate()
{
    QString text = QStringLiteral("Challenges are needed for ") + QString::number(FSenderCount)
        + QStringLiteral("senders.") + QStringLiteral("\r\n")
        + QStringLiteral("For a large number of senders this can take many minutes, so please ")
        + QStringLiteral("be patient while Kestrelvane does its job.");
    if (FSenderCount > MaxPerBatch)
        text += QStringLiteral("\r\n") + QStringLiteral("A Maximum of 50 Challenges can be generated now.  The rest will be sent ")
            + QStringLiteral("next time you download mail.");
    Label1->setText(text);
    constexpr int Width = 440;
    resize(Width, layout()->totalHeightForWidth(Width));
    showMinimized();
}

bool TChallengeProgress::StepProgress()
{
    setWindowTitle(QStringLiteral("(") + QString::number(ProgressBar1->value()) + QStringLiteral("of ")
                   + QString::number(ProgressBar1->maximum()) + QStringLiteral(") Challenges Sent"));
    ProgressBar1->setValue(ProgressBar1->value() + 1);
    const bool aborted = FAborted;
    if (ProgressBar1->value() >= ProgressBar1->maximum() || aborted)
        close();
    return aborted;
}

namespace {
// The window closes and frees itself; the batch holds it through a guard.
class TProgressWindow : public TBatchProgress
{
public:
    explicit TProgressWindow(int count) : m_window(new TChallengeProgress(count)) {}
    bool StepProgress() override { return m_window && m_window->StepProgress(); }
    void Close() override
    {
        if (m_window)
            m_window->close();
    }

private:
    QPointer<TChallengeProgress> m_window;
};
} // namespace

std::unique_ptr<TBatchProgress> OpenChallengeProgress(int count)
{
    return std::make_unique<TProgressWindow>(count);
}
