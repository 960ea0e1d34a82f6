#include "MailServers.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kvtest {

namespace {

bool writeText(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Gives the folder tree to the user (only possible as root).
void chownTree(const QString &path, uid_t uid, gid_t gid)
{
    if (::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        return;
    const QFileInfoList entries = QDir(path).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir())
            chownTree(entry.filePath(), uid, gid);
        else if (::chown(QFile::encodeName(entry.filePath()).constData(), uid, gid) != 0)
            return;
    }
}

void stopProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(2000);
    }
}

quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Waits until the port answers with a greeting that starts with the prefix.
bool waitForGreeting(quint16 port, const QByteArray &prefix, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (socket.waitForConnected(500) && socket.waitForReadyRead(2000) && socket.readAll().startsWith(prefix))
            return true;
        QTest::qWait(100);
    }
    return false;
}

QByteArray tail(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll().right(2000);
}

} // namespace

// ------------------------------------------------------------------ Dovecot

DovecotServer::~DovecotServer()
{
    stop();
}

bool DovecotServer::writeFiles(const QList<User> &users, QString *error)
{
    const QString root = m_dir.path();
    // Dovecot's login and mail processes run as other users and must reach
    // their folders.
    QFile::setPermissions(root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                    | QFileDevice::ExeOther);
    const bool asRoot = ::geteuid() == 0;
    QString loginUser;
    QString internalUser;
    QString mailUser;
    uid_t mailUid = ::geteuid();
    gid_t mailGid = ::getegid();
    if (asRoot) {
        loginUser = QStringLiteral("dovenull");
        internalUser = QStringLiteral("dovecot");
        mailUser = QStringLiteral("dovecot");
        const passwd *pw = ::getpwnam("dovecot");
        if (!pw) {
            *error = QStringLiteral("no user dovecot");
            return false;
        }
        mailUid = pw->pw_uid;
        mailGid = pw->pw_gid;
    } else {
        const passwd *pw = ::getpwuid(::geteuid());
        loginUser = internalUser = mailUser = QString::fromLocal8Bit(pw ? pw->pw_name : "");
    }
    const group *gr = ::getgrgid(mailGid);
    const QString mailGroup = gr ? QString::fromLocal8Bit(gr->gr_name) : mailUser;

    m_mailUid = mailUid;
    m_mailGid = mailGid;
    m_delivered = 0;
    QByteArray passwd;
    for (const User &user : users) {
        passwd += user.name.toUtf8() + ":{PLAIN}" + user.password.toUtf8() + "\n";
        const QString maildir = root + QStringLiteral("/mail/") + user.name + QStringLiteral("/Maildir");
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
        if (!deliver(user.name, user.messages, error))
            return false;
    }
    if (asRoot)
        chownTree(root + QStringLiteral("/mail"), mailUid, mailGid);

    const QString config = QStringLiteral(R"(protocols = pop3
listen = 127.0.0.1
base_dir = @ROOT@/run
state_dir = @ROOT@/state
log_path = @ROOT@/dovecot.log
instance_name = kvtest-@PORT@
@SSL@
disable_plaintext_auth = no
auth_mechanisms = plain login
default_login_user = @LOGIN@
default_internal_user = @INTERNAL@
default_internal_group = @MAILGROUP@
first_valid_uid = 1
first_valid_gid = 1
mail_location = maildir:@ROOT@/mail/%u/Maildir
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = scheme=PLAIN username_format=%u @ROOT@/passwd
}
userdb {
  driver = static
  args = uid=@MAILUSER@ gid=@MAILGROUP@ home=@ROOT@/mail/%u
}
@NONROOT@service pop3-login {
  @CHROOT@
  inet_listener pop3 {
    address = 127.0.0.1
    port = @PORT@
  }
@TLSLISTENER@}
)");
    QString text = config;
    text.replace(QStringLiteral("@ROOT@"), root)
        .replace(QStringLiteral("@PORT@"), QString::number(m_port))
        .replace(QStringLiteral("@LOGIN@"), loginUser)
        .replace(QStringLiteral("@INTERNAL@"), internalUser)
        .replace(QStringLiteral("@MAILUSER@"), mailUser)
        .replace(QStringLiteral("@MAILGROUP@"), mailGroup)
        // A normal user may not chroot.
        .replace(QStringLiteral("@NONROOT@"), asRoot ? QString() : QStringLiteral("service anvil {\n  chroot =\n}\n"))
        .replace(QStringLiteral("@CHROOT@"), asRoot ? QString() : QStringLiteral("chroot ="));
    if (m_certificate.isEmpty()) {
        text.replace(QStringLiteral("@SSL@"), QStringLiteral("ssl = no")).replace(QStringLiteral("@TLSLISTENER@"), QString());
    } else {
        text.replace(QStringLiteral("@SSL@"),
                     QStringLiteral("ssl = required\nssl_cert = <%1\nssl_key = <%2").arg(m_certificate, m_key))
            .replace(QStringLiteral("@TLSLISTENER@"),
                     QStringLiteral("  inet_listener pop3s {\n    address = 127.0.0.1\n    port = %1\n    ssl = yes\n  }\n")
                         .arg(m_tlsPort));
    }
    if (!writeText(root + QStringLiteral("/passwd"), passwd) || !writeText(root + QStringLiteral("/dovecot.conf"), text.toUtf8())) {
        *error = QStringLiteral("cannot write the configuration");
        return false;
    }
    QDir().mkpath(root + QStringLiteral("/state"));
    return true;
}

