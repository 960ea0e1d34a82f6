// The main job of the product on this machine, for scripts/demo: Dovecot
// with the sample mailbox, the central-server double in place of the real
// central server, a program folder with one account wired to them, the
// client, and Python's poplib fetching through the client's POP port. Prints
// a table of each message on the server, its class and what the mail program
// saw; then keeps everything running until Ctrl-C (or stops at once with
// --once). Everything it writes lies in one temporary folder, removed at the
// end.
//
//   kv_demo --programs DIR [--once]
//
// DIR holds the built KestrelvaneClient and Configure. Exit code 0 when the
// demo ran and stopped cleanly, 1 when something failed.
#include "CentralServerDouble.h"
#include "Classification.h"
#include "MailServers.h"
#include "SampleMailbox.h"
#include "SavedClassification.h"
#include "ScriptedServer.h"
#include "WindowChannel.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using kvtest::CentralServerDouble;

namespace {

const QString AccountName = QStringLiteral("Demo");
bool stopRequested = false;

void say(const QString &text)
{
    std::printf("%s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

int fail(const QString &text)
{
    std::fprintf(stderr, "demo: %s\n", text.toLocal8Bit().constData());
    return 1;
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits with the event loop running; false when the wait was cut short by
// Ctrl-C or ran out.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (stopRequested || timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(50);
    }
    return true;
}

struct rPorts
{
    quint16 pop = 0;
    quint16 smtp = 0;
};

// The line the client writes for each account as it starts it.
rPorts portsFromErrorLog(const QByteArray &log)
{
    static const QRegularExpression line(
        QStringLiteral("Account '%1': POP3 on 127\\.0\\.0\\.1:(\\d+), SMTP on 127\\.0\\.0\\.1:(\\d+)")
            .arg(AccountName));
    const QRegularExpressionMatch match = line.match(QString::fromUtf8(log));
    if (!match.hasMatch())
        return {};
    return {quint16(match.captured(1).toUInt()), quint16(match.captured(2).toUInt())};
}

// The subject line of a retrieved message.
QByteArray subjectOf(const QByteArray &message)
{
    for (const QByteArray &line : message.split('\n')) {
        if (line.trimmed().isEmpty())
            break;
        if (line.startsWith("Subject: "))
            return line.mid(9).trimmed();
    }
    return {};
}

QString cell(const QString &text, int width)
{
    return text.leftJustified(width, QLatin1Char(' '), true);
}

class Demo
{
public:
    Demo(QString programs, QString root) : m_programs(std::move(programs)), m_root(std::move(root)) {}
    ~Demo() { stop(); }

    int start();
    int fetchAndShow();
    void printHowToTry() const;
    bool clientRunning() const { return m_client.state() != QProcess::NotRunning; }
    // Stops the client (as its quit does), then the servers; false when the
    // client did not end cleanly.
    bool stop();

private:
    QString folder() const { return m_root + QStringLiteral("/Kestrelvane"); }
    bool layOutProgramFolder(QString *error);
    void startClient();

    QString m_programs;
    QString m_root;
    kvtest::DovecotServer m_dovecot;
    CentralServerDouble m_central;
    QProcess m_client;
    rPorts m_ports;
    bool m_stopped = false;
};

bool Demo::layOutProgramFolder(QString *error)
{
    QDir().mkpath(folder());
    for (const char *program : {"KestrelvaneClient", "Configure", "Replyward"}) {
        const QString from = m_programs + QLatin1Char('/') + QLatin1String(program);
        if (!QFile::exists(from) && QLatin1String(program) == QLatin1String("Replyward"))
            continue;
        if (!QFile::copy(from, folder() + QLatin1Char('/') + QLatin1String(program))) {
            *error = QStringLiteral("cannot copy %1 into the program folder").arg(from);
            return false;
        }
    }
    const QByteArray accounts = "[" + AccountName.toUtf8() + "]\r\nInstalled=1\r\neMail Address=demo@example.org\r\n"
                                "SMTP Host=127.0.0.1\r\nSMTP Port=" + QByteArray::number(kvtest::unusedPort())
                                + "\r\nOld SMTP Port=" + QByteArray::number(kvtest::unusedPort())
                                + "\r\nPOP Host=127.0.0.1\r\nPOP Port=" + QByteArray::number(kvtest::unusedPort())
                                + "\r\nOld POP Port=" + QByteArray::number(m_dovecot.port()) + "\r\nSerial=1\r\n";
    if (!writeFile(folder() + QStringLiteral("/WFAccounts.ini"), accounts)
        || !writeFile(folder() + QStringLiteral("/Whitelist.lst"), QByteArray(kvtest::SampleWhitelisted) + "\r\n")
        || !m_central.writeClientIni(folder() + QStringLiteral("/KestrelvaneClient.Ini"))) {
        *error = QStringLiteral("cannot write the program folder's files");
        return false;
    }
    return true;
}

// The client as a user starts it, with its home and runtime folders in the
// demo's folder and no display.
void Demo::startClient()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"KESTRELVANE_HOME", "KESTRELVANE_TEST_DIALOGS", "KESTRELVANE_TEST_TIME_DIVISOR"})
        env.remove(QLatin1String(name));
    const QString home = m_root + QStringLiteral("/home");
    const QString runtime = m_root + QStringLiteral("/runtime");
    QDir().mkpath(home);
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    m_client.setProcessEnvironment(env);
    m_client.setWorkingDirectory(folder());
    m_client.setStandardOutputFile(m_root + QStringLiteral("/client-output.txt"));
    m_client.setStandardErrorFile(m_root + QStringLiteral("/client-output.txt"), QIODevice::Append);
    // Ctrl-C reaches the demo alone; it ends the client as a user would.
    m_client.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_client.start(folder() + QStringLiteral("/KestrelvaneClient"), {});
}

