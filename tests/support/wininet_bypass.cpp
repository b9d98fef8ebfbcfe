/*
 * Walks the list entry by entry and stops at the first that covers the host: either the "<local>"
 * word or a pattern given to the recursive matcher.
 */
#include "support/wininet_bypass.h"

#include <cctype>

namespace test_support {
namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool wildcard(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.front() == '*') {
        // A star tries each tail of the text, the empty one included, so "10.*" also matches
        // "10.".
        for (std::size_t skip = 0; skip <= text.size(); ++skip)
            if (wildcard(pattern.substr(1), text.substr(skip))) return true;
        return false;
    }
    return !text.empty() && lower(pattern.front()) == lower(text.front()) &&
           wildcard(pattern.substr(1), text.substr(1));
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

}  // namespace

bool wininet_bypasses(std::string_view list, std::string_view host) {
    while (!list.empty()) {
        const auto end = list.find(';');
        const auto entry = trimmed(list.substr(0, end));
        // Without a further ';' the rest must become empty: npos + 1 wraps to 0, and the same
        // entry would come round forever.
        list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
        if (entry.empty()) continue;
        if (entry == "<local>") {
            // The colon rules out IPv6 addresses, which have no dot either.
            if (host.find('.') == std::string_view::npos &&
                host.find(':') == std::string_view::npos)
                return true;
            continue;
        }
        if (wildcard(entry, host)) return true;
    }
    return false;
}

}  // namespace test_support
