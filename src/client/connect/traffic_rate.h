#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "client/connection.h"
#include "client/proxy/traffic.h"

namespace client::proxy {

// Turns the relays' running totals into the figures the home screen shows: totals since the
// connection came up and bytes per second between two samples. A read sooner than min_gap after
// the last sample repeats its speeds, so several readers (the screen's tick, the tray) do not
// shorten each other's window. From any thread.
class TrafficRate {
  public:
    using Clock = std::chrono::steady_clock;

    explicit TrafficRate(double min_gap_seconds = 0.5);

    // Follows `traffic` from now on (none: all zeros), with the first sample taken at `now`.
    void follow(std::shared_ptr<const Traffic> traffic, Clock::time_point now = Clock::now());
    TrafficStats read(Clock::time_point now = Clock::now()) const;

  private:
    const Clock::duration min_gap_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Traffic> traffic_;
    mutable Clock::time_point sampled_at_;
    mutable Traffic::Totals sampled_;
    mutable TrafficStats last_;
};

}  // namespace client::proxy
