// POSIX side of the TCP sockets (Linux stand-in for the Winsock build).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>

#include "client/proxy/connect_deadline.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"
#include "client/proxy/socket_os.h"

namespace client::proxy::os {

namespace {

// getaddrinfo and a handler's own frames fit easily; idle relays then cost little memory.
constexpr std::size_t THREAD_STACK = 256 * 1024;

[[noreturn]] void throw_errno(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) throw ProxyError::timed_out();
    throw ProxyError(std::system_category().message(err));
}

int fd(Handle h) { return static_cast<int>(h); }

int poll_ms(std::optional<double> seconds) {
    if (!seconds) return -1;
    double ms = std::ceil(*seconds * 1000.0);
    if (ms < 0) return 0;
    return ms > 2e9 ? 2000000000 : static_cast<int>(ms);
}

// Waits for events on one descriptor; false on time-out.
bool wait_for(int f, short events, std::optional<double> timeout) {
    pollfd p{f, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, poll_ms(timeout));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) throw_errno(errno);
    }
}

void set_blocking(int f, bool blocking) {
    int flags = ::fcntl(f, F_GETFL);
    if (flags < 0) throw_errno(errno);
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (::fcntl(f, F_SETFL, flags) < 0) throw_errno(errno);
}

// One address; returns 0 or the errno of the failure.
int try_connect(int f, const addrinfo& ai, std::optional<double> timeout) {
    set_blocking(f, false);
    if (::connect(f, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return errno;
        if (!wait_for(f, POLLOUT, timeout)) return ETIMEDOUT;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        if (err != 0) return err;
    }
    set_blocking(f, true);
    return 0;
}

// splice() into a socket whose peer has gone raises SIGPIPE (it has no MSG_NOSIGNAL), which
// would end the whole process. Blocked on this thread for the pump, and a pending one is
// consumed before the mask is restored.
class NoSigpipe {
  public:
    NoSigpipe() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
        was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
    }
    ~NoSigpipe() {
        if (was_blocked_) return;
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            timespec zero{0, 0};
            ::sigtimedwait(&pipe_only, nullptr, &zero);
        }
        ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    NoSigpipe(const NoSigpipe&) = delete;
    NoSigpipe& operator=(const NoSigpipe&) = delete;

  private:
    sigset_t old_;
    bool was_blocked_ = false;
};

struct Pipe {
    int r = -1, w = -1;
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

}  // namespace

Handle connect_tcp(const std::string& host, int port, std::optional<double> timeout) {
    const Deadline deadline(timeout);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
        if (rc == EAI_SYSTEM) throw_errno(errno);
        throw ProxyError(::gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    int last = EHOSTUNREACH;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        int f = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (f < 0) {
            last = errno;
            continue;
        }
        try {
            last = try_connect(f, *ai, deadline.left());
        } catch (...) {
            ::close(f);
            throw;
        }
        if (last == 0) return f;
        ::close(f);
        if (deadline.passed()) break;
    }
    throw_errno(last);
}

Handle listen_tcp(const std::string& host, int port, int backlog) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw ProxyError("无效的监听地址 " + host + ":" + std::to_string(port));
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (f < 0) throw_errno(errno);
    int one = 1;
    // Lets a restart bind while old connections sit in TIME_WAIT; a live listener still
    // keeps the port to itself on Linux.
    if (::setsockopt(f, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(f, backlog) != 0) {
        int err = errno;
        ::close(f);
        if (err == EADDRINUSE) throw ProxyError(port_taken_text(port));
        throw_errno(err);
    }
    return f;
}

Handle accept_tcp(Handle listener, double timeout) {
    if (!wait_for(fd(listener), POLLIN, timeout)) return INVALID_HANDLE;
    for (;;) {
        int f = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (f >= 0) return f;
        if (errno == EINTR) continue;
        // Another accept took it, or the peer gave up before we got to it.
        if (errno == EAGAIN || errno == ECONNABORTED) return INVALID_HANDLE;
        throw ProxyError(std::system_category().message(errno));
    }
}

