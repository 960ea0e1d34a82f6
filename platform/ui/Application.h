#pragma once
// What every program of the product does first.

#include "ApplicationTitle.h"

#include <QString>

class QApplication;
class QWidget;

namespace kv {

// Before the application object: the runtime folder the programs use for
// their events becomes XDG_RUNTIME_DIR where none is set, and Qt's
// platform messages stay out of the terminal unless QT_LOGGING_RULES or
// KV_QT_MESSAGES=1 asks for them.
void prepareEnvironment();

// Puts a top-level window, frame included, fully on the screen that holds
// the mouse (the tray's screen when opened from the tray), centred there;
// a window taller or wider than that screen is shrunk to fit.
void placeOnScreen(QWidget *window);

// Names the application (applicationTitle), makes message boxes show on
// screen where windows can be shown, and installs the dialog script of a
// test run, when one is given (see installDialogsFromEnvironment).
void setupApplication(QApplication &app, const QString &displayName);

} // namespace kv
