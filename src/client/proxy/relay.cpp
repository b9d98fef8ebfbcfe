#include "client/proxy/relay.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socket_os.h"
#include "client/tunnel/hub.h"

namespace client::proxy {

namespace {

using Clock = std::chrono::steady_clock;

// Checks one relay against its limits on the hub. The pumps only count bytes; the hub samples
// the counts a few times per limit, so the byte path never takes a lock or reads a clock and
// a connection ends at most an eighth of its limit late. Once started, every member but the
// meters, the endpoints, live_ and ends_seen_ belongs to the hub thread.
class Watch : public std::enable_shared_from_this<Watch> {
  public:
    Watch(boost::asio::io_context& loop, StreamSocket& a, StreamSocket& b,
          const ConnectionLimits& limits)
        : timer_(loop), ends_{&a, &b}, limits_(limits) {}

    Meter meters[2];  // 0: a to b, 1: b to a

    // Before any other use, on the relay's thread: the hub sees the timer only once it fires.
    void start() {
        last_[0] = last_[1] = Clock::now();
        arm();
    }

    // Direction d has ended: from now on the other one has after_end. Once both have, the relay
    // closes on its own and the hub need not hear of it.
    void ended(int d) noexcept {
        if (ends_seen_.fetch_add(1) > 0) return;
        on_hub([d](Watch& w) {
            w.ended_[d] = true;
            w.ended_at_ = Clock::now();
            w.arm();
        });
    }

    // The relay is over: the endpoints are not touched again.
    void release() noexcept {
        {
            std::lock_guard lock(mutex_);
            live_ = false;
        }
        on_hub([](Watch& w) {
            ++w.generation_;
            w.timer_.cancel();
        });
    }

  private:
    template <class Fn>
    void on_hub(Fn fn) noexcept {
        try {
            boost::asio::post(timer_.get_executor(),
                              [self = shared_from_this(), fn] { fn(*self); });
        } catch (...) {
            // Only allocation can fail here; the connection then lives by its peers alone.
        }
    }

    void arm() {
        const auto now = Clock::now();
        for (int d = 0; d < 2; ++d) {
            if (const auto bytes = meters[d].bytes(); bytes != seen_[d]) {
                seen_[d] = bytes;
                last_[d] = now;
            }
        }
        double limit;
        Clock::time_point since;
        if (ended_[0] || ended_[1]) {
            limit = limits_.after_end;
            since = std::max(last_[ended_[0] ? 1 : 0], ended_at_);
        } else {
            limit = limits_.idle;
            since = std::max(last_[0], last_[1]);
        }
        const double left = limit - std::chrono::duration<double>(now - since).count();
        if (left <= 0) return end_connection();
        const double wait = std::max(std::min(left, limit / 8), 0.001);
        const unsigned generation = ++generation_;
        timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::min(wait, 1e6))));
        timer_.async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
            if (!ec && generation == self->generation_) self->arm();
        });
    }

    void end_connection() noexcept {
        std::lock_guard lock(mutex_);
        if (!live_) return;
        for (auto* end : ends_) end->close();
    }

    boost::asio::steady_timer timer_;
    std::mutex mutex_;
    bool live_ = true;
    StreamSocket* const ends_[2];
    const ConnectionLimits limits_;
    std::uint64_t seen_[2] = {0, 0};
    Clock::time_point last_[2];
    Clock::time_point ended_at_;
    bool ended_[2] = {false, false};
    std::atomic<int> ends_seen_{0};
    unsigned generation_ = 0;
};

void copy_loop(StreamSocket& from, StreamSocket& to, Meter& meter) {
    // Uninitialised on purpose: an idle relay should not touch its half megabyte.
    std::unique_ptr<char[]> buf(new char[WS_IO_SIZE]);
    for (;;) {
        std::size_t n = from.recv(buf.get(), WS_IO_SIZE);
        if (n == 0) return;
        meter.add(n);
        to.sendall(std::string_view(buf.get(), n));
    }
}

// Direction d, from `from` to `to`.
void pump(StreamSocket& from, StreamSocket& to, Watch& watch, int d) noexcept {
    Meter& meter = watch.meters[d];
    try {
        if (!from.forward_to(to, meter) && !to.fill_from(from, meter)) copy_loop(from, to, meter);
        if (to.half_close_reaches_peer()) to.shutdown_write();
    } catch (...) {
        // A failure ends this direction without a half-close, which would pass a cut-off stream
        // on as complete. The other direction still delivers what it holds (a tunnel that has
        // ended may have queued its last answer); a dead socket fails it soon enough, and
        // after_end covers the rest.
    }
    watch.ended(d);
}

}  // namespace

void relay(StreamSocket& a, StreamSocket& b, const ConnectionLimits& limits) noexcept {
    std::shared_ptr<Watch> watch;
    try {
        a.settimeout(std::nullopt);
        b.settimeout(std::nullopt);
        watch = std::make_shared<Watch>(AsyncLoopHub::loop(), a, b, limits);
        watch->start();
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        os::start_thread([&a, &b, watch, done] {
            pump(b, a, *watch, 1);
            done->set_value();
        });
        pump(a, b, *watch, 0);
        finished.wait();
    } catch (...) {
        // No watch or no thread for the second direction: give the connection up rather than
        // run it unwatched or half.
    }
    if (watch) watch->release();
    a.close();
    b.close();
}

void answer_and_drain(StreamSocket& client, std::string_view answer, double drain) noexcept {
    // Enough for the rest of any request a refused client may still send.
    constexpr std::size_t most = 1 << 20;
    try {
        client.sendall(answer);
    } catch (...) {
        return;  // the client is gone; the answer was a courtesy
    }
    client.shutdown_write();
    try {
        const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(drain));
        char buf[16384];
        for (std::size_t total = 0; total < most;) {
            const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0) return;
            client.settimeout(left);
            const std::size_t n = client.recv(buf, sizeof buf);
            if (n == 0) return;
            total += n;
        }
    } catch (...) {
        // A time-out or a reset: the answer has had its chance.
    }
}

}  // namespace client::proxy
