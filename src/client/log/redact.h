#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client::log {

// What a remembered value is; it decides what stands in its place.
enum class SecretKind {
    token,      // bearer tokens, session tokens
    password,   // the account's or the upstream SOCKS5 password
    username,   // the upstream SOCKS5 user name
    key,        // WireGuard private, public and preshared keys
    device_id,  // kept as a short hash, so one device can still be told from another
    email,      // kept as its first letter and domain
};

// Remembers a value the program holds, so that it is replaced wherever it appears in a line,
// however the line came to quote it. Values shorter than four characters are not remembered
// (they would shred ordinary words); the patterns below still catch them beside their names.
// Safe from any thread; the oldest values go once many are remembered.
void remember_secret(SecretKind kind, std::string_view value);

// Tests only: forgets every remembered value.
void forget_secrets_for_testing();

// The line with every secret it holds replaced: remembered values; the values of names such as
// password, token, PrivateKey, authorization; bearer credentials; user and password in URLs
// and their query strings; e-mail addresses (first letter and domain kept); UUIDs (a short
// hash kept); WireGuard keys and other long random-looking runs. Control characters become
// spaces, so one call stays one line.
std::string redact(std::string_view text);

// redact() for each line of a text, the line breaks kept.
std::string redact_lines(std::string_view text);

// The stable short hash a device id is kept as ("device#" and eight hex digits).
std::string device_hash(std::string_view id);

// "j***@example.com" for "jane@example.com".
std::string mask_email(std::string_view email);

// Cuts text to at most `limit` bytes at a UTF-8 character boundary, saying how much went.
std::string cut_utf8(std::string text, std::size_t limit);

}  // namespace client::log
