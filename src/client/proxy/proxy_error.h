#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace client::proxy {

// The one failure kind of the proxy tunnel: a text and a time-out mark.
class ProxyError : public std::runtime_error {
  public:
    explicit ProxyError(const std::string& text, bool timeout = false)
        : std::runtime_error(text), timeout_(timeout) {}

    // Platform time-outs all look like this.
    static ProxyError timed_out() { return ProxyError("timed out", true); }

    bool timeout_mark() const noexcept { return timeout_; }

  private:
    bool timeout_;
};

// An error is a time-out when it carries the mark or its text contains "timed out" in any case.
bool is_timeout(const std::exception& error) noexcept;

// 512 KiB: socket buffers and relay reads.
inline constexpr std::size_t WS_IO_SIZE = 524288;

}  // namespace client::proxy
