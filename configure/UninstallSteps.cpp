#include "UninstallSteps.h"

#include "AccountFileName.h"
#include "FileNames.h"
#include "NamedEvents.h"
#include "WebAddresses.h"
#include "WindowChannel.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <qcoro/qcorotimer.h>

namespace {

const QString ClientWindow = QStringLiteral("TClient");

bool clientRuns()
{
    return kv::windowExists(ClientWindow) || kv::NamedLock::isSet(QString::fromLatin1(kv::events::Running));
}

} // namespace

QStringList DataFileNames(const QString &folder, const QStringList &accountNames)
{
    using namespace kv::files;
    QStringList names;
    for (const QLatin1StringView name : {ClientIni, AccountsIni, RecruitIni, UpdaterIni, ErrorLog, Whitelist, Invitations,
                                         ToDelete, TrustList, Information, RecruitMessage})
        names.append(name);
    // The new updater that the updater delivers for the client to put in place.
    names.append(QString(UpdaterProgram) + QLatin1String(".eee"));
    for (const QString &account : accountNames)
        for (const char *extension : {".pvw", ".vmg"})
            names.append(AccountFileName(account, QLatin1String(extension)));
    // Announcements are known only by this name, letter case included, as
    // the client looks for them; a link or special file of that name is the
    // user's.
    const QStringList announcements = QDir(folder).entryList({QStringLiteral("Announce*.rtf")},
                                                             QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::CaseSensitive);
    names.append(announcements);
    // The lock files that guard the writes between processes.
    const qsizetype count = names.size();
    for (qsizetype i = 0; i < count; ++i)
        names.append(names.at(i) + QLatin1String(".lock"));
    names.removeDuplicates();
    return names;
}

QStringList DeleteDataFiles(const QString &folder, const QStringList &names)
{
    QStringList failed;
    for (const QString &name : names) {
        if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QLatin1Char('/')))
            continue;
        const QString path = folder + QLatin1Char('/') + name;
        const QFileInfo info(path);
        if ((!info.exists() && !info.isSymLink()) || (info.isDir() && !info.isSymLink()))
            continue;
        if (!QFile::remove(path))
            failed.append(name);
    }
    return failed;
}

QString UninstallDoneText(bool complete)
{
    const QString done = QStringLiteral("Kestrelvane has been uninstalled.\r\nYour eMail programs use their own mail servers again");
    return complete ? done + QStringLiteral(", and Kestrelvane's data files were deleted.")
                    : done + QStringLiteral(". Kestrelvane's settings and lists are kept for when you install it again.");
}

QCoro::Task<bool> StopClient(std::chrono::milliseconds limit)
{
    if (!clientRuns())
        co_return true;
    kv::postQuitToWindow(ClientWindow);
    // The window goes first; the client saves its files after that and
    // ends, freeing its running mark.
    QDeadlineTimer deadline(limit);
    while (clientRuns()) {
        if (deadline.hasExpired())
            co_return false;
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    co_return true;
}

QUrl QuestionnaireAddress(int reason, int howLong, const QString &email, const QString &comment)
{
    QString lines = comment;
    lines.replace(QLatin1String("\r\n"), QLatin1String("\n")).replace(QLatin1Char('\n'), QLatin1String("\r\n"));
    return WebAddresses::questionnaire({{QStringLiteral("R"), QString::number(reason)},
                                        {QStringLiteral("T"), QString::number(howLong)},
                                        {QStringLiteral("E"), email},
                                        {QStringLiteral("C"), lines}});
}
