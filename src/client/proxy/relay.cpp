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
#include <optional>
#include <vector>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socket_os.h"
#include "client/proxy/traffic.h"
#include "client/tunnel/hub.h"

namespace client::proxy {

namespace {

using Clock = std::chrono::steady_clock;

Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e6)));
}

// One relay as the sweeper sees it; lives in relay()'s frame. The pumps only count bytes and
// raise their end flag, so the byte path never takes a lock or reads a clock.
struct Watched {
    Watched(StreamSocket& a, StreamSocket& b, const ConnectionLimits& limits, Traffic* traffic)
        : ends{&a, &b}, limits(limits), owner(traffic), counted(traffic) {}

    StreamSocket* const ends[2];
    const ConnectionLimits limits;
    Traffic* const owner;         // the proxy whose stop ends this relay
    Traffic::Connection counted;  // the proxy's totals see the same meters
    Meter& meter(int d) { return d == 0 ? counted.up : counted.down; }  // 0: a to b, 1: b to a
    std::atomic<bool> ended[2] = {false, false};
    std::atomic<bool> expired_by_limit{false};  // a limit ran out: a plain close, not a reset
    std::atomic<bool> cut{false};               // both ends have been reset

    // An abnormal end (a failed direction, a stopped proxy): both ends are reset, which also
    // wakes the other direction. Once is enough.
    void reset_both() noexcept {
        if (cut.exchange(true)) return;
        for (auto* end : ends) end->reset();
    }

    // The sweeper's, under its lock.
    std::uint64_t seen[2] = {0, 0};
    Clock::time_point last[2];
    std::optional<Clock::time_point> ended_at;

    // How often the limits need a look: an eighth of the shorter one.
    double tick() const { return std::min(limits.idle, limits.after_end) / 8; }

    // True once a limit has run out: no byte either way for idle, or none in the live
    // direction for after_end once the other has ended.
    bool expired(Clock::time_point now) {
        for (int d = 0; d < 2; ++d) {
            if (const auto bytes = meter(d).bytes(); bytes != seen[d]) {
                seen[d] = bytes;
                last[d] = now;
            }
        }
        const bool end0 = ended[0].load(std::memory_order_relaxed);
        const bool end1 = ended[1].load(std::memory_order_relaxed);
        if (!end0 && !end1) return now - std::max(last[0], last[1]) >= to_duration(limits.idle);
        if (!ended_at) ended_at = now;
        return now - std::max(last[end0 ? 1 : 0], *ended_at) >= to_duration(limits.after_end);
    }
};

// Checks every live relay of the process against its limits, a few times per limit, from a
// timer on the hub; a connection ends at most an eighth of its shorter limit late. Adding and
// removing a relay only takes the lock: the hub is woken just when the sweeping starts (or
// must speed up), not once per connection.
class Sweeper {
  public:
    // False when the relay's proxy has stopped already: its upstream opened too late.
    bool add(Watched& w) {
        const auto now = Clock::now();
        w.last[0] = w.last[1] = now;
        std::lock_guard lock(mutex_);
        if (w.owner && w.owner->stopped) return false;
        if (!timer_) timer_.emplace(AsyncLoopHub::loop());
        watched_.push_back(&w);
        if (!running_) {
            // No wait is pending, so the timer may be set from this thread.
            running_ = true;
            tick_ = w.tick();
            ++generation_;
            arm_locked(now);
        } else if (w.tick() < tick_) {
            // A wait is pending: only the hub may touch the timer now.
            tick_ = w.tick();
            boost::asio::post(timer_->get_executor(), [this] {
                std::lock_guard lock(mutex_);
                if (!running_) return;
                ++generation_;
                arm_locked(Clock::now());
            });
        }
        return true;
    }

    void remove(Watched& w) noexcept {
        std::lock_guard lock(mutex_);
        std::erase(watched_, &w);
    }

    // Every relay counted in owner ends at once, as cut off, and so does every later one.
    void reset_all(Traffic* owner) noexcept {
        std::lock_guard lock(mutex_);
        owner->stopped = true;
        for (Watched* w : watched_)
            if (w->owner == owner) w->reset_both();
    }

  private:
    void arm_locked(Clock::time_point now) {
        const unsigned generation = generation_;
        timer_->expires_at(now + to_duration(std::max(tick_, 0.001)));
        timer_->async_wait([this, generation](boost::system::error_code ec) {
            if (!ec) sweep(generation);
        });
    }

    void sweep(unsigned generation) {
        std::lock_guard lock(mutex_);
        if (generation != generation_) return;  // a later arm took over
        const auto now = Clock::now();
        double tick = 1e9;
        for (Watched* w : watched_) {
            // Closing wakes both pumps; the relay then removes its entry.
            if (w->expired(now)) {
                w->expired_by_limit = true;
                for (auto* end : w->ends) end->close();
            }
            tick = std::min(tick, w->tick());
        }
        if (watched_.empty()) {
            running_ = false;
            return;
        }
        tick_ = tick;
        arm_locked(now);
    }

    std::mutex mutex_;
    std::vector<Watched*> watched_;
    std::optional<boost::asio::steady_timer> timer_;  // bound to the hub
    bool running_ = false;
    double tick_ = 1.0;
    unsigned generation_ = 0;
};

// Never destroyed: detached relay threads may outlive static destruction.
Sweeper& sweeper() {
    static auto* instance = new Sweeper;
    return *instance;
}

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
void pump(StreamSocket& from, StreamSocket& to, Watched& watched, int d) noexcept {
    Meter& meter = watched.meter(d);
    try {
        if (!from.forward_to(to, meter) && !to.fill_from(from, meter)) copy_loop(from, to, meter);
        if (to.half_close_reaches_peer()) to.shutdown_write();
    } catch (...) {
        // A failed direction (a lost session, a reset stream, a broken socket) must not look
        // like a finished one to either program: both ends get a reset, never end of stream.
        // A limit that ran out has closed the ends itself.
        if (!watched.expired_by_limit) watched.reset_both();
    }
    watched.ended[d].store(true, std::memory_order_relaxed);
}

}  // namespace

void relay(StreamSocket& a, StreamSocket& b, const ConnectionLimits& limits,
           Traffic* traffic) noexcept {
    try {
        a.settimeout(std::nullopt);
        b.settimeout(std::nullopt);
        Watched watched(a, b, limits, traffic);
        if (!sweeper().add(watched)) {
            watched.reset_both();
            return;
        }
        struct Unwatch {
            Watched& w;
            ~Unwatch() { sweeper().remove(w); }
        } unwatch{watched};
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        os::start_thread([&a, &b, &watched, done] {
            pump(b, a, watched, 1);
            done->set_value();
        });
        pump(a, b, watched, 0);
        finished.wait();
    } catch (...) {
        // No hub to watch it or no thread for the second direction: give the connection up
        // rather than run it unwatched or half.
    }
    a.close();
    b.close();
}

void reset_relays(Traffic* owner) noexcept { sweeper().reset_all(owner); }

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
