#pragma once
// The mail program's side of a POP or SMTP connection as a raw socket on the
// test's event loop: it sends what the test says and keeps every byte it
// reads, also those that come with the close.

#include <QByteArray>
#include <QTcpSocket>

namespace kvtest {

struct MailProgram
{
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;

    explicit MailProgram(quint16 port);
    bool waitFor(const QByteArray &text, int ms = 5000);
    bool waitClosed(int ms = 5000);
    // Sends the text and gives the bytes that arrive until they end with the
    // end mark (or the connection closes); "(no answer) " before them when
    // neither happens in time.
    QByteArray ask(const QByteArray &text, const QByteArray &end = "\r\n", int ms = 10000);
};

} // namespace kvtest
