#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>

namespace client {

// The one JSON text form of the service and of our files: one line, keys in insertion order,
// ", " and ": " separators, every non-ASCII character escaped as \u (surrogate pairs above U+FFFF).
// Invalid UTF-8, in keys as in texts, is written as U+FFFD rather than thrown on.
std::string to_json_text(const nlohmann::ordered_json& value);

// Limits on JSON from outside (the service, a tunnel peer, a file). Copying, comparing and
// printing a value recurse once per level, so deep nesting would exhaust the stack. The width
// of an object is not limited: keys go in through OrderedKeys, so a wide object costs what its
// bytes cost, and the answer size limits bound it.
inline constexpr int MAX_JSON_DEPTH = 64;

enum class JsonFault { none, syntax, too_deep };

// Adds keys to an ordered object in constant time each; the object's own operator[] looks at
// every key before it, which makes a wide object quadratic. A repeated key keeps its first
// place and takes the later value, as operator[] would.
class OrderedKeys {
  public:
    explicit OrderedKeys(nlohmann::ordered_json& object);
    // The value stored under `key`, a new null one at the end when the key is new. Valid until
    // the next call.
    nlohmann::ordered_json& slot(std::string key);

  private:
    nlohmann::ordered_json::object_t* items_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Parses text from outside. On any fault the result is discarded (is_discarded()) and fault,
// when given, says which; nothing is thrown. Json is nlohmann::json or nlohmann::ordered_json.
template <class Json>
Json parse_outside_json(std::string_view text, JsonFault* fault = nullptr);

// A short text naming the fault, for error messages ("" for none).
std::string json_fault_text(JsonFault fault);

}  // namespace client