std::size_t send_some(Handle h, const char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(fd(h), data, size, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno(errno);
    }
}

std::size_t recv_some(Handle h, char* buf, std::size_t max) {
    for (;;) {
        ssize_t n = ::recv(fd(h), buf, max, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) throw_errno(errno);
    }
}

void set_timeout(Handle h, std::optional<double> seconds) {
    timeval tv{};
    if (seconds) {
        double s = *seconds;
        if (!(s >= 0)) throw ProxyError("无效的超时时间");
        tv.tv_sec = static_cast<time_t>(s);
        tv.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(tv.tv_sec)) * 1e6);
        // A zero timeval means "no time-out" to the kernel.
        if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
    }
    if (::setsockopt(fd(h), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd(h), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        throw_errno(errno);
}

void tune(Handle h) noexcept {
    int one = 1;
    int size = static_cast<int>(WS_IO_SIZE);
    // Each on its own: a refusal of one must not keep the others from being tried.
    ::setsockopt(fd(h), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd(h), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    ::setsockopt(fd(h), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

int local_port(Handle h) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_errno(errno);
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void shutdown_write(Handle h) noexcept { ::shutdown(fd(h), SHUT_WR); }
void shutdown_both(Handle h) noexcept { ::shutdown(fd(h), SHUT_RDWR); }
void close(Handle h) noexcept { ::close(fd(h)); }

void reset(Handle h) noexcept {
    const linger abortive{1, 0};
    ::setsockopt(fd(h), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    // Disconnecting sends the reset at once and wakes blocked calls, without freeing the
    // descriptor that another thread may still be using.
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    ::connect(fd(h), &unspec, sizeof unspec);
}

bool kernel_pump(Handle from, Handle to, std::optional<double> read_timeout, Meter& meter) {
    // Wait for the first byte before taking a pipe: idle connections then hold no extra
    // descriptors.
    if (!wait_for(fd(from), POLLIN, read_timeout)) throw ProxyError::timed_out();
    Pipe pipe;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    pipe.r = fds[0];
    pipe.w = fds[1];
    // Each pipe slot holds one packet fragment, and fragments may be smaller than a page: twice
    // the read size lets one splice carry a whole WS_IO_SIZE. A pipe the system keeps tiny
    // (the user's pipe memory is used up) would crawl; copying through a buffer is better then.
    if (::fcntl(pipe.w, F_SETPIPE_SZ, static_cast<int>(2 * WS_IO_SIZE)) < 0 &&
        ::fcntl(pipe.w, F_GETPIPE_SZ) < 65536)
        return false;
    NoSigpipe no_sigpipe;
    bool moved = false;
    for (;;) {
        ssize_t n = ::splice(fd(from), nullptr, pipe.w, nullptr, WS_IO_SIZE, SPLICE_F_MOVE);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!moved && (errno == EINVAL || errno == ENOSYS)) return false;
            throw_errno(errno);
        }
        moved = true;
        meter.add(static_cast<std::size_t>(n));
        while (n > 0) {
            ssize_t m = ::splice(pipe.r, nullptr, fd(to), nullptr, static_cast<std::size_t>(n),
                                 SPLICE_F_MOVE);
            if (m < 0) {
                if (errno == EINTR) continue;
                throw_errno(errno);
            }
            n -= m;
        }
    }
}

void start_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_attr_t attr;
    if (int rc = ::pthread_attr_init(&attr); rc != 0) throw_errno(rc);
    ::pthread_attr_setstacksize(&attr, THREAD_STACK);
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = ::pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
            try {
                (*fn)();
            } catch (...) {
                // Bodies catch their own failures; this only keeps a stray one from ending
                // the process.
            }
            return nullptr;
        },
        owned.get());
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        // EAGAIN here means "no resources", not a time-out.
        throw ProxyError(std::system_category().message(rc));
    }
    owned.release();
}

}  // namespace client::proxy::os
