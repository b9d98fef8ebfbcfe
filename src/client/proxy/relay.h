#pragma once

#include "client/proxy/stream_socket.h"

namespace client::proxy {

class Traffic;

// Copies bytes both ways until both directions have ended, then closes both sockets. A
// direction ends at end of stream or at any failure (time-outs included) and then half-closes
// its destination. Runs one direction on the calling thread and one on a thread of its own.
// Bytes from a to b count as up in traffic, the others as down.
void relay(StreamSocket& a, StreamSocket& b, Traffic* traffic = nullptr) noexcept;

// Runs open (the bytes that start the exchange), then relays client and upstream. When open
// throws, upstream is closed before the error goes on.
template <class Open>
void open_and_relay(StreamSocket& client, StreamSocket& upstream, Traffic* traffic, Open&& open) {
    try {
        open();
    } catch (...) {
        upstream.close();
        throw;
    }
    relay(client, upstream, traffic);
}

}  // namespace client::proxy
