#pragma once
// Reads the user name and password out of the mail program's login, for the
// mailer, which sends challenge mail over the account's own login: USER and
// PASS, AUTH PLAIN (its initial response or the line after) and AUTH LOGIN.
// A login that gives no password away (APOP, AUTH CRAM-MD5 and the like) is
// named, so that the mailer can say why it has none. Pure: the session feeds
// it the mail program's lines and the status lines of the server's answers.

#include <QByteArray>

struct rCommandLine;

#include <optional>

class TLoginCapture
{
public:
    // What one line of the mail program gave.
    struct rRead
    {
        // A new login begins: nothing of an earlier try is kept.
        bool NewLogin = false;
        std::optional<QByteArray> User;
        // The line carries the password; it counts once the server accepts
        // the line.
        std::optional<QByteArray> Password;
        // A login the client cannot read, by name ("APOP", "AUTH CRAM-MD5").
        QByteArray Unreadable;
    };

    rRead Read(const rCommandLine &command);
    // A status line of the server: anything but "+ " ends a SASL exchange.
    void ServerStatus(const QByteArray &line);

private:
    enum TExchange { exNone, exPlain, exLoginUser, exLoginPassword };
    rRead readPlain(const QByteArray &response);
    TExchange m_exchange = exNone;
};
