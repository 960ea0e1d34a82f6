#pragma once
// Runs Configure and waits for the flag that it sets when it has finished.
// The wait keeps the event loop running, ends when the flag is set, when
// Configure cannot be started or has ended without setting it, and at the
// latest after the limit.

#include "Desktop.h"

#include <QString>
#include <QStringList>
#include <qcoro/qcorotask.h>

#include <chrono>

enum class ConfigureOutcome { FlagSet, NotStarted, EndedWithoutFlag, TimedOut };

inline constexpr std::chrono::milliseconds ConfigureWaitLimit{5 * 60 * 1000};

// Resets the flag, starts Configure with the arguments in the program
// folder and waits.
QCoro::Task<ConfigureOutcome> RunConfigureAndWait(QStringList arguments, kv::ShowMode mode, QString flag,
                                                  std::chrono::milliseconds limit = ConfigureWaitLimit);

// A line for the logs.
QString DescribeConfigureOutcome(ConfigureOutcome outcome);

