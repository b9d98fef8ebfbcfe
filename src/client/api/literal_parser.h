#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "client/json_text.h"

namespace client::api {

// Reads one value in the notation in which the service prints a mapping as text: dicts, texts in
// single, double or triple quotes with backslash escapes, whole and decimal numbers with an
// optional sign, lists, tuples and sets (both become arrays), and True, False, None.
// Anything else (names, calls, operators, JSON's true/false/null, nesting deeper than
// MAX_LITERAL_DEPTH) gives none. Nothing is ever evaluated.
std::optional<nlohmann::ordered_json> parse_literal(std::string_view text);

inline constexpr int MAX_LITERAL_DEPTH = MAX_JSON_DEPTH;

}  // namespace client::api
