#pragma once

#include <string>

namespace test_support {

// How many threads of this process carry the given name.
int count_threads_named(const std::string& name);

}  // namespace test_support
