#include "client/connect/session_keeper.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/log/log.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/tcp_socket.h"
#include "client/tunnel/session.h"
#include "support/scratch_dir.h"
#include "support/silencing_relay.h"
#include "support/stand_in.h"
#include "support/thread_names.h"

namespace {

using namespace client::proxy;
using namespace std::chrono_literals;

// True once pred holds, polling for up to 5 s.
bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 250; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return pred();
}

int keeper_threads() { return test_support::count_threads_named("session-keeper"); }

// The stand-in service and a session up on it, for a keeper to look after.
class SessionKeeperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        service_ = test_support::start_stand_in();
        token_ = service_->add_tunnel_token();
        options_.watch_interval = 0.01;
    }

    std::shared_ptr<WsSession> started_session() {
        auto session = std::make_shared<WsSession>(service_->ws_url(), token_);
        session->start(3);
        return session;
    }

    std::unique_ptr<SessionKeeper> make_keeper(std::string url = "", double start_timeout = 3) {
        return std::make_unique<SessionKeeper>(url.empty() ? service_->ws_url() : url, token_,
                                               start_timeout, started_session(), options_);
    }

    // The session carries a stream to a destination that answers.
    void expect_carries(const std::shared_ptr<WsSession>& session) {
        ASSERT_TRUE(session);
        auto stream = session->open_stream("127.0.0.1", service_->api_port(), 3);
        stream->sendall("GET /connecttest.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        char buf[256];
        const auto n = stream->recv(buf, sizeof buf);
        EXPECT_NE(std::string(buf, n).find("200"), std::string::npos);
    }

    std::unique_ptr<dev_service::Service> service_;
    std::string token_;
    SessionKeeperOptions options_;
};

// The waits between attempts while the tunnel endpoint is down, through an injected clock: the
// endpoint comes back after `failures` refused attempts. A later drop starts from the first
// wait again.
TEST_F(SessionKeeperTest, BackoffDoublesToItsCapAndStartsOverAfterAHeal) {
    struct Case {
        double first, max;
        int failures;
        std::vector<long long> waits_ms;  // the waits up to the heal
    };
    const Case cases[] = {
        {0.5, 30, 0, {500}},
        {0.5, 30, 3, {500, 1000, 2000, 4000}},
        {0.5, 30, 8, {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}},
        {1, 3, 4, {1000, 2000, 3000, 3000, 3000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        std::mutex mutex;
        std::vector<long long> waits;
        std::size_t restart_at = c.waits_ms.size();
        std::atomic<SessionKeeper*> seen{nullptr};
        std::vector<bool> healing_while_waiting;
        options_.first_delay = c.first;
        options_.max_delay = c.max;
        options_.sleep = [&](std::chrono::milliseconds wait) {
            std::lock_guard lock(mutex);
            waits.push_back(wait.count());
            SessionKeeper* keeper = seen;
            healing_while_waiting.push_back(keeper && !keeper->current() &&
                                            keeper->health() == SessionHealth::healing);
            if (waits.size() == restart_at) service_->restart_tunnel();
        };
        auto keeper = make_keeper();
        seen = keeper.get();
        const auto first = keeper->current();
        ASSERT_EQ(keeper->health(), SessionHealth::up);

        service_->stop_tunnel();
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return keeper->health() == SessionHealth::up && waits.size() == restart_at;
        }));
        const auto healed = keeper->current();
        EXPECT_NE(healed, first);
        expect_carries(healed);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(waits, c.waits_ms);
            EXPECT_EQ(healing_while_waiting, std::vector<bool>(waits.size(), true));
            restart_at = waits.size() + 1;
        }

        service_->stop_tunnel();
        // A session that has just ended reads as none, not as a new one.
        ASSERT_TRUE(eventually([&] {
            const auto now = keeper->current();
            return now && now != healed && keeper->health() == SessionHealth::up;
        }));
        {
            std::lock_guard lock(mutex);
            ASSERT_EQ(waits.size(), restart_at);
            EXPECT_EQ(waits.back(), static_cast<long long>(c.first * 1000));
        }
        keeper->stop();
    }
}

// Support reads why the session ended, after how long, and how long the heal took.
TEST_F(SessionKeeperTest, ADropAndItsHealAreLoggedWithTheReasonAndTheTimes) {
    test_support::ScratchDir dir;
    ASSERT_TRUE(client::log::start({.folder = dir.path()}));
    options_.first_delay = 0.05;
    auto keeper = make_keeper();
    service_->stop_tunnel();
    ASSERT_TRUE(eventually([&] { return keeper->health() == SessionHealth::healing; }));
    service_->restart_tunnel();
    ASSERT_TRUE(eventually([&] { return keeper->health() == SessionHealth::up; }));
    keeper->stop();
    client::log::stop();

    std::string text;
    for (const auto& file : client::log::files(dir.path())) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        text += all.str();
    }
    const auto ended = text.find("tunnel session ended after ");
    ASSERT_NE(ended, std::string::npos) << text;
    const std::string line = text.substr(ended, text.find('\n', ended) - ended);
    EXPECT_NE(line.find(" s (read: "), std::string::npos) << line;
    EXPECT_EQ(text.find("tunnel session ended", ended + 1), std::string::npos)
        << "one line per drop, not per attempt: " << text;
    EXPECT_NE(text.find("tunnel session healed after "), std::string::npos) << text;
}

