/*
 * Turns cumulative byte counts into totals and speeds. follow() takes the first sample; read()
 * fetches fresh totals each time and, once enough time has passed, divides the growth since the
 * last sample by the elapsed time and keeps the fresh totals as the next sample. The mutex covers
 * the sample and the cached figures, which read() updates although it is const.
 */
#include "client/connect/traffic_rate.h"

#include <algorithm>
#include <limits>

namespace client::proxy {
namespace {

// Saturates at the int64 maximum, since a larger count would come out of the cast as a negative
// number.
std::int64_t clamped(std::uint64_t n) {
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(n < most ? n : most);
}

// Needs a positive elapsed time, because a division by zero gives a value with no defined integer
// conversion. 1500 bytes in 500 ms give 3000.
std::int64_t per_second(std::uint64_t bytes, TrafficRate::Clock::duration elapsed) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    return clamped(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds));
}

}  // namespace

TrafficRate::TrafficRate(double min_gap_seconds)
    : min_gap_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(min_gap_seconds > 0 ? min_gap_seconds : 0))) {}

void TrafficRate::follow(std::shared_ptr<const Traffic> traffic, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    traffic_ = std::move(traffic);
    sampled_at_ = now;
    sampled_ = traffic_ ? traffic_->totals() : Traffic::Totals{};
    last_ = {};
}

TrafficStats TrafficRate::read(Clock::time_point now) const {
    std::lock_guard lock(mutex_);
    if (!traffic_) return {};
    const Traffic::Totals totals = traffic_->totals();
    last_.total_up = clamped(totals.up);
    last_.total_down = clamped(totals.down);
    const auto elapsed = now - sampled_at_;
    // A zero gap (tests) still needs time to pass for a speed to mean anything.
    if (elapsed >= min_gap_ && elapsed > Clock::duration::zero()) {
        // std::min keeps the unsigned subtraction from wrapping when a total is below its sample:
        // 40 now against 100 sampled gives 40 - 40, a speed of 0.
        last_.upload_speed = per_second(totals.up - std::min(totals.up, sampled_.up), elapsed);
        last_.download_speed =
            per_second(totals.down - std::min(totals.down, sampled_.down), elapsed);
        sampled_at_ = now;
        sampled_ = totals;
    }
    return last_;
}

}  // namespace client::proxy
