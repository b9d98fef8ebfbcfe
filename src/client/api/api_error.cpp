/*
 * Builds the service client's error and keeps its data a JSON object, so that readers can look up
 * keys directly.
 */
#include "client/api/api_error.h"

#include <utility>

namespace client::api {

ApiError::ApiError(const std::string& message, std::optional<int> status,
                   nlohmann::ordered_json data)
    : std::runtime_error(message), status_(status) {
    if (data.is_object())
        data_ = std::move(data);
    else
        data_ = nlohmann::ordered_json::object();
}

}  // namespace client::api
