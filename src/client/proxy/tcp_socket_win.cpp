// Winsock side of the TCP sockets.
#include <process.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <system_error>

#include "client/platform/tcp_listeners.h"
#include "client/platform/wide_text_win.h"
#include "client/proxy/bind_refusal.h"
#include "client/proxy/connect_deadline.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"
#include "client/proxy/socket_os.h"

namespace client::proxy::os {

namespace {

// getaddrinfo and a handler's own frames fit easily; idle relays then cost little memory.
constexpr unsigned THREAD_STACK = 256 * 1024;

[[noreturn]] void throw_wsa(int err) {
    if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) throw ProxyError::timed_out();
    throw ProxyError(platform::system_error_text(static_cast<unsigned long>(err)));
}

[[noreturn]] void throw_last() { throw_wsa(WSAGetLastError()); }

SOCKET sock(Handle h) { return static_cast<SOCKET>(h); }

// Winsock wants one WSAStartup per process before any other call; it stays up until exit.
void ensure_started() {
    static const int status = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (status != 0) throw_wsa(status);
}

INT wait_ms(std::optional<double> seconds) {
    if (!seconds) return -1;
    const double ms = std::ceil(*seconds * 1000.0);
    if (ms < 0) return 0;
    return ms > 2e9 ? 2000000000 : static_cast<INT>(ms);
}

// Waits for events on one socket; false on time-out.
bool wait_for(SOCKET s, SHORT events, std::optional<double> timeout) {
    WSAPOLLFD p{s, events, 0};
    const int rc = WSAPoll(&p, 1, wait_ms(timeout));
    if (rc == SOCKET_ERROR) throw_last();
    return rc > 0;
}

void set_blocking(SOCKET s, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) throw_last();
}

// One address; returns 0 or the Winsock error of the failure.
int try_connect(SOCKET s, const ADDRINFOW& ai, std::optional<double> timeout) {
    set_blocking(s, false);
    if (::connect(s, ai.ai_addr, static_cast<int>(ai.ai_addrlen)) != 0) {
        const int err = WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return err;
        // select, not WSAPoll: WSAPoll on older Windows 10 builds never reports a refused
        // connect and would sit out the whole time-out.
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval tv{};
        timeval* limit = nullptr;
        if (timeout) {
            const double t = *timeout < 0 ? 0 : *timeout;
            tv.tv_sec = static_cast<long>(t);
            tv.tv_usec = static_cast<long>((t - static_cast<double>(tv.tv_sec)) * 1e6);
            limit = &tv;
        }
        const int rc = ::select(0, nullptr, &writable, &failed, limit);
        if (rc == SOCKET_ERROR) return WSAGetLastError();
        if (rc == 0) return WSAETIMEDOUT;
        int so_error = 0;
        int len = sizeof so_error;
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &len) != 0)
            return WSAGetLastError();
        if (so_error != 0) return so_error;
        if (FD_ISSET(s, &failed)) return WSAECONNREFUSED;
    }
    set_blocking(s, true);
    return 0;
}

// Not inherited: the programs the client starts must not keep its connections open.
SOCKET new_socket(int family, int type, int protocol) {
    return WSASocketW(family, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Handle connect_tcp(const std::string& host, int port, std::optional<double> timeout) {
    const Deadline deadline(timeout);
    ensure_started();
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* list = nullptr;
    const std::wstring service = std::to_wstring(port);
    if (int rc = GetAddrInfoW(platform::to_wide(host).c_str(), service.c_str(), &hints, &list);
        rc != 0)
        throw_wsa(rc);
    std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> owner(list, &FreeAddrInfoW);
    int last = WSAEHOSTUNREACH;
    for (ADDRINFOW* ai = list; ai; ai = ai->ai_next) {
        SOCKET s = new_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) {
            last = WSAGetLastError();
            continue;
        }
        try {
            last = try_connect(s, *ai, deadline.left());
        } catch (...) {
            closesocket(s);
            throw;
        }
        if (last == 0) return static_cast<Handle>(s);
        closesocket(s);
        if (deadline.passed()) break;
    }
    throw_wsa(last);
}

Handle listen_tcp(const std::string& host, int port, int backlog) {
    ensure_started();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
        throw ProxyError("无效的监听地址 " + host + ":" + std::to_string(port));
    SOCKET s = new_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) throw_last();
    // No SO_REUSEADDR: on Windows it would let another program bind the same port and take our
    // connections. No SO_EXCLUSIVEADDRUSE either: it keeps a new listener off the port while
    // connections accepted by the old one are still open, so a reconnect would fail. Without
    // both, Windows refuses another user's bind to a port in use and binds past TIME_WAIT.
    if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, backlog) != 0) {
        const int err = WSAGetLastError();
        closesocket(s);
        // WSAEACCES: another program holds the port for itself, or the system reserves it.
        if (err == WSAEADDRINUSE || err == WSAEACCES)
            throw ProxyError(bind_refused_text(
                port, err == WSAEACCES ? BindError::access_denied : BindError::in_use,
                err == WSAEACCES && platform::tcp_port_has_listener(port)));
        throw_wsa(err);
    }
    // Non-blocking, so that a connection reset between the poll and the accept cannot leave
    // the listener thread stuck in accept.
    try {
        set_blocking(s, false);
    } catch (...) {
        closesocket(s);
        throw;
    }
    return static_cast<Handle>(s);
}

