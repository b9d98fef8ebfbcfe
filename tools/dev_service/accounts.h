#pragma once

#include "api_types.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dev_service {

// Accounts, their logins (one per device) and the device limit. Thread-safe.
class Accounts {
  public:
    struct Settings {
        int device_limit = 2;
        int pbkdf2_iterations = 100000;
        std::string users_file;  // empty: memory only
    };
    struct User {
        std::string email, username;
    };

    explicit Accounts(Settings settings);

    // Reads the users file when it exists; throws std::runtime_error when it is unreadable,
    // so a damaged file is reported rather than overwritten.
    void load();
    // Creates the account unless the e-mail is taken (the demo account).
    void ensure_user(const std::string& email, const std::string& username,
                     const std::string& password);

    // Bodies as the client sends them; answers ready to send.
    ApiReply register_user(const nlohmann::json& body);
    ApiReply login(const nlohmann::json& body);
    ApiReply logout(const std::string& token);

    // The account behind a login token; marks the device as seen.
    std::optional<User> user_for_token(const std::string& token);
    bool token_valid(const std::string& token) const;

  private:
    struct Login {
        std::string session_id, token, device_id, device_type, device_name;
        std::string created_at, last_seen_at;
    };
    struct Account {
        std::string email, username, phone;
        std::string salt, hash;  // raw bytes
        int iterations = 0;
        std::string created_at;
        std::vector<Login> logins;
    };

    struct Device {
        std::string id, type, name, revoke;
    };
    static std::optional<ApiReply> read_device(const nlohmann::json& body, Device& device);
    std::optional<ApiReply> create_account(const std::string& email, const std::string& username,
                                           const std::string& phone, const std::string& password);
    ApiReply start_login(Account& account, const Device& device);  // lock held
    void save_locked() const;

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, Account> accounts_;                            // by normalised e-mail
    std::map<std::string, std::pair<std::string, std::string>> tokens_;  // token -> email, session
};

// PBKDF2-HMAC-SHA256, 32 bytes.
std::string hash_password(const std::string& password, const std::string& salt, int iterations);

}  // namespace dev_service
