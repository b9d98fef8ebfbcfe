#pragma once

#include <filesystem>
#include <string_view>

namespace client::platform {

// Once per process: a fault or fatal signal (Windows: an unhandled exception, or std::terminate)
// writes a short record into `folder` (created here) as unreported-<seconds>-<pid>.txt before
// the process ends: time, version, build id, faulting address, thread and stack addresses.
// Everything is prepared here; the handler itself only formats numbers and writes a file, which
// is what is safe inside a crashing process. Never throws.
void install_crash_handler(const std::filesystem::path& folder, std::string_view version) noexcept;

}  // namespace client::platform
