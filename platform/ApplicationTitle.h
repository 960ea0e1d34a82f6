#pragma once
// The program's own name, the default title of its message boxes. It is
// not Qt's display name, which the desktop would append to every window's
// caption.
#include <QString>

namespace kv {

QString applicationTitle();
void setApplicationTitle(const QString &title);

} // namespace kv
