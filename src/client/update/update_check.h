#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "client/config.h"

namespace client {

// How the release check reaches the user; the window passes these in.
struct UpdatePrompt {
    // A yes/no question owned by the main window; true for yes.
    std::function<bool(const std::string& title, const std::string& message)> ask;
    // Opens an address in the default web browser.
    std::function<void(const std::string& url)> open_url;
};

struct UpdateCheckOptions {
    std::string api_base = config::API_BASE;
    // For connecting and, separately, for each wait for data.
    std::chrono::milliseconds timeout{3000};
};

// Asks the service for a newer Windows release and offers it. True when the user chose to
// download it (the caller then closes the window); false on every failure and on "no".
// Throws std::runtime_error for an answer that is JSON but not an object, and for one nested
// deeper than MAX_JSON_DEPTH.
bool check_for_update(const UpdatePrompt& prompt, const UpdateCheckOptions& options = {});

inline constexpr std::size_t MAX_RELEASE_ANSWER_BYTES = 4u << 20;

// The release check request: its body, or none when it could not connect, timed out, was
// answered with a status of 400 or above or sent more than MAX_RELEASE_ANSWER_BYTES. Its own rules:
// direct connection, redirects followed, no authorisation, one attempt.
std::optional<std::string> fetch_release_check(const UpdateCheckOptions& options);

// Only web addresses are opened: another scheme from the network could start another program.
bool is_web_url(const std::string& url);

}  // namespace client
