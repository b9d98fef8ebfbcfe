#include "client/connect/session_keeper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "client/log/log.h"
#include "client/tunnel/hub.h"
#include "client/tunnel/session.h"

namespace client::proxy {
namespace {

std::chrono::milliseconds to_ms(double seconds) {
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
}

std::string seconds_between(std::chrono::steady_clock::time_point from,
                            std::chrono::steady_clock::time_point to) {
    const double s = std::chrono::duration<double>(to - from).count();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

// The wait before each attempt: the first delay, doubling after each failure up to the cap.
class Backoff {
  public:
    Backoff(double first, double max) : first_(first), max_(std::max(first, max)), next_(first) {}
    std::chrono::milliseconds next() {
        const double now = next_;
        next_ = std::min(next_ * 2, max_);
        return to_ms(now);
    }
    void reset() { next_ = first_; }

  private:
    double first_, max_, next_;
};

}  // namespace

// Shared by the keeper and its thread, which may outlive it by a login check still under way.
struct KeeperState {
    KeeperState(std::string url, std::string tok, double timeout, SessionKeeperOptions opts)
        : ws_url(std::move(url)),
          token(std::move(tok)),
          start_timeout(timeout),
          options(std::move(opts)) {}

    const std::string ws_url, token;
    const double start_timeout;
    const SessionKeeperOptions options;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    bool stopped = false;
    bool nudged = false;  // check_now was called since the keeper last looked
    SessionHealth health = SessionHealth::up;
    std::shared_ptr<WsSession> session;    // the latest session, up or over
    std::chrono::steady_clock::time_point session_since = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point ended_at;  // of the session being healed
    int attempts = 0;                                // since it ended
    std::shared_ptr<WsSession> candidate;  // being started
    // Ended sessions whose streams may still hold unread bytes: dropping the last reference
    // would stop them and throw those bytes away.
    std::vector<std::shared_ptr<WsSession>> retired;
    std::future<void> thread_done;

    bool live() const { return session && !session->over(); }

    // Asked of the session's own WebSocket: after a network change a new connection would
    // answer over the new network while this one is dead with the old.
    bool session_answers(const std::shared_ptr<WsSession>& checked) {
        try {
            if (options.check) return options.check();
            return checked->ping(options.check_timeout);
        } catch (...) {
            return false;
        }
    }

    // Until the session ends or stop() begins; with `mutex` held. A nudge while the session is up
    // pings it, and a session that does not answer is ended here.
    void watch(std::unique_lock<std::mutex>& lock) {
        while (!stopped && live()) {
            std::erase_if(retired, [](const auto& s) { return s->stream_entries() == 0; });
            wake.wait_for(lock, to_ms(options.watch_interval),
                          [&] { return stopped || !live() || nudged; });
            if (!nudged || stopped || !live()) continue;
            nudged = false;
            auto checked = session;
            lock.unlock();
            const bool answers = session_answers(checked);
            lock.lock();
            if (answers || stopped || checked != session) continue;
            log::warn("tunnel session: no answer to a ping after a wake-up or network change");
            nudged = true;  // straight to the first attempt
            if (!live()) continue;  // the failed ping has ended it already
            lock.unlock();
            checked->stop();
            lock.lock();
        }
    }

    // A back-off wait that stop() and a nudge cut short; with `mutex` held. True when a nudge
    // ended it.
    bool pause(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds wait) {
        if (nudged) {
            nudged = false;
            return true;
        }
        if (options.sleep) {
            lock.unlock();
            options.sleep(wait);
            lock.lock();
            return false;
        }
        wake.wait_for(lock, wait, [&] { return stopped || nudged; });
        const bool cut = nudged;
        nudged = false;
        return cut;
    }

    // One attempt, outside the lock, stoppable through `candidate`. Null when it failed or the
    // keeper was stopped meanwhile.
    std::shared_ptr<WsSession> attempt(std::unique_lock<std::mutex>& lock) {
        auto fresh = std::make_shared<WsSession>(ws_url, token);
        candidate = fresh;
        lock.unlock();
        bool up = true;
        try {
            fresh->start(start_timeout);
        } catch (const std::exception& e) {
            log::warn(std::string("tunnel session attempt failed: ") + e.what());
            up = false;
        } catch (...) {
            // The failure's text goes nowhere: the user sees the healing notice until one
            // attempt succeeds, and connections take a tunnel each meanwhile.
            up = false;
        }
        lock.lock();
        candidate.reset();
        if (up && !stopped) return fresh;
        lock.unlock();
        fresh->stop();
        lock.lock();
        return nullptr;
    }

