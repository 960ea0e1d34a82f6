#pragma once
// What the desktop does for the programs: open a web address in the user's
// browser, beep. Starting the other programs needs no window (Programs.h).

#include "Programs.h"

#include <QString>
#include <QUrl>

#include <functional>

namespace kv {

// Opens the address in the user's browser. Tests replace the opener so that
// nothing is opened.
bool openUrl(const QUrl &url);
void setUrlOpener(std::function<bool(const QUrl &)> opener);

// The desktop's default message sound.
void beep();

} // namespace kv
