#pragma once

#include <string>

// Test-only hooks of the service client; the product never calls them.
namespace client::api::testing {

// Points every request at base instead of API_BASE; an empty base restores API_BASE.
void set_api_base(const std::string& base);

}  // namespace client::api::testing
