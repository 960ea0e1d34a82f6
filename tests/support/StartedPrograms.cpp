#include "StartedPrograms.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/prctl.h>
#include <unistd.h>

namespace kvtest {

namespace {

// A child of this process that runs a program of the folder (a script's
// command line names it; a zombie's is empty), or that is about to: a
// detached start returns while its child may still be this test program,
// forked but not yet replaced by the program it starts.
bool childRuns(const QByteArray &folder)
{
    const QByteArray self = QByteArray::number(::getpid());
    const QString selfExe = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid ...": the name may hold blanks and brackets.
        const QByteArray stat = file.readAll();
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1) != self || fields.at(0) == "Z")
            continue;
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (command.open(QIODevice::ReadOnly) && command.readAll().contains(folder))
            return true;
        if (QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) == selfExe)
            return true;
    }
    return false;
}

} // namespace

bool adoptStartedPrograms()
{
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

bool startedProgramsEnded(const QString &folder, int timeoutMs)
{
    const QByteArray path = QFile::encodeName(QDir(folder).absolutePath() + QLatin1Char('/'));
    return QTest::qWaitFor([&path] { return !childRuns(path); }, timeoutMs);
}

} // namespace kvtest
