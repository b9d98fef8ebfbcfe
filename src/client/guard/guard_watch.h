#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/guard/proxy_watch.h"
#include "client/platform/guard_process.h"
#include "client/platform/logon_task.h"

namespace client::guard {

// The client's side of the guard: while the proxy is armed, a guard process watches this one
// (started again should it end, say by a task manager) and the next logon runs the restore;
// both go again when the settings are the user's again. A failure of either leaves the
// connection up (the next start still recovers) and is logged.
class GuardWatch : public ProxyWatch {
  public:
    GuardWatch(std::unique_ptr<platform::LogonTask> logon, std::filesystem::path exe,
               std::chrono::milliseconds look_every = std::chrono::seconds(1));
    ~GuardWatch() override;  // leaves the guard running: only disarmed() ends it

    void armed() noexcept override;
    void disarmed() noexcept override;

  private:
    void start_guard();  // with mutex_ held
    void mind();

    std::mutex mutex_;
    std::condition_variable wake_;
    bool armed_ = false;
    bool quit_ = false;
    int restarts_ = 0;  // since armed: a guard that cannot stay up is not started without end
    std::unique_ptr<platform::LogonTask> logon_;
    std::filesystem::path exe_;
    const std::chrono::milliseconds look_every_;
    std::unique_ptr<platform::GuardChild> child_;
    std::thread minder_;  // last: it uses the members above
};

// The watch of the real program: RunOnce and this executable.
std::shared_ptr<ProxyWatch> make_guard_watch();

}  // namespace client::guard
