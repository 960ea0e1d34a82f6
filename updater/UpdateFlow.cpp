#include "UpdateFlow.h"

#include "Desktop.h"
#include "ErrorLog.h"
#include "FileNames.h"
#include "IniFile.h"
#include "Manifest.h"
#include "RtfText.h"
#include "Sentlist.h"
#include "SkinManager.h"
#include "UpdateSignature.h"
#include "WebAddresses.h"
#include "WindowChannel.h"

#include <QDate>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

const QString MainSection = QStringLiteral("Main");
const QString ClientWindowClass = QStringLiteral("TClient");
constexpr std::chrono::milliseconds StopClientLimit = 30s;
constexpr std::chrono::milliseconds TransferLimit = 60s;
constexpr qint64 SignatureLimit = 1024;

// Dates in Updater.ini: the short date format with the whole year, so that
// a date read back is the date written.
QString dateFormat()
{
    QString format = QLocale::system().dateFormat(QLocale::ShortFormat);
    if (!format.contains(QLatin1String("yyyy")))
        format.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    return format;
}

int readDate(kv::IniFile &ini, const QString &key)
{
    const QString text = ini.readString(MainSection, key);
    const QDate date = QLocale::system().toDate(text, dateFormat());
    return date.isValid() ? DayNumber(date) : 0;
}

QString dateText(int day)
{
    return QLocale::system().toString(QDate(1899, 12, 30).addDays(day), dateFormat());
}

QString retrieveError(int code, const QString &name)
{
    return QStringLiteral("(%1) ERROR RETRIEVING FILE: %2").arg(code).arg(name);
}

// A temporary file beside its final place, so that the rename is atomic.
std::unique_ptr<QTemporaryFile> tempFileFor(const QString &folder, const QString &name)
{
    auto file = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX.part"));
    if (!file->open())
        throw EUpdateFailed(QStringLiteral("Cannot write in the program folder: ") + file->errorString());
    return file;
}

QByteArray readBack(QTemporaryFile &file)
{
    file.flush();
    ::fsync(file.handle());
    file.seek(0);
    return file.readAll();
}

} // namespace

TUpdateFlow::TUpdateFlow(QObject *parent) : QObject(parent), FInet(new TWinInet(this))
{
    FInet->setTimeout(Scaled(TransferLimit));
}

std::chrono::milliseconds TUpdateFlow::Scaled(std::chrono::milliseconds time)
{
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1)
        return time / divisor;
#endif
    return time;
}

QString TUpdateFlow::path(const QString &name) const
{
    return AppDir + QLatin1Char('/') + name;
}

void TUpdateFlow::ReadArguments(const QStringList &arguments)
{
    if (arguments.isEmpty())
        return;
    const QString first = arguments.first();
    ProgramName = first.section(QLatin1Char(';'), 0, 0).trimmed();
    CurrentVersion = first.section(QLatin1Char(';'), 1).trimmed();
    Silent = arguments.value(1).trimmed().compare(QLatin1String("SILENT"), Qt::CaseInsensitive) == 0;
}

void TUpdateFlow::LoadUpdaterSettings()
{
    kv::IniFile ini(path(QString(kv::files::UpdaterIni)));
    LastChecked = readDate(ini, QStringLiteral("Last Date"));
    if (ini.valueExists(MainSection, QStringLiteral("Last Checked")))
        LastChecked = readDate(ini, QStringLiteral("Last Checked"));
    LastVersion = ini.readString(MainSection, QStringLiteral("Last Version"));
    VisibleUpdate = ini.readInteger(MainSection, QStringLiteral("Visible Update"), 1) == 0 ? 0 : 1;
    AutoUpdateDays = std::clamp(ini.readInteger(MainSection, QStringLiteral("Auto Update Days"), 2), 0, 30);
    SettingsLoaded = true;
}

