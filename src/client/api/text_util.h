#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace client::api {

// The first max_chars characters of UTF-8 text (a broken byte counts as one U+FFFD).
std::string utf8_prefix(std::string_view text, std::size_t max_chars);

// Appends the UTF-8 form of cp, which must be a scalar value (no surrogate, at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// text without white space (ASCII and Unicode spaces) at either end.
std::string trim_space(std::string_view text);

// A JSON value as a user would read it: a text as itself, true as "True", null as "None",
// numbers in decimal, containers in the JSON text form.
std::string value_text(const nlohmann::ordered_json& value);

// Whether a value counts as set: not null, false, zero or empty.
bool is_truthy(const nlohmann::ordered_json& value);

}  // namespace client::api
