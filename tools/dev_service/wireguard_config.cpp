/*
 * Makes X25519 keys through OpenSSL and writes a WireGuard client configuration as text. Keys
 * travel between functions as base64 and are raw 32-byte values only around the OpenSSL calls. For
 * split routing, build_wg_config takes its list from public_ipv4_prefixes, where cover halves the
 * whole IPv4 space until each piece lies inside an excluded range or touches none.
 */
#include "wireguard_config.h"

#include "random_text.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace dev_service {

namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string raw_key(EVP_PKEY* key, bool is_private) {
    std::string out(32, '\0');
    std::size_t len = out.size();
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    int ok = is_private ? EVP_PKEY_get_raw_private_key(key, p, &len)
                        : EVP_PKEY_get_raw_public_key(key, p, &len);
    // OpenSSL takes len as the room in the buffer and sets it to the bytes written.
    if (ok != 1 || len != 32) throw std::runtime_error("X25519 key export failed");
    return base64_encode(out);
}

// The bits of base below the prefix length must be zero, as contains compares outer.base unmasked.
struct Range {
    std::uint32_t base;
    int length;
};

constexpr std::array<Range, 5> kExcluded{{
    {0x0A000000, 8},   // 10.0.0.0/8
    {0x7F000000, 8},   // 127.0.0.0/8
    {0xA9FE0000, 16},  // 169.254.0.0/16
    {0xAC100000, 12},  // 172.16.0.0/12
    {0xC0A80000, 16},  // 192.168.0.0/16
}};

bool contains(const Range& outer, const Range& inner) {
    if (inner.length < outer.length) return false;
    // Shifting a 32-bit value by 32 is undefined, so length 0 gets its mask separately.
    std::uint32_t mask = outer.length == 0 ? 0 : ~std::uint32_t{0} << (32 - outer.length);
    return (inner.base & mask) == outer.base;
}

// Two prefixes are either nested or disjoint, so the two contains tests find every overlap. First
// octets 8 to 11, for example, split into 8 to 9, which is kept, and 10 to 11, which splits again:
// 10 is dropped, 11 kept. Recursion ends by length 16, the longest excluded prefix, so the shift
// below stays in range.
void cover(const Range& r, std::vector<std::string>& out) {
    bool overlaps = false;
    for (const auto& ex : kExcluded) {
        if (contains(ex, r)) return;
        if (contains(r, ex)) overlaps = true;
    }
    if (!overlaps) {
        out.push_back(std::to_string(r.base >> 24) + "." + std::to_string((r.base >> 16) & 255) +
                      "." + std::to_string((r.base >> 8) & 255) + "." +
                      std::to_string(r.base & 255) + "/" + std::to_string(r.length));
        return;
    }
    std::uint32_t half = std::uint32_t{1} << (31 - r.length);
    cover({r.base, r.length + 1}, out);
    cover({r.base | half, r.length + 1}, out);
}

}  // namespace

WgKeyPair generate_wg_keypair() {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        throw std::runtime_error("X25519 key generation failed");
    PkeyPtr key(raw, EVP_PKEY_free);
    return {raw_key(key.get(), true), raw_key(key.get(), false)};
}

std::string wg_public_key(const std::string& private_key) {
    std::string bytes;
    // Bad base64 or a wrong length gives an empty result, but a failed export in raw_key throws.
    if (!base64_decode(private_key, bytes) || bytes.size() != 32) return {};
    PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr,
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             bytes.size()),
                EVP_PKEY_free);
    return key ? raw_key(key.get(), false) : std::string();
}

std::vector<std::string> public_ipv4_prefixes() {
    std::vector<std::string> out;
    cover({0, 0}, out);
    return out;
}

std::string build_wg_config(const WgConfigParams& p) {
    std::string allowed;
    if (p.split_lan) {
        for (const auto& prefix : public_ipv4_prefixes()) allowed += prefix + ", ";
        // Each prefix brought its own comma, so this entry ends the list. IPv6 is routed into the
        // tunnel in both modes.
        allowed += "::/0";
    } else {
        allowed = "0.0.0.0/0, ::/0";
    }
    std::string out;
    out += "[Interface]\n";
    out += "PrivateKey = " + p.client_private_key + "\n";
    out += "Address = " + p.client_address + "\n";
    if (!p.dns.empty()) out += "DNS = " + p.dns + "\n";
    out += "\n[Peer]\n";
    out += "PublicKey = " + p.server_public_key + "\n";
    out += "AllowedIPs = " + allowed + "\n";
    out += "Endpoint = " + p.endpoint + "\n";
    out += "PersistentKeepalive = 25\n";
    return out;
}

}  // namespace dev_service
