#include "ConfigureRun.h"

#include "FileNames.h"
#include "NamedEvents.h"
#include "ProgramFolder.h"

#include <QDeadlineTimer>
#include <QFile>
#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <csignal>

bool ProcessAlive(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (name) S ...": the state follows the last ')'.
        const QByteArray text = stat.readAll();
        const int close = text.lastIndexOf(')');
        return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
    }
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

QCoro::Task<ConfigureOutcome> RunConfigureAndWait(QStringList arguments, kv::ShowMode mode, QString flag,
                                                  std::chrono::milliseconds limit)
{
    kv::NamedFlag::reset(flag);
    qint64 pid = 0;
    if (!kv::startProgram(QString(kv::files::ConfigureProgram), arguments, kv::programFolder(), mode, &pid))
        co_return ConfigureOutcome::NotStarted;
    QDeadlineTimer deadline(limit);
    for (;;) {
        if (kv::NamedFlag::isSet(flag))
            co_return ConfigureOutcome::FlagSet;
        if (!ProcessAlive(pid))
            co_return kv::NamedFlag::isSet(flag) ? ConfigureOutcome::FlagSet : ConfigureOutcome::EndedWithoutFlag;
        if (deadline.hasExpired())
            co_return ConfigureOutcome::TimedOut;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
}

QString DescribeConfigureOutcome(ConfigureOutcome outcome)
{
    switch (outcome) {
    case ConfigureOutcome::FlagSet:
        return QStringLiteral("Configure has finished");
    case ConfigureOutcome::NotStarted:
        return QStringLiteral("Configure could not be started");
    case ConfigureOutcome::EndedWithoutFlag:
        return QStringLiteral("Configure ended without finishing its run");
    case ConfigureOutcome::TimedOut:
        return QStringLiteral("Configure did not finish in time");
    }
    return {};
}
