#pragma once
// The POP session's test world: the client in the test's own process with
// the one account "Work", relaying to a scripted POP server, and a raw socket
// as the mail program. The client has no window (WindowlessClient) unless a
// test that needs the window asks for the main form.

#include "Account.h"
#include "BBSocket.h"
#include "CentralServerDouble.h"
#include "MailProgram.h"
#include "PopData.h"
#include "ScriptedServer.h"
#include "SessionTestTimes.h"
#include "TestFolder.h"
#include "WindowlessClient.h"

#include <QList>

#include <memory>

using kvtest::MailProgram;
using kvtest::ScriptedServer;
using Script = QList<ScriptedServer::Step>;
using Lines = QList<QByteArray>;

Q_DECLARE_METATYPE(Script)

inline Script reply(const QByteArray &answer)
{
    return {ScriptedServer::expect(), ScriptedServer::send(answer)};
}

inline const QByteArray Greeting = "+OK ready\r\n";
inline const Lines LoginLines{"USER bob\r\n", "PASS secret word\r\n"};

inline Script loginScript()
{
    return Script{ScriptedServer::send(Greeting)} + reply("+OK\r\n") + reply("+OK logged in\r\n");
}

inline bool login(MailProgram &mail)
{
    return mail.waitFor(Greeting) && mail.ask("USER bob\r\n") == "+OK\r\n"
           && mail.ask("PASS secret word\r\n") == "+OK logged in\r\n";
}

inline const QByteArray UidlAnswer = "+OK\r\n1 u1\r\n2 u2\r\n.\r\n";
inline const QByteArray ListAnswer = "+OK 2 messages\r\n1 120\r\n2 200\r\n.\r\n";

// The session's own scan of a mailbox of two messages, from the known
// senders (whitelistSenders).
inline Script scanScript()
{
    return reply("+OK 2 320\r\n") + reply(UidlAnswer) + reply(ListAnswer)
           + reply("+OK\r\nFrom: ann@example.org\r\nSubject: one\r\n\r\n.\r\n")
           + reply("+OK\r\nFrom: Cy <cy@example.net>\r\nSubject: two\r\n\r\n.\r\n");
}
// A TOP answer of the scan: the headers and the empty line after them.
inline QByteArray topOf(const QByteArray &headers)
{
    return "+OK\r\n" + headers + "\r\n\r\n.\r\n";
}

// The scan of a mailbox whose messages have these headers, 100 octets each
// (n * 100 for message n), UIDs u1, u2 ...
inline Script scanOf(const QByteArrayList &headers)
{
    const QByteArray count = QByteArray::number(headers.size());
    QByteArray uidl = "+OK\r\n";
    QByteArray list = "+OK " + count + " messages\r\n";
    qint64 total = 0;
    for (int n = 1; n <= headers.size(); ++n) {
        uidl += QByteArray::number(n) + " u" + QByteArray::number(n) + "\r\n";
        list += QByteArray::number(n) + ' ' + QByteArray::number(n * 100) + "\r\n";
        total += n * 100;
    }
    Script script = reply("+OK " + count + ' ' + QByteArray::number(total) + "\r\n") + reply(uidl + ".\r\n")
                    + reply(list + ".\r\n");
    for (const QByteArray &h : headers)
        script += reply(topOf(h));
    return script;
}

// What the scan sends the server under "Response Messages" (rmNone for no
// client): with challenges and whitelist it reads 30 body lines of each
// message.
inline Lines scanLinesFor(TResponseMessages responseMessages)
{
    const QByteArray body = responseMessages == rmChallenge ? " 30" : " 0";
    return {"STAT\r\n", "UIDL\r\n", "LIST\r\n", "TOP 1" + body + "\r\n", "TOP 2" + body + "\r\n"};
}

// The client's engine: the windowless client is one, the main form owns one.
template <class Client>
auto &engineOf(Client &client)
{
    if constexpr (requires { client.Engine; })
        return *client.Engine;
    else
        return client;
}

// The local POP port of the client's first account.
template <class Client>
quint16 workPort(const Client &client)
{
    const TAccount *account = engineOf(client).AccountList.at(0).Account;
    return account && account->PopListener ? account->PopListener->Port() : 0;
}

// The client with the one account "Work" that relays to the server. Its
// listeners take ports of the system's choosing, so tests running side by
// side never meet on one.
template <class Client = kvtest::WindowlessClient>
std::unique_ptr<Client> startWork(quint16 serverPort, quint16 *popPort)
{
    auto client = kvtest::startClient<Client>({{QStringLiteral("Work"), 0, 0, QStringLiteral("127.0.0.1"), serverPort,
                                                QStringLiteral("127.0.0.1"), kvtest::unusedPort()}});
    if (!client)
        return client;
    *popPort = workPort(*client);
    // The account chosen on the Advanced page: its sessions log.
    engineOf(*client).SelectedAccount = 0;
    return client;
}

// The senders of the test mail. Whitelisted, their mail is accepted and the
// mail program sees all of it, each message marked "[W]".
inline const QByteArrayList KnownSenders{"ann@example.org", "cy@example.net"};
template <class Client>
void whitelistSenders(Client &client, const QByteArrayList &senders = KnownSenders)
{
    for (const QByteArray &sender : senders)
        client.AddToWhitelist(sender);
}

// One test's world: its own folder, a scripted POP server, and the client
// with the one account "Work" that relays to that server.
template <class Client>
struct BasicWorld
{
    kvtest::TestFolder folder;
    ScriptedServer server;
    std::unique_ptr<Client> client;
    TAccount *account = nullptr;
    quint16 popPort = 0;

    // With a central-server double, the client asks it for trust and
    // validations.
    explicit BasicWorld(const Script &script, const kvtest::CentralServerDouble *central = nullptr) : server(script)
    {
        if (!server.listen() || (central && !central->writeClientIni({})))
            return;
        client = startWork<Client>(server.port(), &popPort);
        if (client && popPort != 0)
            account = engineOf(*client).AccountList.at(0).Account;
    }
    bool ok() const { return account; }
};
using World = BasicWorld<kvtest::WindowlessClient>;