    void run() {
        set_current_thread_name("session-keeper");
        Backoff backoff(options.first_delay, options.max_delay);
        std::unique_lock lock(mutex);
        for (;;) {
            watch(lock);
            if (stopped) return;
            if (health == SessionHealth::up) {
                ended_at = std::chrono::steady_clock::now();
                attempts = 0;
                const std::string reason = session ? session->end_reason() : std::string();
                log::warn("tunnel session ended after " +
                          seconds_between(session_since, ended_at) + " (" +
                          (reason.empty() ? std::string("no reason given") : reason) +
                          "); healing, connections take a tunnel each meanwhile");
            }
            health = SessionHealth::healing;
            // Woken up or on another network: the next attempt may well work, and at once.
            if (pause(lock, backoff.next())) backoff.reset();
            if (stopped) return;
            ++attempts;
            if (auto fresh = attempt(lock)) {
                if (session) retired.push_back(std::move(session));
                session = std::move(fresh);
                session_since = std::chrono::steady_clock::now();
                health = SessionHealth::up;
                log::info("tunnel session healed after " +
                          seconds_between(ended_at, session_since) + ", attempt " +
                          std::to_string(attempts));
                backoff.reset();
                continue;
            }
            if (stopped) return;
            if (options.login_refused) {
                lock.unlock();
                bool refused = false;
                try {
                    refused = options.login_refused();
                } catch (...) {
                    // No answer is no refusal: keep trying.
                }
                lock.lock();
                if (stopped) return;
                if (refused) {
                    log::error("tunnel session healing stopped: the service refused the login");
                    health = SessionHealth::refused;
                    return;
                }
            }
        }
    }
};

SessionKeeper::SessionKeeper(std::string ws_url, std::string token, double start_timeout,
                             std::shared_ptr<WsSession> first, SessionKeeperOptions options)
    : state_(std::make_shared<KeeperState>(std::move(ws_url), std::move(token), start_timeout,
                                           std::move(options))) {
    state_->session = std::move(first);
    auto done = std::make_shared<std::promise<void>>();
    state_->thread_done = done->get_future();
    // The thread holds the state, not the keeper: a login check that outlasts stop() ends on
    // its own and finds nothing to write to.
    std::thread([st = state_, done] {
        try {
            st->run();
        } catch (...) {
            // Nothing may leave a thread; connections then take a tunnel each.
        }
        done->set_value();
    }).detach();
}

SessionKeeper::~SessionKeeper() { stop(); }

std::shared_ptr<WsSession> SessionKeeper::current() const {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped || state_->live()) return state_->session;
    // Ended: the keeper hears of it now rather than at its next look.
    state_->wake.notify_all();
    return nullptr;
}

SessionHealth SessionKeeper::health() const {
    std::lock_guard lock(state_->mutex);
    if (state_->health == SessionHealth::up && !state_->live()) return SessionHealth::healing;
    return state_->health;
}

void SessionKeeper::check_now() noexcept {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->nudged = true;
    }
    state_->wake.notify_all();
}

void SessionKeeper::stop() noexcept {
    std::shared_ptr<WsSession> session, candidate;
    std::vector<std::shared_ptr<WsSession>> retired;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopped) return;
        state_->stopped = true;
        state_->health = SessionHealth::none;
        session = state_->session;
        candidate = state_->candidate;
        retired = std::move(state_->retired);
        state_->retired.clear();
    }
    state_->wake.notify_all();
    // An attempt under way returns as soon as its session is stopped.
    if (candidate) candidate->stop();
    if (session) session->stop();
    for (const auto& old : retired) old->stop();
    if (state_->thread_done.valid()) state_->thread_done.wait_for(to_ms(state_->options.stop_wait));
}

}  // namespace client::proxy
