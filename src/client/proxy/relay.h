#pragma once

#include <string_view>

#include "client/proxy/stream_socket.h"

namespace client::proxy {

class Traffic;

// How long a proxied connection may wait, in seconds.
struct ConnectionLimits {
    double handshake = 30.0;  // the client's time-out until relaying starts
    double idle = 300.0;      // a relayed connection with no byte either way for this long ends
    double after_end = 10.0;  // once one direction has ended, the other ends this long after
                              // its last byte
    double drain = 1.0;       // a refused client's further bytes are read this long at most
};

// Copies bytes both ways until both directions have ended, then closes both endpoints. The
// endpoints' own time-outs are cleared: the limits govern instead. A direction that reaches end
// of stream passes it on as a half-close where the destination can carry one; where it cannot,
// the destination stays open until the other direction ends or its after_end limit runs out. A
// failure ends its direction without a half-close. Runs one direction on the calling thread and
// one on a thread of its own. Bytes from a to b count as up in traffic, the others as down.
void relay(StreamSocket& a, StreamSocket& b, const ConnectionLimits& limits = {},
           Traffic* traffic = nullptr) noexcept;

// Resets both ends of every relay counting in owner (a proxy's traffic), running now or
// started later.
void reset_relays(Traffic* owner) noexcept;

// Runs open (the bytes that start the exchange), then relays client and upstream. When open
// throws, upstream is closed before the error goes on.
template <class Open>
void open_and_relay(StreamSocket& client, StreamSocket& upstream, const ConnectionLimits& limits,
                    Traffic* traffic, Open&& open) {
    try {
        open();
    } catch (...) {
        upstream.close();
        throw;
    }
    relay(client, upstream, limits, traffic);
}

// Answers a client that is refused so that the answer arrives: sends it (ignoring failures),
// half-closes, then reads and drops what the client still sends until it closes, the drain
// limit runs out or a bounded amount has been read. A close with unread bytes would reset the
// connection and could take the answer with it. The caller closes the client.
void answer_and_drain(StreamSocket& client, std::string_view answer, double drain) noexcept;

}  // namespace client::proxy
