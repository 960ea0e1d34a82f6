#include "RunningPrograms.h"

#include "Await.h"
#include "Desktop.h"
#include "QtDialogs.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::chrono::milliseconds StopWait{2000};

QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

QList<TProcessInfo> ListUserProcesses()
{
    QList<TProcessInfo> processes;
    const uid_t uid = ::getuid();
    const qint64 self = ::getpid();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid == self)
            continue;
        struct stat info;
        if (::stat(QFile::encodeName(QStringLiteral("/proc/") + entry).constData(), &info) != 0 || info.st_uid != uid)
            continue;
        // Zombies have ended already.
        if (!kv::processRuns(pid))
            continue;
        QByteArrayList args = readProcFile(pid, "cmdline").split('\0');
        while (!args.isEmpty() && args.last().isEmpty())
            args.removeLast();
        TProcessInfo process;
        process.Pid = pid;
        if (!args.isEmpty()) {
            QString first = QString::fromLocal8Bit(args.first());
            first.replace(QLatin1Char('\\'), QLatin1Char('/'));
            process.Name = first.section(QLatin1Char('/'), -1);
            QStringList parts;
            for (const QByteArray &arg : std::as_const(args))
                parts.append(QString::fromLocal8Bit(arg));
            process.CommandLine = parts.join(QLatin1Char(' '));
        }
        if (process.Name.isEmpty())
            process.Name = QString::fromLocal8Bit(readProcFile(pid, "comm").trimmed());
        if (!process.Name.isEmpty())
            processes.append(process);
    }
    return processes;
}

int MatchMailProgram(const TInstallersTable &table, const TProcessInfo &process)
{
    for (int row = 0; row < table.size(); ++row) {
        for (const QString &name : table[row].ProcessNames) {
            // Windows file names match whatever their letter case.
            const Qt::CaseSensitivity cs = name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
                                               ? Qt::CaseInsensitive
                                               : Qt::CaseSensitive;
            if (process.Name.compare(name, cs) == 0)
                return row;
        }
    }
    return -1;
}

