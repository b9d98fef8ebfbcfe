#include "client/vpn/vpn_manager.h"

#include "client/platform/atomic_file.h"
#include "client/vpn/powershell.h"
#include "client/vpn/vpn_constants.h"
#include "client/vpn/wg_output.h"

namespace client::vpn {
namespace {

constexpr const char* TEXT_NOT_FOUND =
    "未找到 WireGuard 组件，无法建立 VPN 隧道。请重新安装PeloraVPN，或安装官方 WireGuard "
    "客户端后重试。";
constexpr const char* TEXT_NOT_CREATED = "VPN 隧道服务未能成功创建，请确认已授权管理员权限";
constexpr const char* TEXT_SCRIPT_NO_WIREGUARD = "未找到 WireGuard";
constexpr const char* TEXT_SCRIPT_TIMEOUT = "WireGuard 连接超时，请确认已点击 UAC 授权弹窗";
constexpr const char* TEXT_DECLINED = "需要管理员权限才能建立 VPN 连接，请在弹窗中点击「是」";
constexpr const char* TEXT_OTHER_ACCOUNT =
    "另一个 Windows 账户正在使用 VPN 连接，请先在该账户中断开";
constexpr int VERIFY_RUNNING_CHECKS = 8;
constexpr int VERIFY_INSTALLED_CHECKS = 12;
constexpr int RUNNING_STREAK = 3;
constexpr std::uint64_t TRAFFIC_BYTES = 200;

// In Windows PowerShell "sc" is Set-Content and an unquoted $Tarnvale expands to nothing, so the
// advice names sc.exe and quotes the service name.
std::string handshake_timeout_text() {
    const std::string service = std::string("'") + SERVICE_NAME + "'";
    return "WireGuard 握手超时（UDP 51820 可能被网络拦截）。请换手机热点或检查防火墙后重试；"
           "若电脑已无法上网，请在管理员 PowerShell 执行：sc.exe stop " +
           service + "; sc.exe delete " + service;
}

// What a failed program said: standard error, else standard output, else a generic word.
std::string failure_detail(const platform::ProcessResult& result) {
    auto text = trim(result.err);
    if (text.empty()) text = trim(result.out);
    return text.empty() ? "连接失败" : text;
}

ConnectionResult failure(std::string error) {
    ConnectionResult result;
    result.error = std::move(error);
    return result;
}

}  // namespace

VpnManager::VpnManager(platform::ProcessRunner& runner, VpnOptions options)
    : control_(runner, std::move(options)),
      poller_(runner, control_.options().poll_interval, control_.options().adapter_counters) {}

std::filesystem::path VpnManager::config_path() const {
    return control_.options().config_dir() / CONFIG_FILE_NAME;
}

ConnectionResult VpnManager::connect(const std::string& config_text) {
    std::lock_guard operation(operation_mutex_);
    const auto path = config_path();
    // The tunnel service runs as LocalSystem, and the administrator who answers the prompt may be
    // another account: the file keeps the profile folder's rights.
    platform::write_file_atomic(path, config_text, platform::FileAccess::inherited);
    if (!control_.resolve_wg()) return failure(TEXT_NOT_FOUND);

    bool established = false;
    ConnectionResult result;
    try {
        result = connect_guarded(path, established);
    } catch (const std::exception& e) {
        result = failure(e.what());
    }
    // A tunnel that did not come up goes, unless a service runs after all.
    if (!established && !control_.service_running()) control_.force_cleanup();
    return result;
}

ConnectionResult VpnManager::connect_guarded(const std::filesystem::path& config_path,
                                             bool& established) {
    // One tunnel name serves every account of the PC: another account's tunnel is neither
    // adopted nor replaced.
    if (control_.tunnel_owner() == TunnelOwner::other) return failure(TEXT_OTHER_ACCOUNT);
    if (control_.service_running()) {
        if (verify_tunnel(VERIFY_RUNNING_CHECKS)) {
            established = true;
            return established_now();
        }
        safe_uninstall();
    }
    if (control_.is_admin()) {
        const auto installed = control_.run_wg({"/installtunnelservice", to_utf8(config_path)});
        if (installed.exit_code != 0)
            return failure("WireGuard 连接失败: " + failure_detail(installed));
        control_.set_demand_start();
        if (!control_.service_exists()) return failure(TEXT_NOT_CREATED);
        if (!verify_tunnel(VERIFY_INSTALLED_CHECKS)) return failure(handshake_timeout_text());
    } else {
        auto [ok, message] = install_and_verify_elevated(config_path);
        if (!ok) return failure(std::move(message));
        if (!control_.service_running()) return failure(TEXT_NOT_CREATED);
    }
    established = true;
    return established_now();
}

ConnectionResult VpnManager::established_now() {
    connected_ = true;
    start_stats();
    ConnectionResult result;
    result.success = true;
    result.mode = "wireguard";
    return result;
}

std::pair<bool, std::string> VpnManager::install_and_verify_elevated(
    const std::filesystem::path& config_path) {
    const auto exe = control_.resolve_wg();
    const auto dir = control_.wg_dir();
    if (!exe || !dir) return {false, TEXT_SCRIPT_NO_WIREGUARD};
    const auto& options = control_.options();
    // The checks need wg.exe, which answers elevated callers only: the whole step runs
    // elevated and reports through its exit code. It stops before the time-out below, and
    // installs nothing when its prompt is answered too late.
    const auto end = options.now() + options.script_timeout - options.script_end_margin;
    const auto script =
        install_script({.wireguard_exe = to_utf8(*exe),
                        .wg_cli = to_utf8(*dir / "wg.exe"),
                        .cwd = to_utf8(*dir),
                        .config_path = to_utf8(config_path),
                        .sc_exe = control_.sc_exe(),
                        .end_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           end.time_since_epoch())
                                           .count()});
    const auto command =
        elevated_command(encoded_powershell_argv(control_.powershell_exe(), script), to_utf8(*dir));
    platform::ProcessResult result;
    try {
        result = control_.runner().run(powershell_argv(control_.powershell_exe(), command),
                                       {.cwd = {},
                                        .timeout = options.script_timeout,
                                        .encoding = platform::OutputEncoding::utf8});
    } catch (const platform::ProcessTimeout&) {
        return {false, TEXT_SCRIPT_TIMEOUT};
    }
    if (result.exit_code == EXIT_ANSWERED_TOO_LATE) return {false, TEXT_SCRIPT_TIMEOUT};
    if (result.exit_code == EXIT_PROMPT_DECLINED) return {false, TEXT_DECLINED};
    if (result.exit_code != 0)
        return {false, "WireGuard 连接失败: " + failure_detail(result) +
                           "。若持续失败，请检查本机网络是否拦截 UDP 51820，或换手机热点后再试"};
    return {true, ""};
}

