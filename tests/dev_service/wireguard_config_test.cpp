/*
 * Calls the WireGuard helpers directly, with no service running: keys must decode and pair up,
 * sampled addresses must fall in or out of the public routes, and the config must match as exact
 * text.
 */
#include "wireguard_config.h"
#include "random_text.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

TEST(WireGuardConfig, KeysAreX25519PairsInBase64) {
    auto a = dev_service::generate_wg_keypair();
    auto b = dev_service::generate_wg_keypair();
    for (const auto& key : {a.private_key, a.public_key}) {
        std::string raw;
        ASSERT_TRUE(dev_service::base64_decode(key, raw));
        EXPECT_EQ(raw.size(), 32u);
    }
    // Deriving the public key again proves that the two halves belong together.
    EXPECT_EQ(dev_service::wg_public_key(a.private_key), a.public_key);
    EXPECT_NE(a.public_key, b.public_key);
    // A malformed key gives an empty string, not an exception.
    EXPECT_EQ(dev_service::wg_public_key("not a key"), "");
}

TEST(WireGuardConfig, PublicPrefixesCoverExactlyTheNonPrivateSpace) {
    // Counts the prefixes covering an address, so an overlap would show as 2. Host byte order
    // makes the masks work.
    auto in_prefixes = [](const std::vector<std::string>& prefixes, const char* ip) {
        std::uint32_t a = ntohl(inet_addr(ip));
        int hits = 0;
        for (const auto& p : prefixes) {
            auto slash = p.find('/');
            std::uint32_t base = ntohl(inet_addr(p.substr(0, slash).c_str()));
            int len = std::stoi(p.substr(slash + 1));
            // Shifting 32 bits by 32 is undefined, hence the case for length 0. A /12 gives
            // 0xFFF00000.
            std::uint32_t mask = len == 0 ? 0 : ~0u << (32 - len);
            hits += (a & mask) == base;
        }
        return hits;
    };
    auto prefixes = dev_service::public_ipv4_prefixes();
    struct Case {
        const char* ip;
        int hits;
    } cases[] = {
        {"10.1.2.3", 0},    {"192.168.1.1", 0},   {"172.16.0.1", 0},      {"172.31.255.255", 0},
        {"127.0.0.1", 0},   {"169.254.10.10", 0}, {"8.8.4.4", 1},         {"172.32.0.1", 1},
        {"192.169.0.1", 1}, {"11.0.0.0", 1},      {"255.255.255.255", 1}, {"0.0.0.1", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(in_prefixes(prefixes, c.ip), c.hits) << c.ip;
}

TEST(WireGuardConfig, ConfigNamesKeysEndpointAndRoutes) {
    std::string text = dev_service::build_wg_config(
        {"PRIV=", "10.66.0.2/32", "10.66.0.1", "PUB=", "127.0.0.1:51820", false});
    EXPECT_EQ(text,
              "[Interface]\nPrivateKey = PRIV=\nAddress = 10.66.0.2/32\nDNS = 10.66.0.1\n\n"
              "[Peer]\nPublicKey = PUB=\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = 127.0.0.1:51820\n"
              "PersistentKeepalive = 25\n");
}

}  // namespace
