#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "client/connection.h"
#include "client/platform/adapter_counters.h"
#include "client/platform/process_runner.h"

namespace client::vpn {

struct TransferTotals;

// Reads the tunnel's byte counters once per interval on its own thread and keeps the traffic
// statistics: the tunnel adapter's own counters, which need no elevation, else
// "wg.exe show <tunnel> transfer", which answers elevated callers only. Only the latest poller
// started may write the record, and none after stop(), so a poll still under way cannot bring back
// old figures.
class StatsPoller {
  public:
    using Counters =
        std::function<std::optional<platform::AdapterCounters>(const std::string& adapter)>;
    StatsPoller(platform::ProcessRunner& runner, std::chrono::milliseconds interval,
                Counters counters = {});
    ~StatsPoller();
    StatsPoller(const StatsPoller&) = delete;
    StatsPoller& operator=(const StatsPoller&) = delete;

    // Stops any earlier poller and starts a new one.
    void start(std::optional<std::filesystem::path> wg_cli, std::filesystem::path cwd);
    // The running poller ends at its next check; the record stays as it is.
    void stop();
    // stop(), then waits for a poll under way: the runner may be gone once this returns.
    void stop_and_wait();
    // All four figures back to zero.
    void reset();
    // One consistent copy.
    TrafficStats stats() const;

  private:
    void run(std::uint64_t generation, std::optional<std::filesystem::path> wg_cli,
             std::filesystem::path cwd);
    void poll_once(std::uint64_t generation, const std::optional<std::filesystem::path>& wg_cli,
                   const std::filesystem::path& cwd, TransferTotals& previous);
    std::optional<TransferTotals> read_totals(const std::optional<std::filesystem::path>& wg_cli,
                                              const std::filesystem::path& cwd);
    bool current(std::uint64_t generation) const;  // with mutex_ held

    platform::ProcessRunner& runner_;
    const std::chrono::milliseconds interval_;
    const Counters counters_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t generation_ = 0;
    bool running_ = false;
    TrafficStats stats_;
    std::mutex thread_mutex_;  // serialises start() and the destructor around thread_
    std::thread thread_;
};

}  // namespace client::vpn
