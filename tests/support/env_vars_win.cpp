#include <stdlib.h>

#include "support/env_vars.h"

namespace test_support {

// _putenv_s changes the C runtime's copy and the process environment block alike.
void set_env(const std::string& name, const std::string& value) {
    _putenv_s(name.c_str(), value.c_str());
}

// An empty value removes the variable.
void unset_env(const std::string& name) { _putenv_s(name.c_str(), ""); }

}  // namespace test_support
