#pragma once

// Entry point of the desktop front end: the status window with its tray icon and the settings
// dialog, built on Qt Widgets. This header is free of Qt so that main.cc can include it in any
// build; only the vexo_gui library links Qt.

#include <string_view>

class Program;

// True when a windowed run is possible: `argv` holds no "--headless" and QT_QPA_PLATFORM or
// WAYLAND_DISPLAY is set, or DISPLAY names an X display that accepts a connection (otherwise a
// line on standard error says why the program runs headless).
bool window_wanted(int argc, char** argv);

// Whether the X display named like ":0", "unix:1.0" or "host:10.0" accepts a connection
// (local socket, or TCP port 6000 + number within two seconds).
bool x_display_reachable(std::string_view display);

// Runs the program with its status window until the user terminates it, "Action Required"
// ends it, or SIGTERM/SIGINT arrives (each of which runs the ordered shutdown first).
// Creates the QApplication, shows the developer-mode warning, builds the title, runs the
// processor check, then calls program.start() and shows the window (minimized to the tray
// icon when a system tray exists, shown otherwise). `program` must not have been started.
// Returns the process exit code: 0 after a normal end, 1 when start-up failed (the box and
// standard error say why). Call from the main thread only.
//
// Test hook: "--screenshot DIR" among the arguments saves DIR/status-1.png .. status-3.png (one
// per tab) and DIR/settings.png of the running windows shortly after start-up, then shuts down
// and ends.
int run_window(Program& program, int argc, char** argv);
