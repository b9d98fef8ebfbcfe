#pragma once

#include <cstdint>
#include <mutex>

#include "client/proxy/stream_socket.h"

namespace client::proxy {

// Bytes moved by the relayed connections of one proxy run, both ways. Each connection counts
// on meters of its own, so the byte path costs one relaxed add and shares no cache line; the
// totals add the live meters to what ended connections left behind. From any thread.
class Traffic {
  public:
    struct Totals {
        std::uint64_t up = 0;    // from the local clients to their destinations
        std::uint64_t down = 0;  // back to the clients
    };

    // One relayed connection's meters, counted in `traffic` (if any) for as long as it lives.
    class Connection {
      public:
        explicit Connection(Traffic* traffic) noexcept;
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        Meter up, down;

      private:
        friend class Traffic;
        Traffic* const traffic_;
        Connection* prev_ = nullptr;
        Connection* next_ = nullptr;
    };

    Traffic() = default;
    Traffic(const Traffic&) = delete;
    Traffic& operator=(const Traffic&) = delete;

    Totals totals() const;

    // Set once the proxy has stopped: a connection whose upstream opens after that is cut
    // instead of relayed. The relays' sweeper reads and sets it under its own lock.
    bool stopped = false;

  private:
    mutable std::mutex mutex_;
    Connection* live_ = nullptr;  // an intrusive list: joining and leaving cannot fail
    Totals ended_;
};

}  // namespace client::proxy
