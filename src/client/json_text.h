#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace client {

// The one JSON text form of the service and of our files: one line, keys in insertion order,
// ", " and ": " separators, every non-ASCII character escaped as \u (surrogate pairs above U+FFFF).
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace client