void TUpdateFlow::SaveUpdaterSettings()
{
    if (!SettingsLoaded)
        return;
    kv::IniFile ini(path(QString(kv::files::UpdaterIni)));
    kv::IniFile::Batch batch(ini);
    const QString checked = LastChecked > 0 ? dateText(LastChecked) : QString();
    ini.writeString(MainSection, QStringLiteral("Last Date"), checked);
    ini.writeString(MainSection, QStringLiteral("Last Checked"), checked);
    ini.writeString(MainSection, QStringLiteral("Last Version"), LastVersion);
    ini.writeString(MainSection, QStringLiteral("Last Program"), ProgramName);
    ini.writeInteger(MainSection, QStringLiteral("Visible Update"), VisibleUpdate);
    ini.writeInteger(MainSection, QStringLiteral("Auto Update Days"), AutoUpdateDays);
    batch.commit();
}

bool TUpdateFlow::SilentRunDue(int today) const
{
    if (AutoUpdateDays == 0)
        return false;
    return !(LastChecked > 0 && AutoUpdateDays > today - LastChecked);
}

QString TUpdateFlow::SkinName() const
{
    kv::IniFile ini(path(QString(kv::files::ClientIni)));
    return ini.readString(QStringLiteral("LOCAL"), QStringLiteral("Current Skin"), QString::fromLatin1(kv::DefaultSkinName));
}

QCoro::Task<bool> TUpdateFlow::CheckConnection()
{
    co_return co_await FInet->CheckConnection(QUrl(WebAddresses::siteRoot() + QLatin1Char('/')));
}

