#pragma once

#include <cstdint>
#include <memory>

namespace test_support {

// Forwards loopback TCP connections to a port. silence_open_ones() leaves the connections open
// so far without a byte either way and without closing them, the way a new network leaves the
// old one's connections; connections made afterwards forward as before.
class SilencingRelay {
  public:
    explicit SilencingRelay(std::uint16_t target_port);
    ~SilencingRelay();
    SilencingRelay(const SilencingRelay&) = delete;
    SilencingRelay& operator=(const SilencingRelay&) = delete;

    std::uint16_t port() const;
    void silence_open_ones();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace test_support