Handle accept_tcp(Handle listener, double timeout) {
    if (!wait_for(sock(listener), POLLRDNORM, timeout)) return INVALID_HANDLE;
    SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        // An accepted socket inherits the listener's mode; the callers want blocking ones.
        try {
            set_blocking(s, true);
        } catch (...) {
            closesocket(s);
            throw;
        }
        return static_cast<Handle>(s);
    }
    const int err = WSAGetLastError();
    // Another accept took it, or the peer gave up before we got to it.
    if (err == WSAEWOULDBLOCK || err == WSAECONNRESET || err == WSAEINTR) return INVALID_HANDLE;
    throw ProxyError(platform::system_error_text(static_cast<unsigned long>(err)));
}

std::size_t send_some(Handle h, const char* data, std::size_t size) {
    const int n = ::send(sock(h), data, size > INT_MAX ? INT_MAX : static_cast<int>(size), 0);
    if (n == SOCKET_ERROR) throw_last();
    return static_cast<std::size_t>(n);
}

std::size_t recv_some(Handle h, char* buf, std::size_t max) {
    const int n = ::recv(sock(h), buf, max > INT_MAX ? INT_MAX : static_cast<int>(max), 0);
    if (n == SOCKET_ERROR) throw_last();
    return static_cast<std::size_t>(n);
}

void set_timeout(Handle h, std::optional<double> seconds) {
    DWORD ms = 0;  // 0 means no time-out to Winsock
    if (seconds) {
        const double s = *seconds;
        if (!(s >= 0)) throw ProxyError("无效的超时时间");
        const double rounded = std::ceil(s * 1000.0);
        ms = rounded < 1 ? 1 : rounded > 4e9 ? 4000000000u : static_cast<DWORD>(rounded);
    }
    if (setsockopt(sock(h), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0 ||
        setsockopt(sock(h), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms),
                   sizeof ms) != 0)
        throw_last();
}

void tune(Handle h) noexcept {
    const BOOL one = TRUE;
    const int size = static_cast<int>(WS_IO_SIZE);
    // Each on its own: a refusal of one must not keep the others from being tried.
    setsockopt(sock(h), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    setsockopt(sock(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(sock(h), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

int local_port(Handle h) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (getsockname(sock(h), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw_last();
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

void shutdown_write(Handle h) noexcept { ::shutdown(sock(h), SD_SEND); }

void shutdown_both(Handle h) noexcept {
    ::shutdown(sock(h), SD_BOTH);
    // A shut-down socket does not always end a recv already blocked on it; cancelling the
    // socket's pending I/O does, from any thread.
    CancelIoEx(reinterpret_cast<HANDLE>(sock(h)), nullptr);
}

void close(Handle h) noexcept { closesocket(sock(h)); }

bool kernel_pump(Handle, Handle, std::optional<double>, Meter&) {
    return false;  // Windows has no socket-to-socket splice
}

void start_thread(std::function<void()> body) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    const uintptr_t thread = _beginthreadex(
        nullptr, THREAD_STACK,
        [](void* arg) -> unsigned {
            std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
            try {
                (*fn)();
            } catch (...) {
                // Bodies catch their own failures; this only keeps a stray one from ending
                // the process.
            }
            return 0;
        },
        owned.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    // _beginthreadex reports through errno and _doserrno, not GetLastError.
    if (thread == 0) {
        const unsigned long os_error = _doserrno;
        throw ProxyError(os_error != 0 ? platform::system_error_text(os_error)
                                       : std::generic_category().message(errno));
    }
    owned.release();
    CloseHandle(reinterpret_cast<HANDLE>(thread));  // detached
}

}  // namespace client::proxy::os
