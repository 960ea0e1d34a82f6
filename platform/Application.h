#pragma once
// What every program of the product does first.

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

// Names the application and installs the dialog script of a test run, when
// one is given (see installDialogsFromEnvironment).
void setupApplication(QApplication &app, const QString &displayName);
// The name given there: the default title of the program's message boxes.
// It is not Qt's display name, which the desktop would append to every
// window's caption.
QString applicationTitle();

} // namespace kv
