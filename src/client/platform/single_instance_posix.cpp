#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "client/platform/single_instance.h"

namespace client::platform {
namespace {

// Both words are matched by exact length and content, so the two sides must change together.
constexpr std::string_view KNOCK = "show\n";
constexpr std::string_view ANSWER = "ok\n";

// Reads errno, so nothing that may change it can come between the failing call and this one.
[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

sockaddr_un socket_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // Equality is refused as well, because the terminating zero needs a byte: with a 108-byte
    // sun_path, 107 characters fit.
    if (text.size() >= sizeof addr.sun_path)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), text);
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

using Clock = std::chrono::steady_clock;

timeval as_timeval(std::chrono::milliseconds limit) {
    const auto ms = std::max<std::chrono::milliseconds::rep>(1, limit.count());
    return timeval{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// Reads until `want` arrived whole, or the peer stops, or `deadline` passes: a peer that is
// stopped or hangs must not hold this thread.
bool read_exact(int fd, std::string_view want, Clock::time_point deadline) {
    std::string got;
    char buf[16];
    while (got.size() < want.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want.size() - got.size()));
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got == want;
}

void serve(int listener, const std::function<bool()>& on_knock, std::chrono::milliseconds step) {
    for (;;) {
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;
        }
        // Only the same user may bring our window forward.
        ucred cred{};
        socklen_t len = sizeof cred;
        const timeval limit = as_timeval(step);
        ::setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            cred.uid == ::geteuid() && read_exact(peer, KNOCK, Clock::now() + step) && on_knock()) {
            (void)!::write(peer, ANSWER.data(), ANSWER.size());
        }
        ::close(peer);
    }
}

}  // namespace

struct SingleInstance::State {
    std::filesystem::path socket_path;
    // Kept open for the object's lifetime, because closing it gives up the claim.
    int lock_fd = -1;
    bool primary = false;
};

SingleInstance::SingleInstance(const std::string& name, const std::filesystem::path& folder)
    : state_(std::make_unique<State>()) {
    std::error_code ec;
    // The error is ignored here: if the folder is unusable, the open below fails and throws.
    std::filesystem::create_directories(folder, ec);
    state_->socket_path = folder / (name + ".sock");
    const auto lock_path = folder / (name + ".lock");
    // The lock file is left in place on exit. If it were removed, a new start could lock a fresh
    // file while another process still held the old one.
    state_->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (state_->lock_fd < 0) fail(lock_path.string());
    // flock belongs to the open file: the kernel drops it with the process, crash or not.
    if (::flock(state_->lock_fd, LOCK_EX | LOCK_NB) == 0)
        state_->primary = true;
    else if (errno != EWOULDBLOCK)
        fail(lock_path.string());
}

SingleInstance::~SingleInstance() {
    // Done while the lock is still held, so it cannot remove the socket of the next holder. A
    // later start must not do it at all, as the socket belongs to the running holder.
    if (state_->primary) ::unlink(state_->socket_path.c_str());
    ::close(state_->lock_fd);  // the listener thread, if any, ends with the process
}

bool SingleInstance::primary() const { return state_->primary; }

void SingleInstance::listen(std::function<bool()> on_knock, std::chrono::milliseconds step) {
    if (!state_->primary) throw std::system_error(EPERM, std::generic_category(), "not the holder");
    const sockaddr_un addr = socket_address(state_->socket_path);
    // Holding the lock, any socket file left here is from a holder that is gone.
    ::unlink(state_->socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("socket");
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fail(state_->socket_path.string());
    }
    std::thread([fd, step, on_knock = std::move(on_knock)] {
        try {
            serve(fd, on_knock, step);
        } catch (...) {
            // A later start then just finds nobody answering; this one keeps running.
        }
    }).detach();
}

bool SingleInstance::knock(std::chrono::milliseconds step) noexcept {
    try {
        const sockaddr_un addr = socket_address(state_->socket_path);
        const auto reach_by = Clock::now() + step;
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            const timeval limit = as_timeval(step);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
                const bool answered =
                    ::write(fd, KNOCK.data(), KNOCK.size()) == static_cast<ssize_t>(KNOCK.size()) &&
                    read_exact(fd, ANSWER, Clock::now() + step);
                ::close(fd);
                return answered;
            }
            ::close(fd);
            if (Clock::now() >= reach_by) return false;
            // The holder may not be listening yet: it claims first and listens right after.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (...) {
    }
    return false;
}

}  // namespace client::platform
