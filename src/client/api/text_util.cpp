/*
 * Decodes, trims and classifies text and JSON values for the client. Prefix and trim both walk the
 * text through next_code_point, which moves the index by at least one byte on any input, so their
 * loops end even on broken UTF-8. The prefix is encoded anew from the decoded characters, while
 * trimming cuts the original bytes.
 */
#include "client/api/text_util.h"

#include <cstdint>

#include "client/json_text.h"

namespace client::api {
namespace {

// Decodes one code point at text[i], advancing i; a malformed sequence gives U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
    // checks below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    std::size_t len = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text uses up one byte; the bytes after it are then
    // decoded on their own.
    if (i + len > text.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

bool is_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The inverse of the decoder: 0x20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The limit counts code points, not bytes, and a broken byte grows to the three bytes of U+FFFD,
// so the result can be longer than the input.
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::string out;
    std::size_t i = 0;
    for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
        append_utf8(out, next_code_point(text, i));
    }
    return out;
}

std::string trim_space(std::string_view text) {
    // The text's size stands for "no visible character yet", as no character starts there. For " a
    // b " begin becomes 1 and end 4, which keeps the inner space; text of spaces alone leaves end
    // at 0 and gives an empty result.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        if (!is_space(next_code_point(text, i))) {
            if (begin == text.size()) begin = at;
            end = i;
        }
    }
    if (begin >= end) return {};
    return std::string(text.substr(begin, end - begin));
}

std::string value_text(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::string:
            // Returned directly because the JSON text form would add quotes and escapes.
            return value.get<std::string>();
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case nlohmann::ordered_json::value_t::null:
            return "None";
        default:
            return to_json_text(value);
    }
}

bool is_truthy(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case nlohmann::ordered_json::value_t::null:
        case nlohmann::ordered_json::value_t::discarded:
            return false;
        case nlohmann::ordered_json::value_t::boolean:
            return value.get<bool>();
        case nlohmann::ordered_json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        // The JSON parser stores non-negative whole numbers as unsigned, so a parsed 0 arrives
        // here and not in the signed case.
        case nlohmann::ordered_json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case nlohmann::ordered_json::value_t::number_float:
            return value.get<double>() != 0.0;
        case nlohmann::ordered_json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case nlohmann::ordered_json::value_t::array:
        case nlohmann::ordered_json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

}  // namespace client::api
