#pragma once

#include <string>
#include <string_view>

namespace test_support {

// How WinINet reads a bypass list: entries split at ';', compared without regard to case,
// '*' standing for any run of characters, "<local>" for a host name without a dot. `host` is
// written as in a URL (an IPv6 address in brackets).
bool wininet_bypasses(std::string_view list, std::string_view host);

}  // namespace test_support
