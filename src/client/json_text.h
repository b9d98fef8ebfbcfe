#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace client {

// The one JSON text form of the service and of our files: one line, keys in insertion order,
// ", " and ": " separators, every non-ASCII character escaped as \u (surrogate pairs above U+FFFF).
// Invalid UTF-8, in keys as in texts, is written as U+FFFD rather than thrown on.
std::string to_json_text(const nlohmann::ordered_json& value);

// Limits on JSON from outside (the service, a tunnel peer, a file). Copying, comparing and
// printing a value recurse once per level, so deep nesting would exhaust the stack; inserting
// into an ordered object looks at every key before it, so the keys of one object are capped
// (the service's widest object has a dozen keys; at 256, 4 MiB of the widest objects still
// parse in a fraction of a second).
inline constexpr int MAX_JSON_DEPTH = 64;
inline constexpr std::size_t MAX_JSON_KEYS = 256;

enum class JsonFault { none, syntax, too_deep, too_many_keys };

// Parses text from outside. On any fault the result is discarded (is_discarded()) and fault,
// when given, says which; nothing is thrown. Json is nlohmann::json or nlohmann::ordered_json.
template <class Json>
Json parse_outside_json(std::string_view text, JsonFault* fault = nullptr);

// A short text naming the fault, for error messages ("" for none).
std::string json_fault_text(JsonFault fault);

}  // namespace client
