/*
 * Reads the calling thread's CPU clock and adds its whole seconds to its nanoseconds, cut down to
 * whole microseconds.
 */
#include <time.h>

#include "support/thread_cpu.h"

namespace test_support {

std::chrono::microseconds this_thread_cpu_time() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::nanoseconds(t.tv_nsec));
}

}  // namespace test_support