bool VpnManager::verify_tunnel(int checks) {
    const auto& options = control_.options();
    int streak = 0;
    for (int check = 0; check < checks; ++check) {
        if (!control_.service_running()) {
            streak = 0;
            options.sleep(options.check_interval);
            continue;
        }
        if (++streak >= RUNNING_STREAK) return true;
        if (has_wg_handshake(control_.wg_show({"latest-handshakes"}))) return true;
        if (has_traffic_above(control_.wg_show({"transfer"}), TRAFFIC_BYTES)) return true;
        // Without elevation wg.exe answers nothing; the adapter's own counters need none.
        if (const auto counters = options.adapter_counters(TUNNEL_NAME);
            counters && (counters->received > TRAFFIC_BYTES || counters->sent > TRAFFIC_BYTES))
            return true;
        options.sleep(options.check_interval);
    }
    return control_.service_running();
}

ConnectionResult VpnManager::disconnect() {
    poller_.stop();
    if (connected_) {
        try {
            std::lock_guard operation(operation_mutex_);
            safe_uninstall();
        } catch (const std::exception&) {
            // Disconnect never fails; a service that stays is removed at the next start.
        }
    }
    connected_ = false;
    poller_.reset();
    ConnectionResult result;
    result.success = true;
    return result;
}

TrafficStats VpnManager::get_stats() const { return poller_.stats(); }

bool VpnManager::is_tunnel_running() {
    if (!control_.is_tunnel_running()) return false;
    // Another account's tunnel is not this user's connection: they can neither end it here nor
    // would they be told why connecting fails.
    try {
        return control_.tunnel_owner() != TunnelOwner::other;
    } catch (const std::exception&) {
        return true;  // sc answered a moment ago; a failed second question says nothing new
    }
}

void VpnManager::cleanup_stale_tunnel() {
    try {
        std::lock_guard operation(operation_mutex_);
        if (control_.service_exists()) control_.force_cleanup();
    } catch (const std::exception&) {
        // Best effort at start-up; the next connect removes a service that fails to come up.
    }
}

void VpnManager::safe_uninstall() { control_.force_cleanup(); }

void VpnManager::start_stats() {
    const auto dir = control_.wg_dir();
    poller_.start(control_.wg_exe("wg.exe"), dir ? *dir : std::filesystem::path());
}

}  // namespace client::vpn
