#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace client::proxy {

// Bytes moved in one direction of a relay, chunk by chunk: one relaxed add per read or frame,
// so that counting never costs a lock. Readers see a recent total.
class Meter {
  public:
    void add(std::size_t n) noexcept { bytes_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> bytes_{0};
};

// A time-out one thread sets while others wait under it.
class TimeoutSetting {
  public:
    explicit TimeoutSetting(std::optional<double> seconds = std::nullopt) { set(seconds); }
    void set(std::optional<double> seconds) noexcept {
        seconds_.store(seconds ? (*seconds > 0 ? *seconds : 0.0) : -1.0, std::memory_order_relaxed);
    }
    std::optional<double> get() const noexcept {
        const double s = seconds_.load(std::memory_order_relaxed);
        if (s < 0) return std::nullopt;
        return s;
    }

  private:
    std::atomic<double> seconds_{-1.0};
};

// A byte-stream endpoint the relay and the handlers work on: TCP sockets and the WebSocket
// streams all meet it. Every failure is thrown as ProxyError.
//
// Time-outs: a wait that lasts longer than the time-out without moving a byte (a read, a fast
// path between chunks, a sendall waiting for room) throws ProxyError::timed_out() and leaves
// the endpoint usable; what moved before the time-out stays moved.
class StreamSocket {
  public:
    virtual ~StreamSocket() = default;

    // Hands over every byte or throws.
    virtual void sendall(std::string_view data) = 0;
    // Reads between 1 and max bytes into buf; 0 only when the peer has really ended the stream
    // (or after the local close).
    virtual std::size_t recv(char* buf, std::size_t max) = 0;
    // Releases the endpoint; calling it again does no harm. Safe to call from another thread
    // to wake a blocked recv.
    virtual void close() noexcept = 0;
    // Releases the endpoint as an abnormal end: the peer learns that the stream was cut, not
    // finished (a TCP reset). Where the endpoint has no such signal it closes.
    virtual void reset() noexcept { close(); }
    // Time-out of later waits in seconds; none: block.
    virtual void settimeout(std::optional<double> seconds) = 0;
    // Ends the write side; the peer sees end of stream only where half_close_reaches_peer().
    virtual void shutdown_write() noexcept = 0;
    // True when shutdown_write reaches the peer as end of stream while its other direction
    // stays open (TCP). Otherwise the only way to end the write side is to close the whole
    // endpoint.
    virtual bool half_close_reaches_peer() const noexcept { return false; }

    // The relay's fast paths, each until end of stream, adding every chunk they move to meter.
    // forward_to moves this socket's bytes to `to` without a buffer of the caller's (a kernel
    // copy, or bytes the socket already holds); fill_from reads `from` straight into this
    // socket's outgoing messages. False, with nothing moved, when the socket has no such path;
    // failures throw.
    virtual bool forward_to(StreamSocket& /*to*/, Meter& /*meter*/) { return false; }
    virtual bool fill_from(StreamSocket& /*from*/, Meter& /*meter*/) { return false; }
};

}  // namespace client::proxy
