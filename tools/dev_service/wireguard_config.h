#pragma once

#include <string>
#include <vector>

namespace dev_service {

// X25519 key pair, both halves in base64 as WireGuard writes them.
struct WgKeyPair {
    std::string private_key, public_key;
};
WgKeyPair generate_wg_keypair();
// The public half of a base64 private key; "" when the text is no key.
std::string wg_public_key(const std::string& private_key);

// IPv4 prefixes covering everything but private, link-local and loopback ranges.
std::vector<std::string> public_ipv4_prefixes();

struct WgConfigParams {
    std::string client_private_key, client_address, dns;
    std::string server_public_key, endpoint;
    bool split_lan = false;  // route only public destinations through the tunnel
};
std::string build_wg_config(const WgConfigParams& params);

}  // namespace dev_service
