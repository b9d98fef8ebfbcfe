// The HTTP transports of the request layer and the release check, answered from the fuzz input
// instead of the network.
#include <optional>
#include <string>

#include "client/api/http_transfer.h"
#include "client/update/update_check.h"
#include "stubs/fuzz_input.h"

namespace client::api {

HttpResult perform_http(const HttpRequest& request) {
    HttpResult result;
    const auto& scripted = fuzz::answer();
    if (scripted.too_large ||
        (request.max_body_bytes && scripted.body.size() > request.max_body_bytes)) {
        result.outcome = HttpResult::Outcome::too_large;
        return result;
    }
    result.outcome = HttpResult::Outcome::answered;
    result.status = scripted.status;
    result.body = scripted.body;
    return result;
}

}  // namespace client::api

namespace client {

std::optional<std::string> fetch_release_check(const UpdateCheckOptions&) {
    const auto& scripted = fuzz::answer();
    if (scripted.status >= 400) return std::nullopt;
    return scripted.body;
}

}  // namespace client
