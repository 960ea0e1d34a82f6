// Stand-in for the outgoing SMTP filter: the hooks pass everything on and
// log it, as the filter will.
#include "ClientForm.h"

QCoro::Task<> TClient::SmtpClientConnect(TPairSocket *pair)
{
    SmtpConnection = pair;
    co_return;
}

QCoro::Task<> TClient::ClientDataHook(QByteArray &text, bool &forward)
{
    forward = true;
    Log(QString::fromLatin1(text));
    co_return;
}

void TClient::ServerLineHook(QByteArray &text, bool &forward)
{
    forward = true;
    Log(QString::fromLatin1(text));
}

void TClient::ListenerSocketError(TPairSocket *, QAbstractSocket::SocketError error)
{
    Log(QStringLiteral("SOCKET ERROR ") + QString::number(int(error)));
}
