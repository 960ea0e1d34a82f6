#pragma once
// What every program of the product does first.

#include <QString>

class QApplication;

namespace kv {

// Names the application and installs the dialog script of a test run, when
// one is given (see installDialogsFromEnvironment).
void setupApplication(QApplication &app, const QString &displayName);
// The name given there: the default title of the program's message boxes.
// It is not Qt's display name, which the desktop would append to every
// window's caption.
QString applicationTitle();

} // namespace kv
