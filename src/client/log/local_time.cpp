#include "client/log/local_time.h"

#include <mutex>

namespace client::log {
namespace {

// std::localtime and std::gmtime share one buffer per process; the lock makes the copy safe.
std::mutex time_mutex;

}  // namespace

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(time_mutex);
    const std::tm* local = std::localtime(&now);
    return local ? *local : std::tm{};
}

std::tm utc_now() {
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(time_mutex);
    const std::tm* utc = std::gmtime(&now);
    return utc ? *utc : std::tm{};
}

}  // namespace client::log
