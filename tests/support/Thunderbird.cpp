#include "Thunderbird.h"

#include "Files.h"
#include "IniFile.h"
#include "MailServers.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <unistd.h>
#include <utility>

namespace kvtest {

namespace {

// The test's Thunderbird stays on this computer: every host name is looked
// up as 127.0.0.1, and it asks for no start page, update, report or
// provider list.
const QByteArray QuietPrefs = "user_pref(\"network.dns.native-is-localhost\", true);\n"
                              "user_pref(\"mailnews.start_page.enabled\", false);\n"
                              "user_pref(\"mail.shell.checkDefaultClient\", false);\n"
                              "user_pref(\"mail.rights.version\", 1);\n"
                              "user_pref(\"mail.provider.enabled\", false);\n"
                              "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                              "user_pref(\"datareporting.healthreport.uploadEnabled\", false);\n"
                              "user_pref(\"toolkit.telemetry.enabled\", false);\n"
                              "user_pref(\"app.update.auto\", false);\n"
                              "user_pref(\"extensions.update.enabled\", false);\n"
                              "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                              "user_pref(\"network.connectivity-service.enabled\", false);\n";

// Thunderbird runs in a process group of its own, so that its helper
// processes (which Configure's check for running mail programs sees as
// Thunderbird too) can be waited for after the main process has ended.
void ownProcessGroup(QProcess &process)
{
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
}

// Processes of the group that have not ended (a zombie has).
bool groupAlive(qint64 group)
{
    if (group <= 0)
        return false;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (name) state ppid pgrp ...": the fields after the last ')'.
        const QByteArray text = stat.readAll();
        const QByteArrayList fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields.at(0) != "Z" && fields.at(2).toLongLong() == group)
            return true;
    }
    return false;
}

// Waits until every process of the group has ended; kills what is left.
bool waitForGroup(qint64 group, int timeoutMs)
{
    if (QTest::qWaitFor([group] { return !groupAlive(group); }, timeoutMs))
        return true;
    ::kill(pid_t(-group), SIGKILL);
    (void)QTest::qWaitFor([group] { return !groupAlive(group); }, 5000);
    return false;
}

} // namespace

QByteArray thunderbirdPrefs(const ThunderbirdAccount &a)
{
    auto line = [](const QByteArray &key, const QByteArray &value) {
        return "user_pref(\"" + key + "\", " + value + ");\n";
    };
    auto text = [&](const QByteArray &key, const QByteArray &value) { return line(key, '"' + value + '"'); };
    auto number = [&](const QByteArray &key, int value) {
        return value ? line(key, QByteArray::number(value)) : QByteArray();
    };
    return "// Mozilla User Preferences\n\n" + text("mail.account.account1.identities", "id1")
           + text("mail.account.account1.server", "server1") + text("mail.account.account2.server", "server2")
           + text("mail.accountmanager.accounts", "account1,account2")
           + text("mail.accountmanager.defaultaccount", "account1")
           + text("mail.accountmanager.localfoldersserver", "server2")
           + text("mail.identity.id1.fullName", "Test User") + text("mail.identity.id1.smtpServer", "smtp1")
           + text("mail.identity.id1.useremail", a.address) + line("mail.identity.id1.valid", "true")
           + text("mail.server.server1.hostname", a.popHost) + line("mail.server.server1.login_at_startup", "false")
           + text("mail.server.server1.name", a.address) + number("mail.server.server1.port", a.popPort)
           + number("mail.server.server1.socketType", a.socketType) + text("mail.server.server1.type", "pop3")
           + text("mail.server.server1.userName", a.userName) + text("mail.server.server2.hostname", "Local Folders")
           + text("mail.server.server2.name", "Local Folders") + text("mail.server.server2.type", "none")
           + text("mail.server.server2.userName", "nobody") + text("mail.smtp.defaultserver", "smtp1")
           + text("mail.smtpserver.smtp1.hostname", a.smtpHost) + number("mail.smtpserver.smtp1.port", a.smtpPort)
           + number("mail.smtpserver.smtp1.try_ssl", a.trySsl) + text("mail.smtpserver.smtp1.username", a.userName)
           + text("mail.smtpservers", "smtp1");
}

ThunderbirdHome::ThunderbirdHome(const QString &home)
    : m_path(home.isEmpty() ? m_home.path() : home), m_environment(QProcessEnvironment::systemEnvironment())
{
    m_environment.insert(QStringLiteral("HOME"), m_path);
    m_environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_path + QStringLiteral("/.config"));
    m_environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_path + QStringLiteral("/.cache"));
    m_environment.insert(QStringLiteral("XDG_DATA_HOME"), m_path + QStringLiteral("/.local/share"));
    m_environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_path + QStringLiteral("/run"));
    m_environment.insert(QStringLiteral("TMPDIR"), m_path + QStringLiteral("/tmp"));
    // No crash reporter window, no remote control of another instance.
    m_environment.insert(QStringLiteral("MOZ_CRASHREPORTER_DISABLE"), QStringLiteral("1"));
    m_environment.insert(QStringLiteral("MOZ_NO_REMOTE"), QStringLiteral("1"));
    m_environment.remove(QStringLiteral("DISPLAY"));
    m_environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QDir().mkpath(m_path + QStringLiteral("/run"));
    QFile::setPermissions(m_path + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QDir().mkpath(m_path + QStringLiteral("/tmp"));
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

ThunderbirdHome::~ThunderbirdHome()
{
    stop(10000);
}

QString ThunderbirdHome::program()
{
    return QStandardPaths::findExecutable(QStringLiteral("thunderbird"));
}

bool ThunderbirdHome::createProfile(const QString &name, QString *folder, QString *error)
{
    QProcess create;
    create.setProcessEnvironment(m_environment);
    create.setProcessChannelMode(QProcess::MergedChannels);
    ownProcessGroup(create);
    create.start(program(), {QStringLiteral("--headless"), QStringLiteral("-CreateProfile"), name});
    const qint64 group = create.processId();
    const bool finished = create.waitForFinished(60000);
    if (!waitForGroup(group, 30000) || !finished || create.exitCode() != 0) {
        *error = QStringLiteral("thunderbird -CreateProfile failed: ") + QString::fromUtf8(create.readAll());
        return false;
    }
    const QString root = home() + QStringLiteral("/.thunderbird");
    kv::IniFile ini(root + QStringLiteral("/profiles.ini"));
    for (const QString &section : ini.readSections()) {
        if (ini.readString(section, QStringLiteral("Name")) != name)
            continue;
        const QString path = ini.readString(section, QStringLiteral("Path"));
        *folder = ini.readInteger(section, QStringLiteral("IsRelative"), 0) ? root + QLatin1Char('/') + path : path;
        return QFileInfo(*folder).isDir() && kv::writeFileAtomically(*folder + QStringLiteral("/user.js"), QuietPrefs, error);
    }
    *error = QStringLiteral("profiles.ini names no profile %1").arg(name);
    return false;
}

bool ThunderbirdHome::start(const QString &profileFolder, bool headless, QString *error, const QStringList &extraArguments)
{
    QStringList arguments = extraArguments;
    if (headless)
        arguments << QStringLiteral("--headless");
    arguments << QStringLiteral("--profile") << profileFolder;
    m_process.setProcessEnvironment(m_environment);
    ownProcessGroup(m_process);
    m_process.start(program(), arguments);
    if (!m_process.waitForStarted(10000)) {
        *error = m_process.errorString();
        return false;
    }
    m_group = m_process.processId();
    return true;
}

bool ThunderbirdHome::startMarionette(const QString &profileFolder, bool headless, quint16 *port, QString *error)
{
    const QString userJs = profileFolder + QStringLiteral("/user.js");
    QByteArray prefs;
    if (kv::readWholeFile(userJs, &prefs) != kv::ReadStatus::Ok
        || !kv::writeFileAtomically(userJs, prefs + "user_pref(\"marionette.port\", 0);\n")) {
        *error = QStringLiteral("cannot write ") + userJs;
        return false;
    }
    const QString portFile = profileFolder + QStringLiteral("/MarionetteActivePort");
    QFile::remove(portFile);
    if (!start(profileFolder, headless, error,
               {QStringLiteral("--marionette"), QStringLiteral("-remote-allow-system-access")}))
        return false;
    QByteArray portText;
    if (!QTest::qWaitFor(
            [&] {
                return kv::readWholeFile(portFile, &portText) == kv::ReadStatus::Ok && portText.trimmed().toInt() > 0;
            },
            60000)) {
        *error = QStringLiteral("Thunderbird opened no Marionette port");
        return false;
    }
    *port = quint16(portText.trimmed().toUInt());
    return true;
}

bool ThunderbirdHome::stop(int timeoutMs)
{
    const qint64 group = std::exchange(m_group, 0);
    bool ended = true;
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        ended = QTest::qWaitFor([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        if (!ended) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Its helper processes end a moment after it: until they have, the
    // program counts as running.
    return waitForGroup(group, timeoutMs) && ended;
}

namespace {

// Runs marionette.py with the arguments; its JSON answer.
bool runMarionette(quint16 port, const QStringList &arguments, QJsonDocument *answer, QString *error)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!runProgram(script, pythonExecutable(),
                    QStringList{supportScript(QStringLiteral("marionette.py")), QString::number(port)} + arguments, 90000)
        || script.exitCode() != 0) {
        *error = QStringLiteral("marionette.py did not finish");
        return false;
    }
    *answer = QJsonDocument::fromJson(script.readAllStandardOutput());
    return true;
}

QStringList strings(const QJsonArray &array)
{
    QStringList result;
    for (const QJsonValue &value : array)
        result.append(value.toString());
    return result;
}

} // namespace

bool fetchWithMarionette(quint16 port, const QString &password, int expected, QStringList *subjects,
                         QString *error)
{
    QJsonDocument answer;
    if (!runMarionette(port, {password, QString::number(expected)}, &answer, error))
        return false;
    *subjects = strings(answer.array());
    return true;
}

bool sendWithMarionette(quint16 port, const QString &subject, SendResult *result, QString *error)
{
    QJsonDocument answer;
    if (!runMarionette(port, {QStringLiteral("send"), subject}, &answer, error))
        return false;
    const QJsonObject object = answer.object();
    const auto status = [](const QJsonValue &value) { return value.isNull() ? qint64(-1) : qint64(value.toDouble()); };
    result->sending = status(object.value(QStringLiteral("sending")));
    result->copy = status(object.value(QStringLiteral("copy")));
    result->fcc = object.value(QStringLiteral("fcc")).toString();
    result->sentFolder = strings(object.value(QStringLiteral("sent")).toArray());
    const QJsonObject saved = object.value(QStringLiteral("saved")).toObject();
    result->incomingSaved = saved.value(QStringLiteral("incoming")).toBool();
    result->outgoingSaved = saved.value(QStringLiteral("outgoing")).toBool();
    return true;
}

bool rememberWithMarionette(quint16 port, const QString &user, const QString &password, const QStringList &origins,
                            QString *error)
{
    QJsonDocument answer;
    return runMarionette(port, QStringList{QStringLiteral("remember"), user, password} + origins, &answer, error);
}

} // namespace kvtest
