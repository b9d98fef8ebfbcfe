#pragma once

#include <string_view>

namespace client::proxy {

// The white space peers and settings pad their texts with.
inline constexpr std::string_view ASCII_SPACE = " \t\r\n\f\v";

// text without ASCII white space at either end.
inline std::string_view trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(ASCII_SPACE);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(ASCII_SPACE) - first + 1);
}

}  // namespace client::proxy
