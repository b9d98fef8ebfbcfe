#include "client/log/diagnostics_export.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <set>
#include <sstream>

#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/connect/proxy_journal.h"
#include "client/connect/system_proxy.h"
#include "client/file_text.h"
#include "client/log/build_id.h"
#include "client/log/local_time.h"
#include "client/log/log.h"
#include "client/log/redact.h"
#include "client/log/zip_writer.h"
#include "client/paths.h"
#include "client/platform/atomic_file.h"
#include "client/platform/system.h"
#include "client/platform/user_folders.h"
#include "client/version.h"
#include "client/vpn/service_query.h"

namespace client::log {
namespace {

std::filesystem::path utf8_path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string text_of(const std::exception& e) { return e.what(); }

std::string utf8_text(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string trimmed(std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

std::string stored_text(const std::optional<std::string>& value) {
    return value ? "\"" + *value + "\"" : "(absent)";
}

}  // namespace

std::string proxy_state_text(platform::InternetSettings* settings,
                             const std::filesystem::path& data) {
    if (!settings) return "proxy settings: not read\n";
    std::string out;
    try {
        const auto state = proxy::read_system_proxy(*settings);
        const auto& stored = state.values;
        const bool ours = stored.server && *stored.server == proxy::PROXY_SERVER;
        out += "proxy settings: " + std::string(ours ? "ours" : "the user's") + "\n";
        out += "  ProxyEnable: " +
               (stored.enable ? std::to_string(*stored.enable) : std::string("(absent)")) + "\n";
        out += "  ProxyServer: " + stored_text(stored.server) + "\n";
        out += "  ProxyOverride: " + stored_text(stored.override) + "\n";
        out += "  AutoConfigURL: " + stored_text(stored.autoconfig_url) + "\n";
        // The entry WinINet uses is the active dial-up/VPN one, else the LAN's.
        for (const auto& [name, entry] : state.connections) {
            char flags[16];
            std::snprintf(flags, sizeof flags, "0x%02x", static_cast<unsigned>(entry.flags));
            out += "  connection " + (name.empty() ? std::string("(LAN)") : "\"" + name + "\"") +
                   ": flags " + flags + ", server \"" + entry.server + "\", PAC \"" +
                   entry.autoconfig_url + "\"\n";
        }
    } catch (const std::exception& e) {
        out += "proxy settings: unreadable (" + text_of(e) + ")\n";
    }
    try {
        const auto journal = proxy::read_proxy_journal(data / "proxy-journal.json");
        out += journal ? "proxy journal: present, written by process " +
                             std::to_string(journal->pid) + " over " + journal->server + "\n"
                       : "proxy journal: none\n";
    } catch (const std::exception& e) {
        out += "proxy journal: damaged (" + text_of(e) + ")\n";
    }
    return out;
}

namespace {

std::string service_state(platform::ProcessRunner* runner, std::chrono::milliseconds timeout) {
    if (!runner) return "not asked";
    try {
        const auto result =
            runner->run(vpn::sc_query_argv(vpn::default_sc_exe()), {.cwd = {}, .timeout = timeout});
        if (vpn::sc_says_running(result)) return "running";
        if (vpn::sc_says_exists(result)) return "installed, not running";
        return "not installed (sc exit code " + std::to_string(result.exit_code) + ")";
    } catch (const std::exception& e) {
        return "unknown (" + text_of(e) + ")";
    }
}

std::vector<std::string> known_channels() {
    std::set<std::string> ids;
    for (const auto& [id, label] : api::REGION_LABELS) ids.emplace(id);
    if (const auto names = api::region_names())
        for (const auto& [id, name] : *names) ids.insert(id);
    return {ids.begin(), ids.end()};
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

std::string timestamp(const std::tm& t, const char* format) {
    char text[64];
    return std::strftime(text, sizeof text, format, &t) ? text : "";
}

void add_file(ZipWriter& zip, const std::string& name, const std::filesystem::path& file) {
    if (const auto text = read_file_text(file)) zip.add(name, redact_lines(*text));
}

// The guard's crash records, told (crash-*) or not yet (unreported-*), in the crashes folder
// and, from older runs, the data folder itself. Minidumps stay out: they hold the process's
// memory, secrets included, and nothing can redact them.
std::vector<std::filesystem::path> crash_records(const std::filesystem::path& data) {
    std::vector<std::filesystem::path> found;
    for (const auto& dir : {data / "crashes", data}) {
        std::error_code ec;
        for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end;
             it.increment(ec)) {
            const std::string name = utf8_text(it->path().filename());
            if ((name.starts_with("crash-") || name.starts_with("unreported-")) &&
                name.ends_with(".txt") && it->is_regular_file(ec))
                found.push_back(it->path());
        }
    }
    const auto by_name = [](const auto& a, const auto& b) { return a.filename() < b.filename(); };
    std::stable_sort(found.begin(), found.end(), by_name);
    // One entry a name: the crashes folder's copy wins.
    found.erase(
        std::unique(found.begin(), found.end(),
                    [](const auto& a, const auto& b) { return a.filename() == b.filename(); }),
        found.end());
    return found;
}

}  // namespace

std::string export_file_name(const std::tm& local) {
    return "PeloraVPN-诊断-" + timestamp(local, "%Y%m%d-%H%M%S") + ".zip";
}

std::pair<std::filesystem::path, bool> default_export_dir() {
    if (auto desktop = platform::desktop_dir()) return {*desktop, true};
    if (auto downloads = platform::downloads_dir()) return {*downloads, false};
    return {platform::home_dir(), false};
}

std::string diagnostics_report(const ExportOptions& options) {
    const auto data = options.data_dir.empty() ? data_dir() : options.data_dir;
    std::ostringstream out;
    out << "PeloraVPN diagnostics\n";
    // Windows' strftime spells %z as the zone's name: the UTC time says the offset instead.
    out << "time: " << timestamp(local_now(), "%Y-%m-%d %H:%M:%S") << " local, "
        << timestamp(utc_now(), "%Y-%m-%d %H:%M:%S") << " UTC\n";
    out << "version: " << APP_VERSION << "\n";
    out << "build: " << BUILD_ID << "\n";
    out << "os: " << platform::os_version_text() << "\n";
    out << "administrator: " << (platform::is_admin() ? "yes" : "no") << "\n";
    try {
        out << "login: " << (api::is_logged_in() ? "logged in" : "not logged in") << "\n";
        if (const auto email = api::load_email(); !email.empty())
            out << "account: " << mask_email(email) << "\n";
        out << "selected channel: " << api::load_region_id() << "\n";
    } catch (const std::exception& e) {
        out << "login: unreadable (" << e.what() << ")\n";
    }
    if (const auto id = read_file_text(data / "device_id"))
        out << "device: " << device_hash(trimmed(*id)) << "\n";
    out << "channels: "
        << join(options.channel_ids.empty() ? known_channels() : options.channel_ids) << "\n";
    out << "connection: " << (options.connection.empty() ? "not known" : options.connection)
        << "\n";
    out << "session health: "
        << (options.session_health.empty() ? "not known" : options.session_health) << "\n";
    out << (options.proxy_state.empty() ? proxy_state_text(options.settings, data)
                                        : options.proxy_state);
    out << "wireguard service: " << service_state(options.runner, options.service_query_timeout)
        << "\n";
    out << "log lines dropped: " << dropped_lines() << "\n";
    return redact_lines(out.str());
}

ExportResult export_diagnostics(const ExportOptions& options) {
    // Lines queued a moment ago belong in the export too.
    flush();
    const auto data = options.data_dir.empty() ? data_dir() : options.data_dir;
    const auto logs = options.log_dir.empty() ? folder() : options.log_dir;

    ZipWriter zip;
    zip.add("report.txt", diagnostics_report(options));
    for (const auto& file : files(logs)) add_file(zip, "logs/" + utf8_text(file.filename()), file);
    for (const auto& file : crash_records(data))
        add_file(zip, "crash/" + utf8_text(file.filename()), file);
    const std::string archive = zip.finish();

    ExportResult result;
    if (options.target_dir.empty()) {
        std::tie(result.file, result.on_desktop) = default_export_dir();
    } else {
        result.file = options.target_dir;
    }
    result.file /= utf8_path(export_file_name(local_now()));
    try {
        platform::write_file_atomic(result.file, archive, platform::FileAccess::owner_only);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot write " + utf8_text(result.file) + ": " + e.what());
    }
    result.bytes = archive.size();
    return result;
}

int run_export_command(const char* folder_arg) {
    try {
        ExportOptions options;
        if (folder_arg && *folder_arg) options.target_dir = utf8_path(folder_arg);
        const auto settings = platform::make_internet_settings();
        const auto runner = platform::make_process_runner();
        options.settings = settings.get();
        options.runner = runner.get();
        const auto result = export_diagnostics(options);
        std::cout << utf8_text(result.file) << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "PeloraVPN: diagnostics export failed: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace client::log
