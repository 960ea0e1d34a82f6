/*
 * Starts the product's programs detached and passes each one its show mode through an environment
 * variable. The started program reads it once through startShowMode and then removes it.
 * processRuns asks /proc first and falls back to a signal-0 probe.
 */
#include "Programs.h"

#include "ProgramFolder.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <cerrno>
#include <csignal>

namespace kv {

namespace {
const char *const ShowModeVariable = "KESTRELVANE_SHOWMODE";
} // namespace

bool processRuns(qint64 pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // "pid (name) S ...": the state follows the last ')'.
        const QByteArray text = stat.readAll();
        const qsizetype close = text.lastIndexOf(')');
        // The state letter sits two characters after the last ')', because the name in parentheses
        // may itself contain ')'. Text too short to tell counts as running; only 'Z', a zombie,
        // counts as ended.
        return close < 0 || close + 2 >= text.size() || text.at(close + 2) != 'Z';
    }
    // Signal 0 only tests whether the process exists; EPERM means it exists but belongs to another
    // user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

bool startProgram(const QString &name, const QStringList &arguments, const QString &workingFolder,
                  ShowMode mode, qint64 *pid)
{
    QProcess process;
    process.setProgram(programExecutable(name));
    process.setArguments(arguments);
    process.setWorkingDirectory(workingFolder);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(ShowModeVariable),
               mode == ShowMode::Hidden ? QStringLiteral("hidden") : QStringLiteral("normal"));
    process.setProcessEnvironment(env);
    // Standard input is the null device, so the detached program does not share this one's input.
    process.setStandardInputFile(QProcess::nullDevice());
    return process.startDetached(pid);
}

ShowMode startShowMode()
{
    // Read once and taken out of the environment, so that programs this one
    // starts by other means do not inherit it.
    static const ShowMode mode = [] {
        const bool hidden = qEnvironmentVariable(ShowModeVariable) == QLatin1String("hidden");
        qunsetenv(ShowModeVariable);
        return hidden ? ShowMode::Hidden : ShowMode::Normal;
    }();
    return mode;
}

} // namespace kv
