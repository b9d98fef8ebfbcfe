#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/platform/process_runner.h"
#include "client/vpn/service_query.h"
#include "client/vpn/vpn_options.h"

namespace client::vpn {

// Everything done to the WireGuard tunnel service apart from bringing it up: finding WireGuard,
// running wireguard.exe plainly or elevated, sc queries and removal, wg.exe questions.
// Safe to use from several threads; the WireGuard folder found is the only state kept.
class ServiceControl {
  public:
    ServiceControl(platform::ProcessRunner& runner, VpnOptions options);

    const VpnOptions& options() const { return options_; }
    platform::ProcessRunner& runner() { return runner_; }

    bool is_admin() const;
    // Full paths in the system folder.
    std::string sc_exe() const;
    std::string powershell_exe() const;
    bool service_exists();
    // Throws platform::ProcessTimeout after options().running_query_timeout.
    bool service_running();
    // service_running with a time-out or an unstartable sc read as false.
    bool is_tunnel_running();

    // The path of wireguard.exe, remembering its folder; none when it is not there.
    std::optional<std::filesystem::path> resolve_wg();
    // The folder found by the last successful resolve_wg; never cleared.
    std::optional<std::filesystem::path> wg_dir() const;
    // `name` in the remembered folder, when both exist; does not search.
    std::optional<std::filesystem::path> wg_exe(std::string_view name) const;

    // Runs wireguard.exe with `args` in its folder; elevated when `need_admin` and not admin.
    // Throws WireGuardNotFound, ElevationDeclined, platform::ProcessTimeout/ProcessError.
    platform::ProcessResult run_wg(const std::vector<std::string>& args, bool need_admin = false);

    // Runs args[0] with the rest of `args` through one UAC prompt; the result carries the
    // elevated program's exit code. Throws ElevationDeclined when the prompt is declined.
    platform::ProcessResult run_elevated(const std::vector<std::string>& args,
                                         const std::string& cwd);

    // sc.exe <action> <service>, elevated unless admin; its outcome is not looked at, but a
    // declined prompt or a time-out is thrown.
    void run_sc(const std::string& action);

    // Whose tunnel service is installed, from its configuration file. Throws
    // platform::ProcessError when sc cannot be started.
    TunnelOwner tunnel_owner();
    // The tunnel service starts only when asked to (WireGuard installs it to start with
    // Windows); run directly, its outcome is not looked at.
    void set_demand_start();

    // Removes this user's tunnel service: uninstall through WireGuard, then up to three rounds
    // of sc stop and delete, all in one elevated step (one prompt) when not admin; another
    // account's service is left alone. Ends quietly when the service stays or the prompt is
    // declined; a failing existence check is thrown.
    void force_cleanup();

    // Trimmed output of "wg.exe show <tunnel> <fields...>"; empty without wg.exe.
    std::string wg_show(const std::vector<std::string>& fields);

  private:
    void remove_elevated();

    platform::ProcessRunner& runner_;
    const VpnOptions options_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> wg_dir_;
};

}  // namespace client::vpn
