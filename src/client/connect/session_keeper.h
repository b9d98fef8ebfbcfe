#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace client::proxy {

class WsSession;
struct KeeperState;

// Waits in seconds; the defaults are the product's.
struct SessionKeeperOptions {
    double first_delay = 0.5;      // before the first new attempt once the session has ended
    double max_delay = 30.0;       // each failed attempt doubles the wait up to this
    double watch_interval = 0.25;  // how often the session is looked at
    double stop_wait = 2.0;        // stop() waits this long for the keeper's thread to end
    // Asked after a failed attempt: true when the service no longer accepts the login, which
    // ends the healing for good. Empty: never.
    std::function<bool()> login_refused;
    // Tests: takes the place of each back-off wait (the keeper goes on when it returns).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Whether the session still answers, asked by check_now while it is up. Empty: a ping on
    // the session's own WebSocket, answered within check_timeout.
    std::function<bool()> check;
    double check_timeout = 10.0;
};

enum class SessionHealth {
    none,     // no session is kept: one tunnel per connection, or not connected
    up,       // the session carries new connections
    healing,  // it ended; a new one is being opened, connections take a tunnel each meanwhile
    refused,  // the login is no longer valid: nothing more is tried
};

// Keeps one multiplexed session going for as long as the connection lasts: when the session
// ends by itself, a new one is opened in the background with a doubling back-off. The state is
// shared with the keeper's thread, which writes nothing once stop() has begun.
class SessionKeeper {
  public:
    // `first` has been started; later sessions are opened with start_timeout.
    SessionKeeper(std::string ws_url, std::string token, double start_timeout,
                  std::shared_ptr<WsSession> first, SessionKeeperOptions options = {});
    ~SessionKeeper();
    SessionKeeper(const SessionKeeper&) = delete;
    SessionKeeper& operator=(const SessionKeeper&) = delete;

    // The session new connections open their streams in; null while there is none, so that
    // they take a tunnel of their own. After stop() the ended session, which refuses every open.
    std::shared_ptr<WsSession> current() const;
    SessionHealth health() const;
    // The machine woke up or its network changed: a session that is down is healed at once,
    // without the rest of its back-off wait; one that is up checks the endpoint with a ping and,
    // when that fails, is replaced at once. From any thread; never blocks.
    void check_now() noexcept;
    // Ends the healing and the session at once. Calling it again does nothing.
    void stop() noexcept;

  private:
    std::shared_ptr<KeeperState> state_;
};

}  // namespace client::proxy
