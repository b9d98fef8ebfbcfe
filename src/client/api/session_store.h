#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace client::api {

// ~/.tarnvale/session.json. Every function reads the file afresh; reading never fails (any
// problem gives the defaults). Writes hold one process-wide lock around read-change-write and
// replace the file atomically, owner-only; a write failure throws
// std::filesystem::filesystem_error.
std::filesystem::path session_file();

std::optional<std::string> load_token();
std::string load_username();   // "" by default
std::string load_email();      // "" by default
std::string load_region_id();  // "overseas" by default

// Sets token and username always, email and regionId only when non-empty; other keys stay.
void save_session(const std::string& token, const std::string& username,
                  const std::string& email = "", const std::string& region_id = "");

// As save_session without a channel, but only while the stored token is still expected_token:
// a background refresh that read the session before a logout or a new login must not bring the
// old session back. Returns whether it wrote.
bool save_session_if_current(const std::string& expected_token, const std::string& username,
                             const std::string& email);

// Sets regionId whatever its value; works without a login.
void save_region_id(const std::string& region_id);

// Deletes the session file, the channel choice included.
void clear_session();

// Ends a login the service no longer accepts: token, username and email go, the chosen channel
// (and any other key) stays. The device identity lives in a file of its own and is untouched.
void forget_login();

// A stored empty token counts as logged in.
bool is_logged_in();

}  // namespace client::api