int Demo::start()
{
    QList<QByteArray> messages;
    for (const kvtest::rSampleMail &mail : kvtest::sampleMailbox())
        messages.append(kvtest::sampleMessage(mail));
    QString error;
    if (!m_dovecot.start({{QString::fromLatin1(kvtest::SampleUser), QString::fromLatin1(kvtest::SamplePassword),
                           messages}},
                         &error))
        return fail(error);
    say(QStringLiteral("Mail server:    Dovecot on 127.0.0.1:%1, mailbox \"%2\" with %3 messages")
            .arg(m_dovecot.port())
            .arg(QLatin1String(kvtest::SampleUser))
            .arg(messages.size()));

    if (!m_central.isListening())
        return fail(QStringLiteral("the central-server double cannot listen"));
    m_central.always(CentralServerDouble::Kind::Verify, "VALIDATE KVSBAD*", "NO");
    m_central.always(CentralServerDouble::Kind::Verify, "VALIDATE KVSC*", "CS");
    say(QStringLiteral("Central server: the test double of tests/support stands in for it, on 127.0.0.1 UDP ports "
                       "%1, %2, %3, %4")
            .arg(m_central.port(CentralServerDouble::Kind::Auth))
            .arg(m_central.port(CentralServerDouble::Kind::Foreward))
            .arg(m_central.port(CentralServerDouble::Kind::Verify))
            .arg(m_central.port(CentralServerDouble::Kind::Trust)));

    if (!layOutProgramFolder(&error))
        return fail(error);
    say(QStringLiteral("Program folder: %1 (account \"%2\")").arg(folder(), AccountName));

    startClient();
    if (!m_client.waitForStarted(5000))
        return fail(QStringLiteral("the client does not start: ") + m_client.errorString());
    const QString errorLog = folder() + QStringLiteral("/ErrorLog.txt");
    if (!waitUntil([&] { return portsFromErrorLog(readFile(errorLog)).pop != 0 || !clientRunning(); }, 30000)
        || !clientRunning()) {
        if (stopRequested)
            return 1;
        return fail(QStringLiteral("the client did not start its account:\n")
                    + QString::fromUtf8(readFile(m_root + QStringLiteral("/client-output.txt")) + readFile(errorLog)));
    }
    m_ports = portsFromErrorLog(readFile(errorLog));
    say(QStringLiteral("Client:         KestrelvaneClient (pid %1), POP3 on 127.0.0.1:%2, SMTP on 127.0.0.1:%3")
            .arg(m_client.processId())
            .arg(m_ports.pop)
            .arg(m_ports.smtp));
    return 0;
}

