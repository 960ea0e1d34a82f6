#include "ClientApp.h"

#include "WindowChannel.h"

#include <QCoreApplication>

ClientApp::ClientApp(QObject *parent) : QObject(parent)
{
    m_window = new kv::WindowChannel(QStringLiteral("TClient"), this);
    connect(m_window, &kv::WindowChannel::quitRequested, qApp, &QCoreApplication::quit);
    kv::installTerminationHandler([] { QCoreApplication::quit(); });
}

bool ClientApp::start()
{
    return m_window->listen();
}