// New messages go to new/ through tmp/, so that Dovecot never sees half a
// file; their names keep the order of delivery.
bool DovecotServer::deliver(const QString &user, const QList<QByteArray> &messages, QString *error)
{
    const QString maildir = m_dir.path() + QStringLiteral("/mail/") + user + QStringLiteral("/Maildir");
    for (const QByteArray &message : messages) {
        const int i = m_delivered++;
        const QString name = QStringLiteral("%1.M%2P1.test").arg(1700000000 + i).arg(i);
        const QString temporary = maildir + QStringLiteral("/tmp/") + name;
        const QString final = maildir + QStringLiteral("/new/") + name;
        if (!writeText(temporary, message)
            || (::geteuid() == 0 && ::chown(QFile::encodeName(temporary).constData(), m_mailUid, m_mailGid) != 0)
            || !QFile::rename(temporary, final)) {
            *error = QStringLiteral("cannot write ") + final;
            return false;
        }
    }
    return true;
}

bool DovecotServer::start(const QList<User> &users, QString *error)
{
    QString why;
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    // The port is free when chosen; another process may take it before
    // Dovecot binds it, so a failed start is tried again on a new one.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = freePort();
        m_tlsPort = m_certificate.isEmpty() ? 0 : freePort();
        if (!writeFiles(users, error))
            return false;
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("/usr/sbin/dovecot"),
                        {QStringLiteral("-F"), QStringLiteral("-c"), m_dir.filePath(QStringLiteral("dovecot.conf"))});
        if (!m_process.waitForStarted(5000)) {
            *error = QStringLiteral("dovecot does not start: ") + m_process.errorString();
            return false;
        }
        if (waitForGreeting(m_port, "+OK", 10000))
            return true;
        why = QString::fromUtf8(m_process.readAll() + tail(m_dir.filePath(QStringLiteral("dovecot.log"))));
        stop();
    }
    *error = QStringLiteral("dovecot did not come up: ") + why;
    return false;
}

void DovecotServer::stop()
{
    stopProcess(m_process);
}

void DovecotServer::setTls(const QString &certificateFile, const QString &keyFile)
{
    m_certificate = certificateFile;
    m_key = keyFile;
}

// ------------------------------------------------------------- Certificates

