#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

namespace client::api {

// The one error of the service client. what() is the text the screens show unchanged.
class ApiError : public std::runtime_error {
  public:
    // Data that is absent, empty or not an object becomes an empty object.
    explicit ApiError(const std::string& message, std::optional<int> status = std::nullopt,
                      nlohmann::ordered_json data = nlohmann::ordered_json::object());

    std::string message() const { return what(); }
    // The HTTP status when the service answered with an error status.
    const std::optional<int>& status() const noexcept { return status_; }
    // The service's error detail when it was an object; otherwise empty.
    const nlohmann::ordered_json& data() const noexcept { return data_; }

  private:
    std::optional<int> status_;
    nlohmann::ordered_json data_;
};

}  // namespace client::api
