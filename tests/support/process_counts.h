#pragma once

namespace test_support {

// Threads and open descriptors of this process, for leak checks.
int thread_count();
int descriptor_count();

}  // namespace test_support
