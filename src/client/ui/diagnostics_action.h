#pragma once

#include <filesystem>
#include <functional>

namespace client::ui {

class App;

// Tests only: a folder that stands for the desktop, and the folder opener.
struct DiagnosticsActionHooks {
    std::filesystem::path desktop;  // empty: the system's desktop (Downloads without one)
    std::function<void(const std::filesystem::path&)> open_folder;  // empty: the system's
};
DiagnosticsActionHooks& diagnostics_action_hooks();

// Writes the diagnostics zip on a worker, then shows where it went and opens that folder.
// A second request while one runs does nothing. UI thread only.
void export_diagnostics_from_menu(App& app);

// Opens the log for the window's process and writes its first line (version, build, system);
// from then on Qt's own warnings, the UI's guarded failures among them, go to it too.
void start_window_log();

}  // namespace client::ui
