#pragma once

// Entry point of the desktop front end: the status window with its tray icon and the settings
// dialog, built on Qt Widgets. This header is free of Qt so that main.cc can include it in any
// build; only the vexo_gui library links Qt.

class Program;

// True when a windowed run is possible: a display is set in the environment (DISPLAY or
// WAYLAND_DISPLAY, or QT_QPA_PLATFORM names a platform) and `argv` holds no "--headless".
bool window_wanted(int argc, char** argv);

// Runs the program with its status window until the user terminates it, "Action Required"
// ends it, or SIGTERM/SIGINT arrives (each of which runs the ordered shutdown first).
// Creates the QApplication, shows the developer-mode warning, builds the title, runs the
// processor check, then calls program.start() and shows the window (minimized to the tray
// icon when a system tray exists, shown otherwise). `program` must not have been started.
// Returns the process exit code (0 after a normal end). Call from the main thread only.
//
// Test hook: "--screenshot DIR" among the arguments saves DIR/status-1.png .. status-3.png (one
// per tab) and DIR/settings.png of the running windows shortly after start-up, then shuts down
// and ends.
int run_window(Program& program, int argc, char** argv);