int Demo::fetchAndShow()
{
    const QList<kvtest::rSampleMail> &mailbox = kvtest::sampleMailbox();
    say(QStringLiteral("Mail program:   Python's poplib fetches every message through 127.0.0.1:%1\n")
            .arg(m_ports.pop));
    QStringList commands{QStringLiteral("USER ") + QLatin1String(kvtest::SampleUser),
                         QStringLiteral("PASS ") + QLatin1String(kvtest::SamplePassword), QStringLiteral("STAT")};
    for (int n = 1; n <= mailbox.size(); ++n)
        commands.append(QStringLiteral("RETR %1").arg(n));
    commands.append(QStringLiteral("QUIT"));
    QString error;
    const QList<QByteArray> answers = kvtest::poplibSession(m_ports.pop, commands, &error);
    if (answers.size() != commands.size() + 1)
        return fail(QStringLiteral("the mail program's session failed: ") + error);
    if (!answers.at(2).startsWith("+OK") || !answers.at(3).startsWith("+OK"))
        return fail(QStringLiteral("the mail program could not log in: ")
                    + QString::fromUtf8(answers.at(2).trimmed() + ' ' + answers.at(3).trimmed()));

    // What the mail program saw, by the subject as it lies on the server.
    QList<std::pair<int, QByteArray>> seen;
    for (int i = 1; i <= mailbox.size(); ++i) {
        const QByteArray answer = answers.at(3 + i);
        if (answer.startsWith("+OK"))
            seen.append({i, subjectOf(answer)});
    }
    // The class of every message, as the client keeps it for the next check.
    const QByteArrayList records = readFile(folder() + QLatin1Char('/') + AccountName + QStringLiteral(".pvw"))
                                       .split('\n');
    const TDynamicMessageArray classified = ParseSavedClassification(records);

    const QString rule = QStringLiteral("----+-%1-+-%2-+-%3-+-%4")
                             .arg(QString(36, QLatin1Char('-')), QString(28, QLatin1Char('-')),
                                  QString(14, QLatin1Char('-')), QString(36, QLatin1Char('-')));
    say(QStringLiteral("  # | %1 | %2 | %3 | %4")
            .arg(cell(QStringLiteral("From"), 36), cell(QStringLiteral("Subject"), 28),
                 cell(QStringLiteral("Class"), 14), QStringLiteral("Mail program saw")));
    say(rule);
    for (int n = 1; n <= mailbox.size(); ++n) {
        const kvtest::rSampleMail &mail = mailbox.at(n - 1);
        char cls = 0;
        for (const rMessage &record : classified)
            if (record.Subject == mail.subject)
                cls = record.Class;
        QString sawText = QStringLiteral("held on the server");
        for (const auto &[number, subject] : seen) {
            if (!subject.endsWith(mail.subject))
                continue;
            sawText = QStringLiteral("message %1: %2").arg(number).arg(QString::fromUtf8(subject));
            // Shown mail carries its class as its subject's mark.
            if (!cls && subject.startsWith('[') && subject.size() > 2)
                cls = subject.at(1);
        }
        say(QStringLiteral("%1 | %2 | %3 | %4 | %5")
                .arg(n, 3)
                .arg(cell(QString::fromUtf8(mail.from), 36), cell(QString::fromUtf8(mail.subject), 28),
                     cell(cls ? QString::fromLatin1(ClassText(cls)) : QStringLiteral("?"), 14), sawText));
    }
    say(QStringLiteral("Held mail stays on the server untouched. \"new Challenge\": an unknown sender, who is sent a "
                       "challenge mail when the mail program quits (the demo's account has no outgoing server: "
                       "ErrorLog.txt says that mail went nowhere).\n"));
    return 0;
}

