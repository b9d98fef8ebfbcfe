/*
 * Keeps the credentials, faults and usage totals that the servers consult from several threads.
 * One mutex guards the maps and the faults, and getters return copies so that no caller holds a
 * reference into guarded data. Options are set once at construction and read without the lock,
 * while the ports and counters are atomics.
 */
#include "state.h"

#include "random_text.h"

namespace dev_service {
namespace {
// Older configurations of the same account may still be in use on another device.
constexpr std::size_t kIssuedPerOwner = 16;
}  // namespace

// accounts_ and faults_ are built from options_, which therefore has to stay declared before them.
State::State(Options options)
    : options_(std::move(options)),
      accounts_(Accounts::Settings{options_.device_limit, options_.pbkdf2_iterations,
                                   options_.users_file}),
      faults_(options_.faults) {}

Faults State::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

void State::set_faults(const Faults& faults) {
    std::lock_guard lock(mutex_);
    faults_ = faults;
}

std::string State::add_tunnel_token() {
    std::string token = random_hex(32);
    std::lock_guard lock(mutex_);
    tunnel_tokens_.insert(token);
    return token;
}

bool State::tunnel_token_ok(const std::string& token) const {
    if (token.empty()) return false;
    {
        // The lock ends with this block, so mutex_ is not held while accounts_ does its own check.
        std::lock_guard lock(mutex_);
        if (tunnel_tokens_.count(token)) return true;
    }
    return accounts_.token_valid(token);
}

// An existing name gets the new password. Names added here join no owner's queue and do not count
// towards its limit.
void State::add_socks_user(const std::string& username, const std::string& password) {
    std::lock_guard lock(mutex_);
    socks_users_[username] = password;
}

std::pair<std::string, std::string> State::issue_socks_user(const std::string& owner) {
    std::pair<std::string, std::string> cred{"u" + random_hex(8), random_hex(16)};
    std::lock_guard lock(mutex_);
    socks_users_[cred.first] = cred.second;
    auto& issued = issued_socks_[owner];
    issued.push_back(cred.first);
    // The 17th name issued to an owner makes the queue 17 long, so the oldest is removed from both
    // the queue and the login map. Later logins with it fail.
    while (issued.size() > kIssuedPerOwner) {
        socks_users_.erase(issued.front());
        issued.pop_front();
    }
    return cred;
}

bool State::socks_user_ok(const std::string& username, const std::string& password) const {
    std::lock_guard lock(mutex_);
    auto it = socks_users_.find(username);
    return it != socks_users_.end() && equal_secret(it->second, password);
}

// The figures are added to the totals, so a caller passes the amounts since its last report, not
// running sums.
void State::record_usage(const std::string& email, std::int64_t up, std::int64_t down,
                         std::int64_t seconds) {
    std::lock_guard lock(mutex_);
    auto& u = usage_[email];
    u.bytes_up += up;
    u.bytes_down += down;
    u.online_seconds += seconds;
    ++u.reports;
}

std::map<std::string, Service::Usage> State::usage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

std::string State::public_host() const {
    return options_.public_host.empty() ? options_.host : options_.public_host;
}

std::string State::ws_url() const {
    std::string host = public_host();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "ws://" + host + ":" + std::to_string(ws_port.load()) + "/tunnel";
}

}  // namespace dev_service
