#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace client::api {

// One HTTP exchange over a connection of its own, never through any proxy (neither one from the
// environment nor the system's), redirects followed. Shared by the request layer, the update
// check and the banner download.
struct HttpRequest {
    std::string method = "GET";  // "GET", "POST", or any other verb
    std::string url;             // query included
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    // Seconds for establishing the connection and, separately, for each wait for data.
    double timeout_seconds = 20.0;
    // The transfer stops with too_large once the body grows beyond this many bytes (0: no
    // limit), so a hostile answer cannot fill the memory.
    std::size_t max_body_bytes = 0;
};

struct HttpResult {
    enum class Outcome {
        answered,           // an HTTP answer arrived, whatever its status
        timed_out,          // connecting or waiting for data took longer than the time-out
        could_not_connect,  // name resolution failed, or the connection was refused or reset
        failed,             // any other failure of the exchange
        too_large,          // the body passed max_body_bytes
    };
    Outcome outcome = Outcome::failed;
    long status = 0;
    std::string body;
    std::string error;  // the HTTP client's description of a failure
};

// Never throws for a failed exchange; the outcome says what happened.
HttpResult perform_http(const HttpRequest& request);

}  // namespace client::api