void Demo::printHowToTry() const
{
    say(QStringLiteral("Everything keeps running. Point any mail program at the client:"));
    say(QStringLiteral("  POP3  127.0.0.1 port %1, user \"%2\", password \"%3\", no encryption")
            .arg(m_ports.pop)
            .arg(QLatin1String(kvtest::SampleUser), QLatin1String(kvtest::SamplePassword)));
    say(QStringLiteral("        for example: curl pop3://%1:%2@127.0.0.1:%3/1")
            .arg(QLatin1String(kvtest::SampleUser), QLatin1String(kvtest::SamplePassword))
            .arg(m_ports.pop));
    say(QStringLiteral("  SMTP  127.0.0.1 port %1 (the demo has no mail server behind it: sending fails)")
            .arg(m_ports.smtp));
    say(QStringLiteral("The client's files (ErrorLog.txt, WFAccounts.ini, %1.pvw): %2").arg(AccountName, folder()));
    say(QStringLiteral("Press Ctrl-C to stop everything."));
}

bool Demo::stop()
{
    if (m_stopped)
        return true;
    m_stopped = true;
    bool clean = true;
    if (clientRunning()) {
        m_client.terminate();
        if (!m_client.waitForFinished(10000)) {
            m_client.kill();
            m_client.waitForFinished(2000);
            clean = false;
        }
    }
    clean = clean && m_client.exitStatus() == QProcess::NormalExit && m_client.exitCode() == 0;
    m_dovecot.stop();
    return clean;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const int programsAt = args.indexOf(QStringLiteral("--programs"));
    const bool once = args.contains(QStringLiteral("--once"));
    if (programsAt < 0 || programsAt + 1 >= args.size())
        return fail(QStringLiteral("usage: kv_demo --programs DIR [--once]"));
    const QString programs = QDir(args.at(programsAt + 1)).absolutePath();

    QTemporaryDir root(QDir::tempPath() + QStringLiteral("/kestrelvane-demo-XXXXXX"));
    if (!root.isValid())
        return fail(QStringLiteral("cannot make a temporary folder"));
    // Dovecot's folder and every helper's temporary files go in there too;
    // Dovecot's own users must pass through to reach theirs.
    QFile::setPermissions(root.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                           | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    qputenv("TMPDIR", QFile::encodeName(root.path()));
    say(QStringLiteral("Demo folder:    %1 (removed when the demo stops)").arg(root.path()));

    kv::installTerminationHandler([&app] {
        stopRequested = true;
        app.quit();
    });

    int result = 0;
    {
        Demo demo(programs, root.path());
        result = demo.start();
        if (result == 0)
            result = demo.fetchAndShow();
        if (result == 0 && !once && !stopRequested) {
            demo.printHowToTry();
            QTimer watch;
            QObject::connect(&watch, &QTimer::timeout, &app, [&] {
                if (!demo.clientRunning()) {
                    std::fprintf(stderr, "demo: the client has ended\n");
                    result = 1;
                    app.quit();
                }
            });
            watch.start(500);
            if (!stopRequested)
                app.exec();
        }
        say(QStringLiteral("Stopping the client, Dovecot and the central-server double."));
        if (!demo.stop() && result == 0)
            result = fail(QStringLiteral("the client did not end cleanly"));
    }
    say(result == 0 ? QStringLiteral("Stopped.") : QStringLiteral("Stopped after an error."));
    return result;
}
