#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/api/url.h"
#include "client/config.h"

namespace client::api {

inline constexpr const char* API_BASE = config::API_BASE;
inline constexpr double DEFAULT_TIMEOUT = 20.0;
// No answer of the service comes near this; a larger one is refused before it fills the memory.
inline constexpr std::size_t MAX_ANSWER_BYTES = 4u << 20;

// The base every request goes to: API_BASE (tests may point it elsewhere, see testing.h).
std::string api_base();

struct RequestOptions {
    QueryParams query;
    std::optional<nlohmann::ordered_json> json;  // sent in the project's JSON text form
    double timeout = DEFAULT_TIMEOUT;  // seconds, for connecting and for each wait for data
};

// The headers of one attempt; the token is read from the session file each time.
std::vector<std::pair<std::string, std::string>> headers();

// Sends method to api_base() + path (path begins with "/") with at most two attempts and returns
// the decoded answer (an object; an empty object for an empty body). Throws ApiError.
nlohmann::ordered_json request(std::string_view method, std::string_view path,
                               const RequestOptions& options = {});

}  // namespace client::api
