#pragma once

#include <optional>
#include <string>

// Test-only hooks of the service client; the product never calls them.
namespace client::api::testing {

// Points every request at base instead of API_BASE; an empty base restores API_BASE.
void set_api_base(const std::string& base);

// Replaces the time-out of every request (the operations' 20 s and 30 s included) while set,
// so a test of a silent service ends quickly; none restores the given ones.
void set_timeout_override(std::optional<double> seconds);

}  // namespace client::api::testing
