#pragma once

#include <string>

namespace test_support {

// Sets or removes a variable of the process environment, where getenv (and libcurl) see it.
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

}  // namespace test_support
