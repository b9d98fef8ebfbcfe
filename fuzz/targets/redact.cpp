// Redaction of any text a line may quote: a server's answer, a program's output, a path.
#include <cstdint>
#include <string>

#include "client/log/redact.h"
#include "stubs/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // A remembered value, then the line, which quotes it somewhere.
    const std::string secret = "S3cr3t-" + std::to_string(in.byte());
    client::log::remember_secret(client::log::SecretKind::token, secret);
    const std::string text(in.rest());
    const std::size_t at = text.empty() ? 0 : text.size() / 2;
    const std::string line = text.substr(0, at) + " " + secret + " " + text.substr(at);
    const std::string clean = client::log::redact(line);
    if (clean.find(secret) != std::string::npos) __builtin_trap();  // a remembered value leaked
    for (const char c : clean)
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();  // one call, one line
    (void)client::log::redact_lines(text);
    (void)client::log::cut_utf8(clean, at);
    return 0;
}
