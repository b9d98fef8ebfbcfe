#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"

namespace client::log {

struct ExportOptions {
    std::filesystem::path target_dir{};  // empty: the desktop, else Downloads, else the profile
    std::filesystem::path data_dir{};    // empty: the per-user data folder
    std::filesystem::path log_dir{};     // empty: the log's folder
    platform::InternetSettings* settings = nullptr;  // none: the proxy state is not read
    std::string proxy_state{};  // read beforehand (proxy_state_text); takes settings' place
    platform::ProcessRunner* runner = nullptr;  // none: the tunnel service is not asked
    std::chrono::milliseconds service_query_timeout{5000};
    // What only the running window knows; empty from the command line.
    std::string session_health{};
    std::string connection{};
    std::vector<std::string> channel_ids{};  // empty: the built-in ones and the service's names
};

struct ExportResult {
    std::filesystem::path file;
    bool on_desktop = false;
    std::size_t bytes = 0;
};

// "PeloraVPN-诊断-<yyyyMMdd-HHmmss>.zip" for the given local time.
std::string export_file_name(const std::tm& local);

// Where an export goes without a folder given, and whether that is the desktop.
std::pair<std::filesystem::path, bool> default_export_dir();

// The system proxy as it is now, whose values they are, and the journal; never throws.
std::string proxy_state_text(platform::InternetSettings* settings,
                             const std::filesystem::path& data_dir);

// The report's text: version, build, system, login (redacted), proxy state, session health,
// tunnel service state, channels. Never throws; what cannot be read says so.
std::string diagnostics_report(const ExportOptions& options);

// Writes the zip: the report, every log file and every crash record (crash-*.txt and
// unreported-*.txt in crashes/ of the data folder, or in the folder itself), each passed
// through redaction once more; no minidump. Flushes the log first. Throws
// std::runtime_error (the cause in what()) when the file cannot be written.
ExportResult export_diagnostics(const ExportOptions& options);

// The command-line export: into `folder` (or the default), the file's path on standard output,
// exit status 0; a failure's text on standard error and status 1.
int run_export_command(const char* folder);

}  // namespace client::log