QString TUpdateFlow::LocalNews() const
{
    QFile file(path(QString(kv::files::Information)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return ParseManifest(RtfToText(file.readAll())).News;
}

QCoro::Task<QByteArray> TUpdateFlow::FetchSignature(const QString &name)
{
    const QString sigName = name + QStringLiteral(".sig");
    try {
        co_return co_await FInet->DownloadBytes(WebAddresses::programFile(sigName), SignatureLimit);
    } catch (const EDownloadError &e) {
        kv::appendErrorLog(AppDir, sigName + QStringLiteral(": ") + e.message());
        throw EUpdateFailed(retrieveError(e.code(), sigName));
    }
}

QCoro::Task<> TUpdateFlow::RunUpdate(TUpdateView *view)
{
    if (!HasUpdateKey())
        throw EUpdateFailed(QStringLiteral("This copy of Kestrelvane has no key to check updates with: nothing was installed."));
    const QString infoName = QString(kv::files::Information);
    const auto fetch = [this](const QString &name, QTemporaryFile &file, TWinInet::ProgressCallback progress) -> QCoro::Task<> {
        try {
            co_await FInet->DownloadToFile(WebAddresses::programFile(name), file, std::move(progress));
        } catch (const EDownloadError &e) {
            kv::appendErrorLog(AppDir, name + QStringLiteral(": ") + e.message());
            throw EUpdateFailed(retrieveError(e.code(), name));
        }
    };
    const auto verify = [this](const QString &name, const QByteArray &data, const QByteArray &signature) {
        if (!VerifyUpdateSignature(data, signature)) {
            kv::appendErrorLog(AppDir, name + QStringLiteral(": the signature does not match"));
            throw EUpdateFailed(QStringLiteral("%1 is not signed by the maker of Kestrelvane: nothing was installed.").arg(name));
        }
    };

    view->ShowStatus(QStringLiteral("Getting information"));
    auto info = tempFileFor(AppDir, infoName);
    co_await fetch(infoName, *info, {});
    const QByteArray infoSignature = co_await FetchSignature(infoName);
    const QByteArray infoData = readBack(*info);
    verify(infoName, infoData, infoSignature);

    view->ShowStatus(QStringLiteral("Getting Software Update File"));
    const TManifest manifest = ParseManifest(RtfToText(infoData));
    const bool force = CurrentVersion == QLatin1String("xxx");
    const TFetchPlan plan = PlanFetch(manifest, ProgramName, CurrentVersion, force);
    if (!plan.Refused.isEmpty()) {
        kv::appendErrorLog(AppDir, QStringLiteral("Update list refused, it names: ") + plan.Refused.join(QStringLiteral(", ")));
        throw EUpdateFailed(QStringLiteral("The update list names a file that cannot be installed: %1").arg(plan.Refused.first()));
    }
    // The checked manifest replaces the old one.
    info->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    if (::rename(QFile::encodeName(info->fileName()).constData(), QFile::encodeName(path(infoName)).constData()) != 0)
        throw EUpdateFailed(QStringLiteral("Cannot write %1 in the program folder").arg(infoName));
    info->setAutoRemove(false);
    if (plan.Files.isEmpty())
        view->ShowStatus(QStringLiteral("No updates required."));
    view->ShowNews(manifest.News);

    std::vector<std::pair<QString, std::unique_ptr<QTemporaryFile>>> downloads;
    for (const QString &name : plan.Files) {
        view->ShowStatus(QStringLiteral("Retrieving File: ") + name + QStringLiteral(" Please be patient"));
        auto file = tempFileFor(AppDir, name);
        co_await fetch(name, *file, [view](int state) { view->DownloadProgress(state); });
        const QByteArray signature = co_await FetchSignature(name);
        verify(name, readBack(*file), signature);
        downloads.emplace_back(name, std::move(file));
    }

    for (auto &[name, file] : downloads) {
        view->ShowStatus(QStringLiteral("Installing Update"));
        const bool stopped = co_await StopClient();
        if (!stopped)
            throw EUpdateFailed(QStringLiteral("Kestrelvane Client did not stop: the update was not installed."));
        InstallFile(name, *file);
        view->ShowStatus(name + QStringLiteral(" installed"));
    }

    LastVersion = plan.ManifestVersion;
    LastChecked = TodayDayNumber();
    view->ShowLastCheck(LastVersion, LastChecked);
    view->ShowStatus(QStringLiteral("SUCCESS"));
}

void TUpdateFlow::InstallFile(const QString &fileName, QTemporaryFile &download)
{
    const QString base = fileName.section(QLatin1Char('.'), 0, 0);
    const bool program = fileName.section(QLatin1Char('.'), 1).compare(QLatin1String("eee"), Qt::CaseInsensitive) == 0;
    const bool self = base == QString(kv::files::UpdaterProgram);
    // The running updater's new version waits as ".eee" for the client to
    // put it in place; another program replaces its old file at once.
    const QString target = path(program && !self ? base : fileName);
    // The run bit comes only now, after the check.
    download.setPermissions(program ? QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                          | QFileDevice::ExeOther
                                    : QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                          | QFileDevice::ReadOther);
    if (::rename(QFile::encodeName(download.fileName()).constData(), QFile::encodeName(target).constData()) != 0)
        throw EUpdateFailed(QStringLiteral("%1 could not be installed").arg(fileName));
    download.setAutoRemove(false);
    // The client is started once, when the window closes, and the updater
    // does not start a second updater; any other program is its own
    // installer.
    if (program && !self && base != QString(kv::files::ClientProgram)) {
        QStringList arguments;
        if (VisibleUpdate == 1)
            arguments.append(QStringLiteral("/silent"));
        kv::startProgram(base, arguments, AppDir);
    }
}

QCoro::Task<bool> TUpdateFlow::StopClient()
{
    if (ClientStopped)
        co_return true;
    if (kv::postQuitToWindow(ClientWindowClass)) {
        const bool gone = co_await kv::waitWindowGone(ClientWindowClass, Scaled(StopClientLimit));
        if (!gone)
            co_return false;
    }
    ClientStopped = true;
    co_return true;
}

void TUpdateFlow::RestartClient()
{
    if (!ClientStopped)
        return;
    // "UPDATED": the client makes no scheduled update start today, so a
    // failed run cannot start the next one at once.
    kv::startProgram(QString(kv::files::ClientProgram), {QStringLiteral("UPDATED")}, AppDir);
    ClientStopped = false;
}

void TUpdateFlow::StartAnnounce()
{
    if (QFileInfo(path(QString(kv::files::AnnounceProgram))).isExecutable())
        kv::startProgram(QString(kv::files::AnnounceProgram), {}, AppDir);
}
