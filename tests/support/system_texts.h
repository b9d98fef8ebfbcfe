#pragma once

#include <string>

namespace test_support {

// The system's own texts for two socket failures, which the sockets pass on unchanged.
std::string connection_refused_text();
std::string address_in_use_text();

}  // namespace test_support
