#pragma once

#include "accounts.h"
#include "dev_service.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace dev_service {

// What the three faces share: options, faults, credentials, usage, counters. Thread-safe.
class State {
  public:
    explicit State(Options options);

    const Options& options() const { return options_; }
    Accounts& accounts() { return accounts_; }

    Faults faults() const;
    void set_faults(const Faults& faults);

    std::string add_tunnel_token();
    // A token added above or the token of a current login.
    bool tunnel_token_ok(const std::string& token) const;

    void add_socks_user(const std::string& username, const std::string& password);
    // Fresh SOCKS5 credentials for an account; each account keeps its newest few.
    std::pair<std::string, std::string> issue_socks_user(const std::string& owner);
    bool socks_user_ok(const std::string& username, const std::string& password) const;

    void record_usage(const std::string& email, std::int64_t up, std::int64_t down,
                      std::int64_t seconds);
    std::map<std::string, Service::Usage> usage() const;

    // Host named in the configs handed out.
    std::string public_host() const;
    std::string ws_url() const;

    std::atomic<std::uint16_t> api_port{0}, socks_port{0}, ws_port{0};
    std::atomic<int> open_streams{0};
    std::atomic<int> tunnel_connections{0};

  private:
    Options options_;
    Accounts accounts_;
    mutable std::mutex mutex_;
    Faults faults_;
    std::set<std::string> tunnel_tokens_;
    std::map<std::string, std::string> socks_users_;               // user -> password
    std::map<std::string, std::deque<std::string>> issued_socks_;  // owner -> users, oldest first
    std::map<std::string, Service::Usage> usage_;
};

}  // namespace dev_service