// A resume from sleep or a network change: a session that is down heals at once instead of
// waiting out its back-off, and one that is up asks the endpoint and is replaced at once only
// when that gets no answer.
TEST_F(SessionKeeperTest, WakeUpOrNetworkChangeHealsAtOnce) {
    const struct {
        const char* name;
        bool down;     // the session ended before the event
        bool answers;  // what the endpoint check says
        bool replaced;
    } cases[] = {
        {"down: heals without the rest of its wait", true, true, true},
        {"up, endpoint answers: kept", false, true, false},
        {"up, no answer: replaced at once", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> checks{0};
        options_.first_delay = 600;  // longer than any test runs: only the event can heal
        options_.max_delay = 600;
        options_.check = [&] {
            ++checks;
            return c.answers;
        };
        auto keeper = make_keeper();
        const auto first = keeper->current();
        if (c.down) {
            service_->stop_tunnel();
            ASSERT_TRUE(eventually([&] { return keeper->health() == SessionHealth::healing; }));
            service_->restart_tunnel();
        }
        keeper->check_now();
        if (c.replaced) {
            ASSERT_TRUE(eventually([&] {
                const auto now = keeper->current();
                return now && now != first && keeper->health() == SessionHealth::up;
            }));
            expect_carries(keeper->current());
        } else {
            ASSERT_TRUE(eventually([&] { return checks == 1; }));
            EXPECT_EQ(keeper->current(), first);
            EXPECT_EQ(keeper->health(), SessionHealth::up);
        }
        EXPECT_EQ(checks, c.down ? 0 : 1);  // a session that is down needs no asking
        keeper->stop();
    }
}

// The real check, a ping on the session's own WebSocket: a session on a path that went silent
// without closing (the old network after a change) is replaced, although a new connection
// would have worked all along; a session that answers is kept.
TEST_F(SessionKeeperTest, TheCheckPingsTheSessionItselfAndReplacesASilentOne) {
    const std::string url = service_->ws_url();
    const auto port_at = url.rfind(':') + 1;
    test_support::SilencingRelay relay(
        static_cast<std::uint16_t>(std::stoi(url.substr(port_at, url.find('/', port_at)))));
    const std::string relayed =
        url.substr(0, port_at) + std::to_string(relay.port()) + url.substr(url.find('/', port_at));
    options_.first_delay = 600;  // only the check may replace it
    options_.check_timeout = 2;  // a loaded machine still answers a ping within it
    auto first = std::make_shared<WsSession>(relayed, token_);
    first->start(3);
    SessionKeeper keeper(relayed, token_, 3, first, options_);

    keeper.check_now();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(keeper.current(), first) << "a session that answers is kept";

    relay.silence_open_ones();
    keeper.check_now();
    ASSERT_TRUE(eventually([&] {
        const auto now = keeper.current();
        return now && now != first && keeper.health() == SessionHealth::up;
    }));
    EXPECT_TRUE(first->over());
    EXPECT_NE(first->end_reason().find("ping"), std::string::npos) << first->end_reason();
    expect_carries(keeper.current());
    keeper.stop();
}

// After each failed attempt the keeper asks whether the login still holds; only a refusal
// ends the healing, and then nothing more is tried.
TEST_F(SessionKeeperTest, OnlyARefusedLoginEndsTheHealing) {
    struct Case {
        const char* name;
        std::function<bool()> answer;
        SessionHealth after;
    };
    const Case cases[] = {
        {"refused", [] { return true; }, SessionHealth::refused},
        {"accepted", [] { return false; }, SessionHealth::healing},
        {"no answer", []() -> bool { throw std::runtime_error("unreachable"); },
         SessionHealth::healing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> asked{0};
        options_.first_delay = 0.01;
        options_.max_delay = 0.01;
        options_.login_refused = [&] {
            ++asked;
            return c.answer();
        };
        auto keeper = make_keeper();
        service_->stop_tunnel();
        ASSERT_TRUE(
            eventually([&] { return asked >= 3 || keeper->health() == SessionHealth::refused; }));
        if (c.after == SessionHealth::refused) {
            EXPECT_TRUE(eventually([] { return keeper_threads() == 0; }));
            EXPECT_EQ(asked, 1);
        }
        EXPECT_EQ(keeper->health(), c.after);
        EXPECT_EQ(keeper->current(), nullptr);
        keeper->stop();
        service_->restart_tunnel();
    }
}

// stop() cuts an attempt short that a silent server would hold for its whole time-out: the
// thread is gone, the half-open WebSocket closed, and the keeper hands out only the ended
// session, which refuses every open.
TEST_F(SessionKeeperTest, StopEndsAnAttemptUnderWayAndLeavesNothingBehind) {
    TcpListener silent("127.0.0.1", 0, 4);
    options_.first_delay = 0.01;
    // Far longer than stop() waits for the thread.
    auto keeper = make_keeper("ws://127.0.0.1:" + std::to_string(silent.port()) + "/tunnel", 60);
    service_->stop_tunnel();
    std::unique_ptr<TcpSocket> attempt;
    for (int i = 0; i < 250 && !attempt; ++i) attempt = silent.accept(0.02);
    ASSERT_TRUE(attempt) << "the keeper tried again";
    EXPECT_EQ(keeper->health(), SessionHealth::healing);

    keeper->stop();
    EXPECT_EQ(keeper->health(), SessionHealth::none);
    // The thread ends on its own; a 60 s attempt that stop() did not cut would hold it.
    EXPECT_TRUE(eventually([] { return keeper_threads() == 0; }));
    attempt->settimeout(3.0);
    char buf[64];
    std::size_t got = 1;
    try {
        while ((got = attempt->recv(buf, sizeof buf)) > 0) {
        }
    } catch (const ProxyError&) {
        got = 0;  // reset: closed all the same
    }
    EXPECT_EQ(got, 0u);
    const auto ended = keeper->current();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->over());
    EXPECT_THROW(ended->open_stream("127.0.0.1", service_->api_port(), 3), ProxyError);
}

}  // namespace
