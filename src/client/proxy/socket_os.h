#pragma once

// The few operating-system calls the TCP sockets need; tcp_socket_posix.cpp and its Windows
// twin implement them. Failures throw ProxyError with the system's text; time-outs throw
// ProxyError::timed_out().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/proxy/stream_socket.h"

namespace client::proxy::os {

// Wide enough for a POSIX descriptor and a Winsock SOCKET alike.
using Handle = std::intptr_t;
inline constexpr Handle INVALID_HANDLE = -1;

// Resolves host and tries its addresses in turn, each with the connect time-out (none: the
// system's own); returns a blocking socket.
Handle connect_tcp(const std::string& host, int port, std::optional<double> timeout);
// IPv4 listener with SO_REUSEADDR (or the platform's closest safe equivalent).
Handle listen_tcp(const std::string& host, int port, int backlog);
// INVALID_HANDLE when nothing arrived within the time-out.
Handle accept_tcp(Handle listener, double timeout);

std::size_t send_some(Handle h, const char* data, std::size_t size);
std::size_t recv_some(Handle h, char* buf, std::size_t max);  // 0: end of stream
void set_timeout(Handle h, std::optional<double> seconds);
void tune(Handle h) noexcept;  // TCP_NODELAY, then both buffers; each on its own
int local_port(Handle h);

void shutdown_write(Handle h) noexcept;
void shutdown_both(Handle h) noexcept;  // wakes a thread blocked on h
void close(Handle h) noexcept;
// An abortive end: the peer gets a reset instead of end of stream, and a thread blocked on h
// wakes with an error. The handle stays valid until close.
void reset(Handle h) noexcept;

// Moves bytes from one socket to the other inside the kernel until end of stream, adding each
// chunk to meter; throws on failure or time-out. false when the platform has no such path or
// it could not be set up before any byte moved: the caller then copies through a buffer.
bool kernel_pump(Handle from, Handle to, std::optional<double> read_timeout, Meter& meter);

// A detached thread with a small stack: the relay starts many and most of them sit idle.
// Throws ProxyError when the system cannot start it.
void start_thread(std::function<void()> body);

}  // namespace client::proxy::os