bool TestCertificates::openssl(const QStringList &arguments, QString *error)
{
    QProcess process;
    if (runProgram(process, QStringLiteral("openssl"), arguments) && process.exitCode() == 0)
        return true;
    *error = QStringLiteral("openssl %1: %2").arg(arguments.join(QLatin1Char(' ')),
                                                  QString::fromUtf8(process.readAllStandardError()));
    return false;
}

bool TestCertificates::make(QString *error)
{
    if (!m_dir.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                    QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                    QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=Kestrelvane Test CA"), QStringLiteral("-keyout"),
                    m_dir.filePath(QStringLiteral("ca.key")), QStringLiteral("-out"), caFile()},
                   error);
}

bool TestCertificates::issue(const QString &name, const QString &altNames, int days, QString *error)
{
    const QString request = m_dir.filePath(name + QStringLiteral(".csr"));
    const QString extensions = m_dir.filePath(name + QStringLiteral(".ext"));
    if (!writeText(extensions, "subjectAltName=" + altNames.toUtf8()
                                   + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")) {
        *error = QStringLiteral("cannot write ") + extensions;
        return false;
    }
    return openssl({QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                    QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"), QStringLiteral("-subj"),
                    QStringLiteral("/CN=") + name, QStringLiteral("-keyout"), keyFile(name), QStringLiteral("-out"),
                    request},
                   error)
           && openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request,
                       QStringLiteral("-CA"), caFile(), QStringLiteral("-CAkey"), m_dir.filePath(QStringLiteral("ca.key")),
                       QStringLiteral("-CAcreateserial"), QStringLiteral("-days"), QString::number(days),
                       QStringLiteral("-extfile"), extensions, QStringLiteral("-out"), certificateFile(name)},
                      error);
}

// --------------------------------------------------------------------- SMTP

SmtpSink::~SmtpSink()
{
    stop();
}

bool SmtpSink::start(QString *error)
{
    return start(Options(), error);
}

bool SmtpSink::start(const Options &options, QString *error)
{
    QStringList arguments{supportScript(QStringLiteral("smtp_sink.py")), m_dir.path()};
    if (options.tls) {
        // A self-signed certificate for 127.0.0.1, made for this server only.
        QProcess openssl;
        const QStringList request{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                                  QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"),
                                  QStringLiteral("1"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                  QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1"),
                                  QStringLiteral("-keyout"), m_dir.filePath(QStringLiteral("key.pem")),
                                  QStringLiteral("-out"), certificateFile()};
        if (!runProgram(openssl, QStringLiteral("openssl"), request) || openssl.exitCode() != 0) {
            *error = QStringLiteral("openssl made no certificate: ") + QString::fromUtf8(openssl.readAllStandardError());
            return false;
        }
        arguments << QStringLiteral("--tls") << certificateFile() << m_dir.filePath(QStringLiteral("key.pem"));
        if (options.implicitTls)
            arguments << QStringLiteral("--implicit-tls");
    }
    if (options.authRequiresTls)
        arguments << QStringLiteral("--auth-require-tls");
    if (options.noAuth)
        arguments << QStringLiteral("--no-auth");
    if (options.refuseRecipients)
        arguments << QStringLiteral("--refuse-rcpt");
    if (options.stallData)
        arguments << QStringLiteral("--stall-data");
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    if (options.offerAll)
        arguments << QStringLiteral("--offer-all");
    m_process.start(pythonExecutable(), arguments);
    if (!m_process.waitForStarted(5000)) {
        *error = QStringLiteral("smtp_sink.py does not start: ") + m_process.errorString();
        return false;
    }
    if (!QTest::qWaitFor([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; },
                         10000)
        || !m_process.canReadLine()) {
        *error = QStringLiteral("smtp_sink.py did not come up: ") + QString::fromUtf8(m_process.readAllStandardError());
        stop();
        return false;
    }
    m_port = quint16(m_process.readLine().trimmed().toUInt());
    return m_port != 0;
}

void SmtpSink::stop()
{
    stopProcess(m_process);
}

QList<QByteArray> SmtpSink::files(const QString &pattern) const
{
    QList<QByteArray> result;
    const QStringList names = QDir(m_dir.path()).entryList({pattern}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        QFile file(m_dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            result.append(file.readAll());
    }
    return result;
}

QList<QByteArray> SmtpSink::messages() const
{
    return files(QStringLiteral("msg-*.eml"));
}

QList<QByteArray> SmtpSink::envelopes() const
{
    return files(QStringLiteral("msg-*.env"));
}

QList<QByteArray> SmtpSink::logins() const
{
    const QList<QByteArray> log = files(QStringLiteral("auth.log"));
    return log.isEmpty() ? QList<QByteArray>() : log.first().trimmed().split('\n');
}

QString SmtpSink::certificateFile() const
{
    return m_dir.filePath(QStringLiteral("cert.pem"));
}

// ------------------------------------------------------------ Mail programs

QString pythonExecutable()
{
    return QStringLiteral("/usr/bin/python3");
}

QString supportScript(const QString &name)
{
    return QStringLiteral(KVTEST_SUPPORT_DIR) + QLatin1Char('/') + name;
}

bool runProgram(QProcess &process, const QString &program, const QStringList &arguments, int timeoutMs)
{
    process.start(program, arguments);
    if (!process.waitForStarted(5000))
        return false;
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        return false;
    }
    return true;
}

void startPoplib(QProcess &process, quint16 port, const QStringList &commands)
{
    QStringList arguments{supportScript(QStringLiteral("pop_client.py")), QString::number(port)};
    arguments += commands;
    process.start(pythonExecutable(), arguments);
}

QList<QByteArray> poplibAnswers(QProcess &process, QString *error)
{
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished(2000);
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    QList<QByteArray> answers;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty())
            answers.append(QByteArray::fromBase64(line.trimmed()));
    }
    return answers;
}

