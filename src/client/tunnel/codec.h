#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace client::proxy {

// Standard alphabet with padding.
std::string base64_encode(std::string_view bytes);
// Throws ProxyError on anything but well-formed padded base64.
std::string base64_decode(std::string_view text);

// The text with every invalid UTF-8 sequence dropped.
std::string utf8_drop_invalid(std::string_view bytes);
// UTF-8 text to one byte per character; characters above U+00FF are dropped.
std::string latin1_from_utf8(std::string_view text);

// A message of the tunnel protocol as JSON: binary ones are read as UTF-8 with invalid
// sequences dropped. Throws ProxyError when it is not JSON.
nlohmann::json parse_ws_json(std::string_view data, bool binary);
// A text field of a JSON object, "" when absent or not a text.
std::string json_text_field(const nlohmann::json& message, const char* key);
// A stream id: a JSON number or a decimal text; 0 when absent, empty or null. Throws
// ProxyError for anything else.
std::int64_t json_stream_id(const nlohmann::json& message);

// The 4-byte big-endian stream id in front of a binary session frame.
void put_stream_id(char* out, std::uint32_t id);
std::uint32_t get_stream_id(const char* in);

}  // namespace client::proxy
