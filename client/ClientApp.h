#pragma once
// The client's application object, with its windows. Its exceptions go where
// those of the client without windows go (ClientExceptions.h).

#include "ClientExceptions.h"

#include <QApplication>

class TClientApplication : public QApplication, public TClientExceptions
{
    Q_OBJECT
public:
    TClientApplication(int &argc, char **argv) : QApplication(argc, argv) {}

    bool notify(QObject *receiver, QEvent *event) override;
};

// Ends the client's event loop, whatever window is open: "Quit", WM_QUIT and
// SIGTERM all come here. (The application's own quit asks the windows first,
// and the main window only hides when asked to close.)
void RequestClientQuit();
// A quit that came while the start-up's box waited, before the main event
// loop began, ended only the box's loop: the main loop must not begin.
bool ClientQuitRequested();
