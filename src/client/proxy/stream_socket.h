#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace client::proxy {

// A byte-stream endpoint the relay and the handlers work on: TCP sockets and the WebSocket
// streams all meet it. Every failure is thrown as ProxyError.
class StreamSocket {
  public:
    virtual ~StreamSocket() = default;

    // Hands over every byte or throws.
    virtual void sendall(std::string_view data) = 0;
    // Reads between 1 and max bytes into buf; 0 means end of stream.
    virtual std::size_t recv(char* buf, std::size_t max) = 0;
    // Releases the endpoint; calling it again does no harm. Safe to call from another thread
    // to wake a blocked recv.
    virtual void close() noexcept = 0;
    // Time-out of later reads and writes in seconds; none: block. WebSocket endpoints ignore it.
    virtual void settimeout(std::optional<double> seconds) = 0;
    // Half-close of the write side. WebSocket endpoints ignore it.
    virtual void shutdown_write() noexcept = 0;

    // The relay's fast paths, each until end of stream. forward_to moves this socket's bytes to
    // `to` without a buffer of the caller's (a kernel copy, or bytes the socket already holds);
    // fill_from reads `from` straight into this socket's outgoing messages. False, with
    // nothing moved, when the socket has no such path; failures throw.
    virtual bool forward_to(StreamSocket& /*to*/) { return false; }
    virtual bool fill_from(StreamSocket& /*from*/) { return false; }
};

}  // namespace client::proxy
