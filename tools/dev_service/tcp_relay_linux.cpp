// Linux relay: splice(2) moves the bytes socket -> pipe -> socket without copying them to user
// space.
#include "tcp_relay.h"
#include "tcp_relay_ends.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Serves both as the capacity asked for each pipe and as the most one splice takes from a socket.
constexpr std::size_t kPipeSize = 1024 * 1024;

// Each direction has its own pipe and is driven by pump(), which runs until a socket would block
// and resumes from a wait on that socket. Pending waits own the relay; once none is left, the
// destructor closes the pipes.
class SplicedRelay : public RelayEnds, public std::enable_shared_from_this<SplicedRelay> {
  public:
    SplicedRelay(tcp::socket a, tcp::socket b) : RelayEnds(std::move(a), std::move(b)) {}

    ~SplicedRelay() {
        for (auto& d : directions_)
            for (int fd : d.pipe)
                if (fd >= 0) ::close(fd);
    }

    // False when pipes are not to be had (out of descriptors): the caller relays another way.
    bool open_pipes() {
        for (auto& d : directions_) {
            // If the second pipe fails, the first is closed by the destructor; the -1 marks tell
            // it which descriptors were never opened.
            if (::pipe2(d.pipe.data(), O_NONBLOCK | O_CLOEXEC) != 0) return false;
            ::fcntl(d.pipe[0], F_SETPIPE_SZ,
                    static_cast<int>(kPipeSize));  // best effort: a bigger pipe moves more per call
        }
        return true;
    }

    void start() {
        error_code ec;
        // pump() calls splice on the raw descriptors and relies on EAGAIN instead of blocking the
        // loop's thread.
        for (auto& s : sockets_) s.native_non_blocking(true, ec);
        if (ec) return close_both();
        pump(0);
        pump(1);
    }

    // Meant for the fallback before start(): afterwards pump() would work on a moved-from socket.
    tcp::socket release(int i) { return std::move(sockets_[i]); }

  private:
    struct Direction {
        std::array<int, 2> pipe{-1, -1};
        std::size_t in_pipe = 0;
        bool eof = false;
    };

    // Moves what sockets_[from] has to the other socket until one of them would block.
    void pump(int from) {
        Direction& d = directions_[from];
        int in = sockets_[from].native_handle(), out = sockets_[1 - from].native_handle();
        while (!closed_ && !done_[from]) {
            // The pipe is emptied before more is read. With 100000 bytes inside and 60000
            // accepted, 40000 remain and the loop tries again. This also means that EAGAIN from
            // the read below points to an empty socket, not a full pipe.
            if (d.in_pipe > 0) {
                ssize_t n = ::splice(d.pipe[0], nullptr, out, nullptr, d.in_pipe,
                                     SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
                if (n > 0) {
                    d.in_pipe -= static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && errno == EAGAIN) return wait(from, 1 - from, tcp::socket::wait_write);
                if (n < 0 && errno == EINTR) continue;
                return close_both();
            }
            // Reached only with an empty pipe, so the half-close cannot overtake data.
            if (d.eof) return finish(from);
            ssize_t n = ::splice(in, nullptr, d.pipe[1], nullptr, kPipeSize,
                                 SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (n > 0) {
                d.in_pipe = static_cast<std::size_t>(n);
            } else if (n == 0) {
                d.eof = true;
            } else if (errno == EAGAIN) {
                return wait(from, from, tcp::socket::wait_read);
            } else if (errno != EINTR) {
                return close_both();
            }
        }
    }

    // which can differ from from: a direction held up by a full receiver waits on the other
    // socket, yet resumes its own pump.
    void wait(int from, int which, tcp::socket::wait_type type) {
        sockets_[which].async_wait(type, [self = shared_from_this(), from](error_code ec) {
            if (ec) return self->close_both();
            self->pump(from);
        });
    }

    std::array<Direction, 2> directions_;
};

}  // namespace

void relay_tcp(tcp::socket a, tcp::socket b) {
    auto relay = std::make_shared<SplicedRelay>(std::move(a), std::move(b));
    // On success the waits begun by start() keep the relay alive. Otherwise it is destroyed on
    // return, after its sockets have moved to the buffered relay.
    if (relay->open_pipes()) return relay->start();
    relay_tcp_buffered(relay->release(0), relay->release(1));
}

}  // namespace dev_service
