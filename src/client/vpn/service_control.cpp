#include "client/vpn/service_control.h"

#include <system_error>

#include "client/vpn/errors.h"
#include "client/vpn/powershell.h"
#include "client/vpn/service_query.h"
#include "client/vpn/vpn_constants.h"
#include "client/vpn/wg_output.h"

namespace client::vpn {
namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined read as no file instead of
    // throwing.
    return std::filesystem::is_regular_file(path, ec);
}

}  // namespace

ServiceControl::ServiceControl(platform::ProcessRunner& runner, VpnOptions options)
    : runner_(runner), options_(std::move(options)) {}

bool ServiceControl::is_admin() const { return options_.is_admin(); }

std::string ServiceControl::sc_exe() const { return to_utf8(sc_exe_in(options_.system_dir())); }

std::string ServiceControl::powershell_exe() const {
    return to_utf8(powershell_exe_in(options_.system_dir()));
}

bool ServiceControl::service_exists() { return tunnel_service_exists(runner_, sc_exe()); }

bool ServiceControl::service_running() {
    return tunnel_service_running(runner_, options_.running_query_timeout, sc_exe());
}

bool ServiceControl::is_tunnel_running() {
    // The vpn:: prefix is needed: without it the name would find this member and not the free
    // function.
    return vpn::is_tunnel_running(runner_, options_.running_query_timeout, sc_exe());
}

std::optional<std::filesystem::path> ServiceControl::resolve_wg() {
    const auto dir = options_.wireguard_dir();
    auto exe = dir / "wireguard.exe";
    if (!is_file(exe)) return std::nullopt;
    // The lock covers only the store, not the file test. A failed search returns earlier and
    // leaves the folder found before in place.
    std::lock_guard lock(mutex_);
    wg_dir_ = dir;
    return exe;
}

std::optional<std::filesystem::path> ServiceControl::wg_dir() const {
    // Returns a copy made under the lock. The mutex is not recursive, so this must not be called
    // while it is held.
    std::lock_guard lock(mutex_);
    return wg_dir_;
}

std::optional<std::filesystem::path> ServiceControl::wg_exe(std::string_view name) const {
    const auto dir = wg_dir();
    if (!dir) return std::nullopt;
    auto path = *dir / name;
    if (!is_file(path)) return std::nullopt;
    return path;
}

platform::ProcessResult ServiceControl::run_wg(const std::vector<std::string>& args,
                                               bool need_admin) {
    const auto exe = resolve_wg();
    // Read after resolve_wg, which is what fills it in.
    const auto dir = wg_dir();
    if (!exe || !dir) throw WireGuardNotFound("未找到内置 WireGuard");
    const auto cwd = to_utf8(*dir);
    std::vector<std::string> argv{to_utf8(*exe)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (need_admin && !is_admin()) return run_elevated(argv, cwd);
    // WireGuard's programs are written in Go, which writes UTF-8 whatever the code page.
    return runner_.run(argv, {.cwd = cwd,
                              .timeout = options_.wireguard_timeout,
                              .encoding = platform::OutputEncoding::utf8});
}

platform::ProcessResult ServiceControl::run_elevated(const std::vector<std::string>& args,
                                                     const std::string& cwd) {
    auto result = runner_.run(powershell_argv(powershell_exe(), elevated_command(args, cwd)),
                              {.cwd = {},
                               .timeout = options_.elevated_timeout,
                               .encoding = platform::OutputEncoding::utf8});
    if (result.exit_code == EXIT_PROMPT_DECLINED)
        throw ElevationDeclined("需要管理员权限才能建立 VPN 连接，请在弹窗中点击「是」");
    return result;
}

void ServiceControl::run_sc(const std::string& action) {
    const std::vector<std::string> argv{sc_exe(), action, SERVICE_NAME};
    // Stopping and deleting do not need WireGuard, so the system folder stands in when none was
    // found.
    const auto dir = wg_dir();
    const auto cwd = to_utf8(dir ? *dir : options_.system_dir());
    if (is_admin()) {
        runner_.run(argv, {.cwd = cwd, .timeout = std::nullopt});
    } else {
        run_elevated(argv, cwd);
    }
}

TunnelOwner ServiceControl::tunnel_owner() {
    const auto config = to_utf8(options_.config_dir() / CONFIG_FILE_NAME);
    return sc_says_owner(runner_.run(sc_qc_argv(sc_exe())), config);
}

void ServiceControl::set_demand_start() {
    runner_.run({sc_exe(), "config", SERVICE_NAME, "start=", "demand"},
                {.cwd = {}, .timeout = options_.running_query_timeout});
}

void ServiceControl::remove_elevated() {
    const auto dir = wg_dir();
    const bool has_wireguard = dir && is_file(*dir / "wireguard.exe");
    const auto cwd = to_utf8(dir ? *dir : options_.system_dir());
    const auto script = removal_script(
        {.wireguard_exe = has_wireguard ? to_utf8(*dir / "wireguard.exe") : std::string(),
         .cwd = cwd,
         .sc_exe = sc_exe()});
    try {
        run_elevated(encoded_powershell_argv(powershell_exe(), script), cwd);
    } catch (const std::exception&) {
        // Declined or given up on: asking again would only show the prompt again. A service
        // that stays is removed at the next start or disconnect.
    }
}

void ServiceControl::force_cleanup() {
    if (!service_exists()) return;
    // Another account's tunnel is theirs to end.
    if (tunnel_owner() == TunnelOwner::other) return;
    resolve_wg();
    if (!is_admin()) return remove_elevated();
    if (const auto dir = wg_dir(); dir && is_file(*dir / "wireguard.exe")) {
        try {
            run_wg({"/uninstalltunnelservice", TUNNEL_NAME}, true);
        } catch (const std::exception&) {
            // Best effort: the sc rounds below remove the service as well.
        }
        options_.sleep(options_.uninstall_wait);
        if (!service_exists()) return;
    }
    for (int attempt = 0; attempt < options_.cleanup_attempts; ++attempt) {
        if (!service_exists()) return;
        try {
            run_sc("stop");
            options_.sleep(options_.cleanup_wait);
            if (service_exists()) run_sc("delete");
        } catch (const std::exception&) {
            // A declined or failed stop skips this round's delete; the next round tries again.
        }
        options_.sleep(options_.cleanup_wait);
    }
}

std::string ServiceControl::wg_show(const std::vector<std::string>& fields) {
    const auto dir = wg_dir();
    const auto cli = wg_exe("wg.exe");
    // Nothing is started until resolve_wg has found a folder and wg.exe is in it.
    if (!dir || !cli) return {};
    std::vector<std::string> argv{to_utf8(*cli), "show", TUNNEL_NAME};
    argv.insert(argv.end(), fields.begin(), fields.end());
    return trim(runner_
                    .run(argv, {.cwd = to_utf8(*dir),
                                .timeout = std::nullopt,
                                .encoding = platform::OutputEncoding::utf8})
                    .out);
}

}  // namespace client::vpn
