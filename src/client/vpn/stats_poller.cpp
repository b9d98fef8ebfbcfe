/*
 * Reads the tunnel's byte totals on a background thread and turns them into the traffic figures
 * that stats hands out. Each start and stop raises a generation number, and a poller goes on only
 * while its own number is current. One mutex guards the figures, the running flag and the
 * generation; the other guards the thread object and is always taken first where both are held.
 */
#include "client/vpn/stats_poller.h"

#include <limits>

#include "client/vpn/vpn_constants.h"
#include "client/vpn/wg_output.h"

namespace client::vpn {

namespace {

std::int64_t clamped(std::uint64_t count) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Counts above the signed maximum stay at it, where a plain cast would turn 2^63 negative.
    return static_cast<std::int64_t>(count > max ? max : count);
}

}  // namespace

StatsPoller::StatsPoller(platform::ProcessRunner& runner, std::chrono::milliseconds interval,
                         Counters counters)
    : runner_(runner), interval_(interval), counters_(std::move(counters)) {}

StatsPoller::~StatsPoller() { stop_and_wait(); }

void StatsPoller::stop_and_wait() {
    // Stopping first lets the poller leave its wait, so the join lasts no longer than a poll in
    // progress. Must not be called on the poller's own thread, which cannot join itself.
    stop();
    std::lock_guard lock(thread_mutex_);
    if (thread_.joinable()) thread_.join();
}

void StatsPoller::start(std::optional<std::filesystem::path> wg_cli, std::filesystem::path cwd) {
    std::lock_guard thread_lock(thread_mutex_);
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        running_ = true;
    }
    wake_.notify_all();
    // The earlier poller sees the new generation and ends within one poll.
    if (thread_.joinable()) thread_.join();
    // The paths are moved into the thread's closure, so they do not depend on the caller's
    // arguments.
    thread_ = std::thread([this, generation, cli = std::move(wg_cli), dir = std::move(cwd)] {
        try {
            run(generation, cli, dir);
        } catch (...) {
            // Nothing may leave a thread; the record keeps its last figures.
        }
    });
}

// Returns without waiting for the thread. Raising the generation keeps a poll under way from
// storing its result, even if start runs again soon after.
void StatsPoller::stop() {
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        ++generation_;
    }
    wake_.notify_all();
}

void StatsPoller::reset() {
    std::lock_guard lock(mutex_);
    // Clears only the published figures; a poller still running fills them in again at its next
    // successful poll.
    stats_ = {};
}

TrafficStats StatsPoller::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

bool StatsPoller::current(std::uint64_t generation) const {
    // The caller must hold mutex_, since both fields change under it.
    return running_ && generation_ == generation;
}

void StatsPoller::run(std::uint64_t generation, std::optional<std::filesystem::path> wg_cli,
                      std::filesystem::path cwd) {
    // Local to one run, so each start begins with fresh totals.
    TransferTotals previous;
    std::unique_lock lock(mutex_);
    while (current(generation)) {
        // Released during the poll because poll_once takes the same mutex, and so that stats and
        // stop need not wait for wg.exe.
        lock.unlock();
        poll_once(generation, wg_cli, cwd, previous);
        lock.lock();
        // A stop or a new start ends this wait early. The interval begins after the poll, so a 200
        // ms poll with a 1000 ms interval repeats about every 1200 ms.
        wake_.wait_for(lock, interval_, [&] { return !current(generation); });
    }
}

std::optional<TransferTotals> StatsPoller::read_totals(
    const std::optional<std::filesystem::path>& wg_cli, const std::filesystem::path& cwd) {
    // The counter function is asked first; wg.exe is started only when it is not set or has no
    // answer.
    if (counters_) {
        if (const auto c = counters_(TUNNEL_NAME))
            return TransferTotals{.received = clamped(c->received), .sent = clamped(c->sent)};
    }
    if (!wg_cli) return std::nullopt;
    const auto result = runner_.run(
        {to_utf8(*wg_cli), "show", TUNNEL_NAME, "transfer"},
        {.cwd = to_utf8(cwd), .timeout = std::nullopt, .encoding = platform::OutputEncoding::utf8});
    return parse_transfer(result.out);
}

void StatsPoller::poll_once(std::uint64_t generation,
                            const std::optional<std::filesystem::path>& wg_cli,
                            const std::filesystem::path& cwd, TransferTotals& previous) {
    try {
        const auto totals = read_totals(wg_cli, cwd);
        if (!totals) return;
        const auto now = *totals;
        const auto next = next_stats(previous, now);
        if (!next) return;
        std::lock_guard lock(mutex_);
        // Checked again because the read ran unlocked and a stop may have come meanwhile.
        if (!current(generation)) return;
        stats_ = *next;
        // Moves on only together with the figures, so after a failed poll the next one is compared
        // with the last stored totals.
        previous = now;
    } catch (const std::exception&) {
        // A failed poll keeps the last figures; the next one tries again.
    }
}

}  // namespace client::vpn
