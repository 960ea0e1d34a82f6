// Stand-in for the central server's requests: no sockets yet, and the
// client timer (the back-off between authorisations) has nothing to count.
#include "ClientForm.h"

#include <QTimer>

void TClient::CreateServerSockets() {}

void TClient::CloseServerSockets() {}

void TClient::FreeServerSockets() {}

void TClient::StartClientTimer()
{
    // Stand-in for the 1 ms timer thread: every 10 ms on the main thread.
    if (!ClientTimer) {
        ClientTimer = new QTimer(this);
        ClientTimer->setInterval(10);
        connect(ClientTimer, &QTimer::timeout, this, &TClient::TransmitTimerTimer);
    }
    ClientTimer->start();
}

void TClient::StopClientTimer()
{
    delete ClientTimer;
    ClientTimer = nullptr;
}

void TClient::TransmitTimerTimer() {}

void TClient::bAuthorizeClick() {}
