#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace client::proxy::os {

// One time limit for a whole connect, whatever the number of addresses it tries.
class Deadline {
  public:
    explicit Deadline(std::optional<double> seconds) {
        if (seconds)
            end_ = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(std::min(*seconds, 1e9)));
    }
    // None: no limit. Never below 0.
    std::optional<double> left() const {
        if (!end_) return std::nullopt;
        const double s =
            std::chrono::duration<double>(*end_ - std::chrono::steady_clock::now()).count();
        return std::max(s, 0.0);
    }
    bool passed() const { return end_ && std::chrono::steady_clock::now() >= *end_; }

  private:
    std::optional<std::chrono::steady_clock::time_point> end_;
};

}  // namespace client::proxy::os
