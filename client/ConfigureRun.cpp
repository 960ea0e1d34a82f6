#include "ConfigureRun.h"

#include "FileNames.h"
#include "NamedEvents.h"
#include "ProgramFolder.h"

#include <QDeadlineTimer>
#include <qcoro/qcorotimer.h>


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
        if (!kv::processRuns(pid))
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
