/*
 * Adds the kernel and user time of the calling thread and turns the sum into microseconds, or
 * gives zero when the times can't be read.
 */
#include <windows.h>

#include "support/thread_cpu.h"

namespace test_support {

std::chrono::microseconds this_thread_cpu_time() {
    FILETIME created, ended, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return {};
    auto ticks = [](const FILETIME& f) {
        return (static_cast<unsigned long long>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
    };
    // FILETIME counts 100 ns steps.
    return std::chrono::microseconds((ticks(kernel) + ticks(user)) / 10);
}

}  // namespace test_support
