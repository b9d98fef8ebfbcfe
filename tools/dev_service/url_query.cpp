/*
 * Splits a request target in two stages: split_target cuts it at the first question mark, then at
 * ampersands and equals signs, and only then passes names and values to url_decode. Cutting first
 * keeps an escaped separator as data, so a=1%262 gives a the value 1&2. The path comes back
 * undecoded.
 */
#include "url_query.h"

namespace dev_service {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A broken escape stays as it is.
std::string url_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
                   hex_digit(s[i + 2]) >= 0) {
            // %41 gives 4 * 16 + 1 = 65, the letter A.
            out += static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

// target must not view the string passed as path, which is overwritten before the query is read.
void split_target(std::string_view target, std::string& path,
                  std::map<std::string, std::string>& query) {
    auto q = target.find('?');
    path = std::string(target.substr(0, q));
    query.clear();
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        auto eq = pair.find('=');
        // A repeated name keeps its last value.
        if (!pair.empty())
            query[url_decode(pair.substr(0, eq))] =
                eq == std::string_view::npos ? "" : url_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
}

}  // namespace dev_service
