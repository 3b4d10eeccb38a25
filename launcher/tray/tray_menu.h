#pragma once
// The tray icon and menu: what happens when the tray is ready, the menu clicks,
// and the signals of other launcher processes.

#include <functional>

namespace velmo {

// The ready handler handed to the tray loop.
std::function<void()> readyHandler(bool background);

// ensureServer, then the program window: a menu click or an "open" signal.
void openProgram();

// Once, at start-up: what "Save a problem report" does. The report stands
// above the tray, since it tells the tray's own settings.
void whenReportChosen(void (*save)());

}  // namespace velmo
