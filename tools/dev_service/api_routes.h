#pragma once

#include "api_types.h"
#include "dev_service.h"
#include "wireguard_config.h"

#include <atomic>
#include <string>

namespace dev_service {

class State;

// The endpoints under /api and /connecttest.txt. Thread-safe.
class ApiRoutes {
  public:
    explicit ApiRoutes(State& state);
    ApiReply handle(const ApiRequest& request);

  private:
    ApiReply vpn_regions() const;
    ApiReply vpn_config(const ApiRequest& request, const std::string& email);
    ApiReply heartbeat(const nlohmann::json& body, const std::string& email);
    ApiReply release_check() const;
    ApiReply ad_banner() const;

    State& state_;
    WgKeyPair server_keys_;
    std::string banner_gif_;
    nlohmann::ordered_json release_;
    std::atomic<unsigned> next_client_address_{2};
};

// The channels served: configured ones or the five built-in ones.
std::vector<std::pair<std::string, std::string>> served_regions(const Options& options);
// "ws", "socks5", "wireguard" or "off" for a channel.
std::string region_mode(const Options& options, const std::string& region_id);

}  // namespace dev_service