QList<QByteArray> poplibSession(quint16 port, const QStringList &commands, QString *error)
{
    QProcess process;
    startPoplib(process, port, commands);
    return poplibAnswers(process, error);
}

bool smtplibSend(quint16 port, const QString &from, const QStringList &to, const QByteArray &message, QString *error,
                 const QString &user, const QString &password)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("message.eml"));
    writeText(path, message);
    QProcess process;
    QStringList arguments{supportScript(QStringLiteral("smtp_client.py")), QString::number(port), from, to.join(QLatin1Char(',')),
                          path};
    if (!user.isEmpty())
        arguments << user << password;
    const bool ok = runProgram(process, pythonExecutable(), arguments) && process.exitCode() == 0;
    if (!ok && error)
        *error = QString::fromUtf8(process.readAllStandardError());
    return ok;
}

void startSmtplib(QProcess &process, const QString &folder, quint16 port, const QString &from,
                  const QList<QStringList> &to, const QList<QByteArray> &messages)
{
    QStringList files;
    QStringList recipients;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        const QString path = QDir(folder).filePath(QStringLiteral("smtplib-%1-%2.eml").arg(port).arg(i));
        writeText(path, messages.at(i));
        files.append(path);
        recipients.append(to.value(i).join(QLatin1Char(',')));
    }
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(pythonExecutable(), {supportScript(QStringLiteral("smtp_client.py")), QString::number(port), from,
                                       recipients.join(QLatin1Char('+')), files.join(QLatin1Char('+'))});
}

QStringList smtplibRefused(QProcess &process, QString *error)
{
    const bool done = QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 60000);
    if (!done)
        process.kill();
    if (!done || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        if (error)
            *error = QString::fromUtf8(process.readAllStandardError());
        return {};
    }
    QStringList refused;
    for (const QByteArray &line : process.readAllStandardOutput().split('\n')) {
        if (line.startsWith("refused: "))
            refused.append(QString::fromUtf8(line.mid(9).trimmed()));
    }
    return refused;
}

} // namespace kvtest
