#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client::api {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte outside the unreserved set (RFC 3986: A-Z a-z 0-9 - . _ ~).
std::string percent_encode(std::string_view text);

// url followed by "?k=v&..." with keys and values percent-encoded; url alone when query is empty.
std::string with_query(std::string url, const QueryParams& query);

}  // namespace client::api
