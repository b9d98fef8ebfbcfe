#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace client::api {

// The service's operations. Each returns the decoded answer unchanged and throws ApiError,
// except where noted. Those that send the device payload also throw
// std::filesystem::filesystem_error when a new device identity cannot be stored.

// POST /auth/register. ("register" is a reserved word in C++.)
nlohmann::ordered_json register_account(const std::string& username, const std::string& email,
                                        const std::string& password, const std::string& phone = "",
                                        const std::string& revoke_session_id = "");

// POST /auth/login
nlohmann::ordered_json login(const std::string& email, const std::string& password,
                             const std::string& revoke_session_id = "");

// POST /auth/logout with the token still stored; every ApiError is swallowed.
void logout();

// GET /user/me
nlohmann::ordered_json get_me();

// GET /vpn/regions
nlohmann::ordered_json get_regions();

// GET /vpn/config for one channel, with a 30 s time-out.
nlohmann::ordered_json get_vpn_config(const std::string& region_id);

// The content texts: the answer's "content", "" when it has none or the request fails.
std::string get_about();
std::string get_disclaimer();
std::string get_contact_us();

// POST /usage/heartbeat
nlohmann::ordered_json report_usage(std::int64_t bytes_up, std::int64_t bytes_down,
                                    std::int64_t online_seconds);

}  // namespace client::api
