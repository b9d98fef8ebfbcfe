#pragma once

#include "client/proxy/stream_socket.h"

namespace client::proxy {

// Copies bytes both ways until both directions have ended, then closes both sockets. A
// direction ends at end of stream or at any failure (time-outs included) and then half-closes
// its destination. Runs one direction on the calling thread and one on a thread of its own.
void relay(StreamSocket& a, StreamSocket& b) noexcept;

// Runs open (the bytes that start the exchange), then relays client and upstream. When open
// throws, upstream is closed before the error goes on.
template <class Open>
void open_and_relay(StreamSocket& client, StreamSocket& upstream, Open&& open) {
    try {
        open();
    } catch (...) {
        upstream.close();
        throw;
    }
    relay(client, upstream);
}

}  // namespace client::proxy
