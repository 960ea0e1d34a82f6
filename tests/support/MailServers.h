#pragma once
// Real mail servers for the end-to-end tests, each on an ephemeral loopback
// port with its files in a temporary folder of its own, stopped with the
// object:
//   DovecotServer  Debian's Dovecot as a POP3 server, with passwd-file users
//                  and a maildir filled from the given messages;
//   SmtpSink       an aiosmtpd SMTP server (run with /usr/bin/python3) that
//                  keeps every message it receives as a file, byte for byte;
//                  it accepts any AUTH login and keeps each; on request it
//                  offers STARTTLS with a certificate made at start-up,
//                  wants TLS before AUTH, offers no AUTH, refuses every
//                  recipient or never answers a message's DATA.
// And the mail programs: Python's poplib and smtplib as small scripts, swaks
// and curl, run as processes while the test's event loop keeps going.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <sys/types.h>

namespace kvtest {

// A certificate authority made with the openssl command for one test, and
// server certificates that it signs, in a temporary folder of their own.
class TestCertificates
{
public:
    // Makes the authority; false with *error when openssl fails.
    bool make(QString *error);
    // A certificate and key under the name, for the subject alternative
    // names ("IP:127.0.0.1,DNS:mail.example"), valid for the days from now;
    // -1 gives one that expired yesterday.
    bool issue(const QString &name, const QString &altNames, int days, QString *error);
    QString caFile() const { return m_dir.filePath(QStringLiteral("ca.pem")); }
    QString certificateFile(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".pem")); }
    QString keyFile(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".key")); }

private:
    bool openssl(const QStringList &arguments, QString *error);
    QTemporaryDir m_dir;
};

class DovecotServer
{
public:
    struct User
    {
        QString name;
        QString password;
        QList<QByteArray> messages;
    };

    DovecotServer() = default;
    ~DovecotServer();
    DovecotServer(const DovecotServer &) = delete;
    DovecotServer &operator=(const DovecotServer &) = delete;

    // Writes the configuration and the mailboxes and starts the server;
    // false with *error (its log included) when it does not come up.
    bool start(const QList<User> &users, QString *error);
    void stop();
    quint16 port() const { return m_port; }
    // With a certificate and key given before start: "ssl = required", STLS
    // on port() and TLS from the first byte on tlsPort().
    void setTls(const QString &certificateFile, const QString &keyFile);
    quint16 tlsPort() const { return m_tlsPort; }
    // Puts more messages into a user's mailbox, after those already there.
    bool deliver(const QString &user, const QList<QByteArray> &messages, QString *error);

private:
    bool writeFiles(const QList<User> &users, QString *error);
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
    quint16 m_tlsPort = 0;
    QString m_certificate;
    QString m_key;
    int m_delivered = 0;
    uid_t m_mailUid = 0;
    gid_t m_mailGid = 0;
};

class SmtpSink
{
public:
    SmtpSink() = default;
    ~SmtpSink();
    SmtpSink(const SmtpSink &) = delete;
    SmtpSink &operator=(const SmtpSink &) = delete;

    // A recipient beginning with "refused" is always refused (550).
    struct Options
    {
        bool tls = false;
        // With tls: TLS from the first byte instead of STARTTLS.
        bool implicitTls = false;
        bool authRequiresTls = false;
        bool noAuth = false;
        bool refuseRecipients = false;
        bool stallData = false;
        // The EHLO answer also offers PIPELINING, STARTTLS, CHUNKING and
        // BINARYMIME (only PIPELINING works).
        bool offerAll = false;
    };

    bool start(QString *error);
    bool start(const Options &options, QString *error);
    void stop();
    quint16 port() const { return m_port; }
    // The messages received so far, in order of arrival.
    QList<QByteArray> messages() const;
    // Their envelopes: the sender's line, then one line per recipient.
    QList<QByteArray> envelopes() const;
    // One line per AUTH: mechanism, login, password, "tls" or "plain".
    QList<QByteArray> logins() const;
    // The certificate of the STARTTLS server (a PEM file), with tls set.
    QString certificateFile() const;

private:
    QList<QByteArray> files(const QString &pattern) const;
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// Runs a program to its end, keeping the event loop going; false on a
// time-out (the program is then killed).
bool runProgram(QProcess &process, const QString &program, const QStringList &arguments, int timeoutMs = 30000);

// A POP3 session of Python's poplib: commands such as "USER bob", "STAT",
// "UIDL", "LIST", "TOP 1 0", "RETR 1", "DELE 1", "RSET", "QUIT" (and
// "SLEEP 0.5", which only waits). Gives the
// raw bytes the client read for each command, the greeting first; an empty
// list when the script failed (*error says why).
QList<QByteArray> poplibSession(quint16 port, const QStringList &commands, QString *error = nullptr);
// The same in two steps, for sessions that run side by side.
void startPoplib(QProcess &process, quint16 port, const QStringList &commands);
QList<QByteArray> poplibAnswers(QProcess &process, QString *error = nullptr);

// Sends a message with smtplib (optionally with AUTH LOGIN); true when the
// server accepted it.
bool smtplibSend(quint16 port, const QString &from, const QStringList &to, const QByteArray &message,
                 QString *error = nullptr, const QString &user = {}, const QString &password = {});

// Several messages on one smtplib connection, message i to the addresses
// to[i]; started here, finished by smtplibRefused, which gives one entry per
// message: the recipients the server refused, joined by ","; an empty list
// when the script failed (*error says why). The files go into folder.
void startSmtplib(QProcess &process, const QString &folder, quint16 port, const QString &from,
                  const QList<QStringList> &to, const QList<QByteArray> &messages);
QStringList smtplibRefused(QProcess &process, QString *error = nullptr);

QString pythonExecutable();
QString supportScript(const QString &name);

} // namespace kvtest
