#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dev_service {

// Lower-case hex of n bytes from OpenSSL's generator (throws when it has no entropy).
std::string random_hex(std::size_t n_bytes);
std::string random_bytes(std::size_t n);

std::string to_hex(std::string_view bytes);
std::string from_hex(std::string_view hex);  // "" when the text is not hex

// Standard alphabet with padding; decode returns false on anything else.
std::string base64_encode(std::string_view bytes);
bool base64_decode(std::string_view text, std::string& out);

// Compares without an early exit, for secrets.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace dev_service
