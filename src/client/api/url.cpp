/*
 * Builds request URLs by escaping each key and value byte by byte and appending them in the order
 * given, duplicates included.
 */
#include "client/api/url.h"

namespace client::api {

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type keeps c >> 4 within 0 to 15, a valid index into HEX: byte 0xE4 becomes
    // %E4.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

std::string with_query(std::string url, const QueryParams& query) {
    // A url that already has a query is extended with '&'.
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        url += sep;
        url += percent_encode(key);
        url += '=';
        url += percent_encode(value);
        sep = '&';
    }
    return url;
}

}  // namespace client::api
