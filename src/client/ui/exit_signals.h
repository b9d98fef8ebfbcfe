#pragma once

namespace client::ui {

class App;

// Routes the ways the operating system ends a program (POSIX: SIGTERM, SIGINT, SIGHUP; Windows:
// the end of the user's session) into the window's one shutdown path, on the UI thread, and
// ends the event loop after it. Once per process.
//
// catch_exit_signals goes first, before the window is built, so a signal during start-up
// waits for the window instead of ending the process half-way; route_exit_signals follows
// once the window exists.
void catch_exit_signals();
void route_exit_signals(App& app);

}  // namespace client::ui
