#include "client/log/local_time.h"

#include <mutex>

namespace client::log {

std::tm local_now() {
    // std::localtime shares one buffer per process; the lock makes the copy safe.
    static std::mutex mutex;
    const std::time_t now = std::time(nullptr);
    std::lock_guard lock(mutex);
    const std::tm* local = std::localtime(&now);
    return local ? *local : std::tm{};
}

}  // namespace client::log
