#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/guard/proxy_watch.h"
#include "client/platform/guard_process.h"
#include "client/platform/logon_task.h"

namespace client::guard {

// The client's side of the guard: while the proxy is armed, a guard process watches this one
// and the next logon runs the restore; both go again when the settings are the user's again.
// A failure of either leaves the connection up (the next start still recovers) and says so on
// the console.
class GuardWatch : public ProxyWatch {
  public:
    GuardWatch(std::unique_ptr<platform::LogonTask> logon, std::filesystem::path exe);
    ~GuardWatch() override;  // leaves the guard running: only disarmed() ends it

    void armed() noexcept override;
    void disarmed() noexcept override;

  private:
    std::mutex mutex_;
    std::unique_ptr<platform::LogonTask> logon_;
    std::filesystem::path exe_;
    std::unique_ptr<platform::GuardChild> child_;
};

// The watch of the real program: RunOnce and this executable.
std::shared_ptr<ProxyWatch> make_guard_watch();

}  // namespace client::guard
