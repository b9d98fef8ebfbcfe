#pragma once

#include <chrono>

namespace test_support {

// CPU time the calling thread has used. Unlike the clock on the wall it does not grow while the
// thread waits for a core on a loaded machine, so it tells a thread's own work apart from time
// it was kept from running.
std::chrono::microseconds this_thread_cpu_time();

}  // namespace test_support
