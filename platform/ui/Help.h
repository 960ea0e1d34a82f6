#pragma once
// The help file of all four programs ("KestrelvaneHelp"), bundled as HTML
// pages and shown in a window of its own.

#include <QString>

class QWidget;

namespace kv {

inline constexpr const char *HelpFileName = "KestrelvaneHelp.hlp";

// Shows the help window at a topic: "client", "configure", "replyward",
// "updater", or empty for the contents.
void showHelp(const QString &topic = {}, QWidget *parent = nullptr);

} // namespace kv