TRunningPrograms::TRunningPrograms(const TInstallersTable &table, bool viewRaw)
    : m_table(table), m_viewRaw(viewRaw)
{
    setObjectName(QStringLiteral("RunningPrograms"));
    // The program's name: the form's own name means nothing to the user.
    setWindowTitle(QStringLiteral("Kestrelvane Configure"));
    setAttribute(Qt::WA_DeleteOnClose, false);
    lbRunning = new QListWidget(this);
    lbRunning->setObjectName(QStringLiteral("lbRunning"));
    lbRunning->setSortingEnabled(true);
    Label1 = new QLabel(this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setWordWrap(true);
    Label1->setStyleSheet(QStringLiteral("color: navy;"));
    Button1 = new QPushButton(QStringLiteral("Stop Programs Now"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button2 = new QPushButton(QStringLiteral("Quit and Come Back Later"), this);
    Button2->setObjectName(QStringLiteral("Button2"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(Button1);
    buttons->addWidget(Button2);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(lbRunning);
    layout->addWidget(Label1);
    layout->addLayout(buttons);
    resize(440, 300);
    connect(Button1, &QPushButton::clicked, this, [this] { kv::spawn(Button1Click()); });
    connect(Button2, &QPushButton::clicked, this, &TRunningPrograms::Button2Click);
    FormCreate();
}

void TRunningPrograms::FormCreate()
{
    Label1->setText(QStringLiteral(
        "You cannot install or uninstall Kestrelvane for an email program that is running.  The programs above are "
        "currently running.  To shut down these programs and perform the install or uninstall, click \"Stop Programs "
        "Now\".  Otherwise, close the programs by hand before configuring Kestrelvane."));
}

int TRunningPrograms::ListRunningMailPrograms()
{
    lbRunning->clear();
    const QList<TProcessInfo> processes = ListUserProcesses();
    for (const TProcessInfo &process : processes) {
        QString text;
        qint64 pid = process.Pid;
        if (m_viewRaw) {
            text = process.Name + QStringLiteral(": ") + process.CommandLine;
        } else {
            const int row = MatchMailProgram(m_table, process);
            if (row < 0 || m_table[row].ShutdownMode == smIgnore)
                continue;
            text = m_table[row].VendorKey + QStringLiteral(": ") + m_table[row].ProgramName;
            if (!lbRunning->findItems(text, Qt::MatchExactly).isEmpty())
                continue;
            if (m_table[row].ShutdownMode == smManual)
                pid = 0;
        }
        auto *item = new QListWidgetItem(text);
        item->setData(Qt::UserRole, pid);
        lbRunning->addItem(item);
    }
    return lbRunning->count();
}

QCoro::Task<> TRunningPrograms::Button1Click()
{
    QPointer<TRunningPrograms> self(this);
    if (m_viewRaw) {
        if (QListWidgetItem *item = lbRunning->currentItem()) {
            const qint64 pid = item->data(Qt::UserRole).toLongLong();
            ::kill(pid_t(pid), SIGTERM);
            // The program ends on its own time: list again once it has gone,
            // or after its wait, so the list does not still show it.
            QDeadlineTimer deadline(StopWait);
            while (kv::processRuns(pid) && !deadline.hasExpired()) {
                co_await kv::sleepFor(std::chrono::milliseconds(50));
                if (!self)
                    co_return;
            }
            ListRunningMailPrograms();
        }
        co_return;
    }
    QList<std::pair<QString, qint64>> entries;
    for (int i = 0; i < lbRunning->count(); ++i)
        entries.append({lbRunning->item(i)->text(), lbRunning->item(i)->data(Qt::UserRole).toLongLong()});
    for (const auto &[text, pid] : entries) {
        if (pid > 0) {
            ::kill(pid_t(pid), SIGTERM);
            continue;
        }
        kv::Question question;
        question.id = QStringLiteral("CloseByHand");
        question.text = text + QStringLiteral(" can't be shut down automatically. \r\nYou must close it manually before "
                                              "installing/uninstalling Kestrelvane.\r\nYou can do that now if you wish.");
        question.buttons = {QStringLiteral("OK")};
        question.icon = kv::Question::Icon::Information;
        co_await kv::dialogs().askAsync(question);
        if (!self)
            co_return;
    }
    accept();
}

void TRunningPrograms::Button2Click()
{
    reject();
}

QCoro::Task<bool> CloseRunningMailPrograms(const TInstallersTable &table, bool viewRaw, QWidget *owner)
{
    if (table.isEmpty())
        co_return true;
    QPointer<QWidget> guard(owner);
    auto *dialog = new TRunningPrograms(table, viewRaw);
    QPointer<TRunningPrograms> alive(dialog);
    auto cleanup = qScopeGuard([alive] { delete alive.data(); });
    if (dialog->ListRunningMailPrograms() == 0)
        co_return true;
    const int result = co_await kv::showModal(dialog);
    if (!alive || result != QDialog::Accepted)
        co_return false;

    QLabel *band = nullptr;
    if (guard) {
        band = new QLabel(QStringLiteral("Closing Down Programs."), guard);
        band->setObjectName(QStringLiteral("ClosingBand"));
        band->setStyleSheet(QStringLiteral("background: white; padding-left: 20px;"));
        QFont font = band->font();
        font.setPixelSize(20);
        band->setFont(font);
        band->setGeometry(10, 0, std::max(0, guard->width() - 10), 100);
        band->show();
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    // The programs end on their own time; look again until none is left,
    // at most for the wait they are given.
    QDeadlineTimer deadline(StopWait);
    bool none = false;
    while (alive) {
        none = dialog->ListRunningMailPrograms() == 0;
        if (none || deadline.hasExpired())
            break;
        co_await kv::sleepFor(std::chrono::milliseconds(100));
    }
    QApplication::restoreOverrideCursor();
    if (band && guard)
        delete band;
    if (guard)
        guard->update();
    co_return none;
}
