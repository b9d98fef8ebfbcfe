#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/proxy/socket_os.h"
#include "client/proxy/stream_socket.h"

namespace client::proxy {

// An OS socket handle that close() may release from any thread: while a call is using the
// handle it is only shut down (which wakes that call), and the last user releases it, so the
// OS can never hand the same number to another socket mid-call.
class SharedHandle {
  public:
    explicit SharedHandle(os::Handle h) noexcept : handle_(h) {}
    ~SharedHandle();
    SharedHandle(const SharedHandle&) = delete;
    SharedHandle& operator=(const SharedHandle&) = delete;

    class Use {
      public:
        explicit Use(SharedHandle& owner);  // throws ProxyError once closed
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        os::Handle get() const noexcept { return handle_; }

      private:
        SharedHandle& owner_;
        os::Handle handle_;
    };

    void close() noexcept;
    // As close, but the peer gets a reset (see os::reset).
    void reset() noexcept;
    bool closed() const noexcept;

  private:
    mutable std::mutex mutex_;
    os::Handle handle_;
    int users_ = 0;
    bool closed_ = false;
};

// A connected TCP socket. One reader and one writer may use it at once; close() is safe from
// any thread.
class TcpSocket final : public StreamSocket {
  public:
    explicit TcpSocket(os::Handle h) noexcept : handle_(h) {}

    // Resolves host and connects within timeout (none: the system's own). Throws ProxyError;
    // a time-out carries the mark.
    static std::unique_ptr<TcpSocket> connect(const std::string& host, int port,
                                              std::optional<double> timeout);

    void sendall(std::string_view data) override;
    std::size_t recv(char* buf, std::size_t max) override;
    void close() noexcept override;
    void reset() noexcept override;
    void settimeout(std::optional<double> seconds) override;
    void shutdown_write() noexcept override;
    bool half_close_reaches_peer() const noexcept override { return true; }

    std::optional<double> timeout() const noexcept { return timeout_; }
    int local_port();

    // A kernel-side copy when `to` is a TCP socket too and the platform can.
    bool forward_to(StreamSocket& to, Meter& meter) override;

  private:
    friend void tune_socket(TcpSocket& sock) noexcept;
    SharedHandle handle_;
    std::optional<double> timeout_;
};

// TCP_NODELAY, then WS_IO_SIZE receive and send buffers; never fails.
void tune_socket(TcpSocket& sock) noexcept;

// A listening IPv4 socket. accept() belongs to one thread; close() is safe from any thread.
class TcpListener {
  public:
    // Throws ProxyError with the system's text (port in use, ...).
    TcpListener(const std::string& host, int port, int backlog);

    // nullptr when nothing arrived within the time-out. Throws ProxyError, also once closed.
    std::unique_ptr<TcpSocket> accept(double timeout);
    void close() noexcept;
    int port() const noexcept { return port_; }

  private:
    SharedHandle handle_;
    int port_ = 0;
};

}  // namespace client::proxy
