#pragma once
// The client's process: for now only its main window's quit channel.

#include <QObject>

namespace kv { class WindowChannel; }

class ClientApp : public QObject
{
    Q_OBJECT
public:
    explicit ClientApp(QObject *parent = nullptr);
    bool start();

private:
    kv::WindowChannel *m_window = nullptr;
};
