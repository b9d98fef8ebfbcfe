#include "client/proxy/tcp_socket.h"

#include <atomic>

#include "client/proxy/proxy_error.h"
#include "client/proxy/test_hooks.h"

namespace client::proxy {

namespace {
const char* const CLOSED_TEXT = "连接已关闭";
}

// Takes no lock: no Use may outlive its owner, since its destructor still touches the owner's
// mutex and count.
SharedHandle::~SharedHandle() {
    if (handle_ != os::INVALID_HANDLE) os::close(handle_);
}

SharedHandle::Use::Use(SharedHandle& owner) : owner_(owner) {
    std::lock_guard lock(owner_.mutex_);
    // Check and count share one lock, so close() either sees this user or makes it throw.
    if (owner_.closed_) throw ProxyError(CLOSED_TEXT);
    ++owner_.users_;
    handle_ = owner_.handle_;
}

SharedHandle::Use::~Use() {
    std::lock_guard lock(owner_.mutex_);
    // With two users at close(), the first to leave brings the count to 1 and the second to 0,
    // which releases the handle.
    if (--owner_.users_ == 0 && owner_.closed_ && owner_.handle_ != os::INVALID_HANDLE) {
        os::close(owner_.handle_);
        owner_.handle_ = os::INVALID_HANDLE;
    }
}

void SharedHandle::close() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (handle_ == os::INVALID_HANDLE) return;
    if (users_ == 0) {
        os::close(handle_);
        handle_ = os::INVALID_HANDLE;
    } else {
        os::shutdown_both(handle_);
    }
}

void SharedHandle::reset() noexcept {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    if (handle_ == os::INVALID_HANDLE) return;
    os::reset(handle_);
    if (users_ == 0) {
        os::close(handle_);
        handle_ = os::INVALID_HANDLE;
    }
}

bool SharedHandle::closed() const noexcept {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::unique_ptr<TcpSocket> TcpSocket::connect(const std::string& host, int port,
                                              std::optional<double> timeout) {
    if (port < 0 || port > 65535) throw ProxyError("无效的端口 " + std::to_string(port));
    return std::make_unique<TcpSocket>(os::connect_tcp(host, port, timeout));
}

void TcpSocket::sendall(std::string_view data) {
    SharedHandle::Use use(handle_);
    while (!data.empty()) {
        std::size_t n = os::send_some(use.get(), data.data(), data.size());
        // A send may be partial: if 4 of 10 bytes go out, the loop retries with the other 6.
        data.remove_prefix(n);
    }
}

std::size_t TcpSocket::recv(char* buf, std::size_t max) {
    SharedHandle::Use use(handle_);
    return os::recv_some(use.get(), buf, max);
}

void TcpSocket::close() noexcept { handle_.close(); }

void TcpSocket::reset() noexcept { handle_.reset(); }

void TcpSocket::settimeout(std::optional<double> seconds) {
    SharedHandle::Use use(handle_);
    os::set_timeout(use.get(), seconds);
    // Kept because kernel_pump polls for its first byte, and poll ignores the socket's own
    // time-out option.
    timeout_ = seconds;
}

void TcpSocket::shutdown_write() noexcept {
    try {
        SharedHandle::Use use(handle_);
        os::shutdown_write(use.get());
    } catch (const ProxyError&) {
        // Already closed: nothing left to half-close.
    }
}

int TcpSocket::local_port() {
    SharedHandle::Use use(handle_);
    return os::local_port(use.get());
}

namespace {
std::atomic<bool> copy_loop_only{false};
}  // namespace

namespace test_hooks {
void use_copy_loop(bool on) { copy_loop_only = on; }
}  // namespace test_hooks

bool TcpSocket::forward_to(StreamSocket& to, Meter& meter) {
    if (copy_loop_only.load(std::memory_order_relaxed)) return false;
    auto* tcp = dynamic_cast<TcpSocket*>(&to);
    if (!tcp) return false;
    SharedHandle::Use from_use(handle_);
    SharedHandle::Use to_use(tcp->handle_);
    return os::kernel_pump(from_use.get(), to_use.get(), timeout_, meter);
}

void tune_socket(TcpSocket& sock) noexcept {
    try {
        SharedHandle::Use use(sock.handle_);
        os::tune(use.get());
    } catch (const ProxyError&) {
        // Tuning is best effort by design.
    }
}

TcpListener::TcpListener(const std::string& host, int port, int backlog)
    : handle_(os::listen_tcp(host, port, backlog)) {
    SharedHandle::Use use(handle_);
    // Read back from the system because port 0 lets it choose one.
    port_ = os::local_port(use.get());
}

std::unique_ptr<TcpSocket> TcpListener::accept(double timeout) {
    SharedHandle::Use use(handle_);
    os::Handle h = os::accept_tcp(use.get(), timeout);
    // Also covers a connection that vanished between the poll and the accept, not just a time-out.
    if (h == os::INVALID_HANDLE) return nullptr;
    return std::make_unique<TcpSocket>(h);
}

void TcpListener::close() noexcept { handle_.close(); }

}  // namespace client::proxy
