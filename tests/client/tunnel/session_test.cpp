#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/per_connection.h"
#include "client/tunnel/session.h"
#include "script_server.h"
#include "test_util.h"

namespace client::proxy {
namespace {

using nlohmann::json;
using ws_test::error_text;
using ws_test::Message;
using ws_test::quick;
using ws_test::read_all;
using ws_test::ScriptConn;
using ws_test::ScriptServer;

// Builds a binary data message: four bytes of stream id as put_stream_id lays them out, then the
// payload.
std::string frame(std::uint32_t id, std::string_view payload) {
    std::string out(4, '\0');
    put_stream_id(out.data(), id);
    out += payload;
    return out;
}

// A session server: answers the set-up, records what the client sends after it, and hands
// every "open" to on_open (by default answered with "opened").
struct SessionServer {
    // Indexed by connection attempt; the last answer repeats for later attempts.
    std::vector<std::string> answers{R"({"op": "ok", "mode": "session"})"};
    std::function<void(ScriptConn&, std::uint32_t)> on_open = [](ScriptConn& c, std::uint32_t id) {
        c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
    };
    bool echo = false;

    // Guards firsts and received, which the connection threads fill while the test thread reads.
    // The other settings are made before the server starts.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> firsts;
    std::vector<Message> received;

    ws_test::Script script() {
        return [this](ScriptConn& c) {
            auto first = c.read();
            if (!first) return;
            std::size_t attempt;
            {
                std::lock_guard lock(mutex);
                // Numbers the connections in the order their first messages are recorded. With two
                // answers, attempts 0 and 1 get one each; with one answer, attempt 1 is clamped
                // back to index 0.
                attempt = firsts.size();
                firsts.push_back(first->data);
            }
            const std::string& answer = answers[std::min(attempt, answers.size() - 1)];
            if (answer.empty()) {
                // Never answers but keeps reading, so the connection stays open until the client
                // gives up.
                while (c.read()) {
                }
                return;
            }
            c.write_text(answer);
            while (auto m = c.read()) {
                {
                    std::lock_guard lock(mutex);
                    // Recorded before it is handled, so once a client has seen a reply, the
                    // message that caused it is already in received.
                    received.push_back(*m);
                }
                cv.notify_all();
                if (!m->binary) {
                    const auto j = json::parse(m->data);
                    if (j["op"] == "open") on_open(c, j["id"].get<std::uint32_t>());
                } else if (echo) {
                    c.write_binary(m->data);
                }
            }
        };
    }

    // The first n messages after the set-up, once they have arrived.
    std::vector<Message> wait_for(std::size_t n) {
        std::unique_lock lock(mutex);
        // Returns everything recorded so far, which can be more than n, or fewer when ten seconds
        // pass first.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return received.size() >= n; });
        return received;
    }
};

class WsSessionTest : public ::testing::Test {
  protected:
    // The encoding choice is global and outlives a session, so each test starts with none made.
    void SetUp() override { WS_USE_B64 = WsEncoding::unset; }
};

TEST_F(WsSessionTest, StartTriesBinaryThenBase64) {
    struct Case {
        std::vector<std::string> answers;
        std::size_t connections;
        bool b64;
    } cases[] = {
        {{R"({"op": "ok", "mode": "session"})"}, 1, false},
        // The server may pick base64 on the binary attempt.
        {{R"({"op": "ok", "mode": "session", "encoding": "b64"})"}, 1, true},
        {{R"({"op": "ok"})", R"({"op": "ok", "mode": "session"})"}, 2, true},
        {{"not json", R"({"op": "ok", "mode": "session"})"}, 2, true},
    };
    for (const auto& c : cases) {
        SessionServer s;
        s.answers = c.answers;
        ScriptServer server(s.script());
        WsSession session(" " + server.url() + " ", " tok+en ", quick());
        session.start(5.0);
        EXPECT_EQ(session.use_b64(), c.b64) << c.answers[0];
        EXPECT_EQ(WS_USE_B64, c.b64 ? WsEncoding::b64 : WsEncoding::plain);
        ASSERT_EQ(s.firsts.size(), c.connections);
        EXPECT_EQ(s.firsts[0], R"({"op": "session", "credit": 524288, "end": true})");
        if (c.connections == 2) {
            EXPECT_EQ(s.firsts[1],
                      R"({"op": "session", "encoding": "b64", "credit": 524288, "end": true})");
        }
        EXPECT_EQ(server.targets()[0], "/tunnel?token=tok%2Ben");
        session.stop();
    }
}

TEST_F(WsSessionTest, StartFailures) {
    struct Case {
        std::vector<std::string> answers;
        double grace;
        std::string expected;
    } cases[] = {
        {{R"({"op": "error"})", R"({"op": "error", "message": "会话已满"})"}, 0.5, "会话已满"},
        {{R"({"op": "ok"})", R"({"op": "ok", "mode": "stream"})"}, 0.5, "会话模式不可用"},
        // Silent: the second attempt's own time-out, or the start wait when that is shorter.
        {{""}, 5.0, "timed out"},
        {{""}, 0.1, "WebSocket 会话建立超时"},
    };
    for (const auto& c : cases) {
        SessionServer s;
        s.answers = c.answers;
        ScriptServer server(s.script());
        WsOptions o = quick();
        o.ready_grace = c.grace;
        WsSession session(server.url(), "t", o);
        EXPECT_EQ(error_text([&] { session.start(0.3); }), c.expected);
        EXPECT_TRUE(session.over());
        // A failed start must not leave an encoding behind, which also gives the next case a fresh
        // beginning.
        EXPECT_EQ(WS_USE_B64, WsEncoding::unset);
    }
}

TEST_F(WsSessionTest, StreamsOpenRelayAndClose) {
    SessionServer s;
    s.echo = true;
    ScriptServer server(s.script());
    WsSession session(server.url(), "t", quick());
    session.start(5.0);
    auto a = session.open_stream("a.example", 80);
    auto b = session.open_stream("b.example", 443);
    // Ids count up from 1 in the order of opening.
    EXPECT_EQ(static_cast<MuxStreamSocket&>(*a).stream_id(), 1u);
    EXPECT_EQ(static_cast<MuxStreamSocket&>(*b).stream_id(), 2u);
    a->sendall("to a");
    b->sendall("to b");
    char buf[16];
    // Stream b is read first although a's echo was sent first, so each stream has to keep its own
    // data and not hold up the other.
    ASSERT_EQ(b->recv(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "to b");
    ASSERT_EQ(a->recv(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "to a");
    a->close();
    // Five messages: the opens at 0 and 1, the data at 2 and 3, the close at 4. Both echoes were
    // read before the close, so the data messages were recorded earlier.
    const auto got = s.wait_for(5);
    EXPECT_EQ(got[0].data, R"({"op": "open", "id": 1, "host": "a.example", "port": 80})");
    EXPECT_EQ(got[1].data, R"({"op": "open", "id": 2, "host": "b.example", "port": 443})");
    EXPECT_EQ(got[4].data, R"({"op": "close", "id": 1})");
    // Only b is left.
    EXPECT_EQ(session.stream_entries(), 1u);
    session.stop();
}

TEST_F(WsSessionTest, OpenRefusals) {
    struct Case {
        std::string answer;  // to stream 1; empty: none
        std::string expected;
    } cases[] = {
        {R"({"op": "error", "id": 1, "message": "connection refused"})", "connection refused"},
        {R"({"op": "error", "id": "1"})", "connect failed"},
        {"", "代理流建立超时"},
    };
    for (const auto& c : cases) {
        SessionServer s;
        s.on_open = [&](ScriptConn& conn, std::uint32_t) {
            // An answer for a stream nobody opened changes nothing.
            conn.write_text(R"({"op": "opened", "id": 9})");
            if (!c.answer.empty()) conn.write_text(c.answer);
        };
        ScriptServer server(s.script());
        WsSession session(server.url(), "t", quick());
        session.start(5.0);
        EXPECT_EQ(error_text([&] { session.open_stream("h", 1, 0.5); }), c.expected);
        EXPECT_EQ(session.stream_entries(), 0u);
        // The failed stream is closed towards the server.
        EXPECT_EQ(s.wait_for(2)[1].data, R"({"op": "close", "id": 1})");
        session.stop();
    }
}

TEST_F(WsSessionTest, ReaderIgnoresWhatItCannotUseAndDrainsBeforeClosed) {
    SessionServer s;
    s.on_open = [](ScriptConn& c, std::uint32_t id) {
        c.write_text(R"({"op": "opened", "id": 1})");
        if (id != 1) return;
        c.write_binary(std::string("\0\0\1", 3));
        c.write_binary(frame(1, ""));
        c.write_binary(frame(7, "nobody"));
        c.write_text(R"({"op": "whatever", "id": 1})");
        c.write_binary(frame(1, "payload"));
        c.write_binary(frame(1, " and more"));
        c.write_text(R"({"op": "closed", "id": 1})");
    };
    ScriptServer server(s.script());
    WsSession session(server.url(), "t", quick());
    session.start(5.0);
    auto stream = session.open_stream("h", 1);
    EXPECT_EQ(read_all(*stream), "payload and more");
    EXPECT_FALSE(session.over());
    stream->close();
    EXPECT_EQ(s.wait_for(2)[1].data, R"({"op": "close", "id": 1})");
    session.stop();
}

// Only a broken WebSocket ends a session: a message it cannot use is dropped, and one that
// breaks a stream's bytes ends that stream alone.
TEST_F(WsSessionTest, BadMessagesLeaveTheSessionRunning) {
    const std::vector<std::pair<const char*, std::string>> garbage = {
        {"text", "not json{"},
        {"text", "[1, 2, 3]"},
        {"text", R"({"op": "opened", "id": "x1"})"},
        {"text", R"({"op": "closed", "id": -5})"},
        {"text", R"({"op": "error", "id": 99999999999})"},
        {"text", R"({"op": "bogus", "id": 1})"},
        {"binary", std::string("\0\0", 2)},
        {"binary", frame(77, "for nobody")},
    };
    for (const auto& [kind, bad] : garbage) {
        SessionServer s;
        s.on_open = [&, kind = std::string(kind), bad = bad](ScriptConn& c, std::uint32_t id) {
            c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
            kind == "text" ? c.write_text(bad) : c.write_binary(bad);
            c.write_binary(frame(id, "alive"));
        };
        ScriptServer server(s.script());
        WsSession session(server.url(), "t", quick());
        session.start(5.0);
        auto stream = session.open_stream("h", 1);
        char buf[16];
        ASSERT_EQ(stream->recv(buf, sizeof buf), 5u) << bad;
        EXPECT_EQ(std::string(buf, 5), "alive");
        EXPECT_FALSE(session.over()) << bad;
        session.stop();
    }

    // Bytes that cannot be used leave a hole in their stream: it breaks (its reader gets an
    // error, not end of stream) and the server hears of it; another stream goes on.
    struct Broken {
        const char* answer;
        const char* bad;
        const char* good;  // "ok" for stream 2
    } broken_cases[] = {
        {R"({"op": "ok", "mode": "session", "encoding": "b64"})",
         R"({"op": "data", "id": 1, "data": "@@@"})", R"({"op": "data", "id": 2, "data": "b2s="})"},
        {R"({"op": "ok", "mode": "session"})", R"({"op": "data", "id": 1, "data": "aGk="})", ""},
    };
    for (const auto& b : broken_cases) {
        SCOPED_TRACE(b.bad);
        SessionServer s;
        s.answers = {b.answer};
        s.on_open = [&b](ScriptConn& c, std::uint32_t id) {
            c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
            if (id != 2) return;
            c.write_text(b.bad);
            if (*b.good) {
                c.write_text(b.good);
            } else {
                c.write_binary(frame(2, "ok"));
            }
        };
        ScriptServer server(s.script());
        WsSession session(server.url(), "t", quick());
        session.start(5.0);
        auto broken = session.open_stream("h", 1);
        auto fine = session.open_stream("h", 2);
        char buf[16];
        ASSERT_EQ(fine->recv(buf, sizeof buf), 2u);
        EXPECT_EQ(std::string(buf, 2), "ok");
        EXPECT_THROW(broken->recv(buf, sizeof buf), ProxyError);
        EXPECT_EQ(s.wait_for(3)[2].data, R"({"op": "close", "id": 1})");
        EXPECT_FALSE(session.over());
        session.stop();
    }
}

// Each case queues its items while the hub is held, so the writer finds them all at once and the
// split into messages does not depend on timing. The ids need no open stream here.
TEST_F(WsSessionTest, BatchingMergesPerStreamInOrder) {
    struct Case {
        const char* name;
        std::function<void(WsSession&)> queue;
        std::vector<std::string> expected;  // frames as "id:payload", control texts as they are
        std::size_t max_message = 4194304;
    };
    std::string hundred, first64;
    for (int i = 0; i < 100; ++i) hundred += std::to_string(i % 10);
    first64 = hundred.substr(0, 64);
    const Case cases[] = {
        {"two streams",
         [](WsSession& s) {
             s.send_stream(1, "A");
             s.send_stream(2, "B");
             s.send_stream(1, "C");
         },
         {"1:AC", "2:B"}},
        {"a close goes back behind later data",
         [](WsSession& s) {
             s.send_stream(1, "A");
             s.close_stream(2);
             s.send_stream(1, "B");
         },
         {"1:A", "1:B", R"({"op": "close", "id": 2})"}},
        {"at most 64 items",
         [](WsSession& s) {
             for (int i = 0; i < 100; ++i) s.send_stream(1, std::to_string(i % 10));
         },
         {"1:" + first64, "1:" + hundred.substr(64)}},
        {"no message beyond the peer's cap",
         [](WsSession& s) {
             s.send_stream(1, std::string(600, 'x'));
             s.send_stream(1, std::string(600, 'y'));
         },
         {"1:" + std::string(600, 'x'), "1:" + std::string(600, 'y')},
         1000},
    };
    for (const auto& c : cases) {
        SessionServer s;
        ScriptServer server(s.script());
        WsOptions o = quick();
        o.max_message = c.max_message;
        WsSession session(server.url(), "t", o);
        session.start(5.0);
        ws_test::hold_hub([&] { c.queue(session); });
        std::vector<std::string> got;
        for (const auto& m : s.wait_for(c.expected.size())) {
            // Turns a frame back into "id:payload" by cutting off its four id bytes.
            got.push_back(m.binary ? std::to_string(get_stream_id(m.data.data())) + ":" +
                                         m.data.substr(4)
                                   : m.data);
        }
        EXPECT_EQ(got, c.expected) << c.name;
        session.stop();
    }
}

TEST_F(WsSessionTest, Base64SessionCarriesDataAsJson) {
    SessionServer s;
    s.answers = {R"({"op": "ok", "mode": "session", "encoding": "b64"})"};
    s.on_open = [](ScriptConn& c, std::uint32_t id) {
        c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
        c.write_text(R"({"op": "data", "id": )" + std::to_string(id) + R"(, "data": "aGk="})");
        // Binary frames are accepted in either encoding.
        c.write_binary(frame(id, "!"));
    };
    ScriptServer server(s.script());
    WsSession session(server.url(), "t", quick());
    session.start(5.0);
    auto stream = session.open_stream("h", 1);
    char buf[8];
    std::string got;
    // The two server messages may arrive in one recv or in two, so bytes are collected until all
    // three are there.
    while (got.size() < 3) {
        const std::size_t n = stream->recv(buf, sizeof buf);
        ASSERT_GT(n, 0u);
        got.append(buf, n);
    }
    EXPECT_EQ(got, "hi!");
    ws_test::hold_hub([&] {
        stream->sendall("ab");
        stream->sendall("c");
    });
    // The pieces are joined to "abc" before encoding, which gives one message; encoding each piece
    // alone would give padded parts.
    EXPECT_EQ(s.wait_for(2)[1].data, R"({"op": "data", "id": 1, "data": "YWJj"})");
    session.stop();
}

TEST_F(WsSessionTest, SessionEndedByTheServer) {
    SessionServer s;
    std::atomic<int> opens{0};
    s.on_open = [&](ScriptConn& c, std::uint32_t id) {
        c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
        c.write_binary(frame(id, "last words"));
        if (++opens == 2) c.close();
    };
    ScriptServer server(s.script());
    WsSession session(server.url(), "t", quick());
    session.start(5.0);
    auto a = session.open_stream("h", 1);
    auto b = session.open_stream("h", 2);
    // What arrived before the end is still read, then the break: a lost session is no end
    // of stream.
    for (auto* stream : {a.get(), b.get()}) {
        char buf[64];
        std::string got;
        EXPECT_THROW(while (std::size_t n = stream->recv(buf, sizeof buf)) got.append(buf, n),
                     ProxyError);
        EXPECT_EQ(got, "last words");
    }
    EXPECT_TRUE(session.over());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_text([&] { session.open_stream("h", 3, 20.0); }), "代理流建立超时");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    a->close();
    b->close();
    EXPECT_EQ(session.stream_entries(), 0u);
}

#if defined(_WIN32)
constexpr bool WINDOWS_BUILD = true;
#else
constexpr bool WINDOWS_BUILD = false;
#endif

// The peer is gone when a write makes no progress for the idle limit, although the
// connection stays open.
TEST_F(WsSessionTest, AWriteWithoutProgressEndsTheSession) {
    // Under Wine the stalled loopback write is not seen within the wait; unexplained so far.
    if (WINDOWS_BUILD) GTEST_SKIP() << "stalled writes are not reproduced under Wine";
    std::promise<void> released;
    auto release = released.get_future().share();
    // Uses its own script because SessionServer keeps reading, which would let the writes go on.
    ScriptServer server([release](ScriptConn& c) {
        if (!c.read()) return;
        c.write_text(R"({"op": "ok", "mode": "session"})");
        if (!c.read()) return;  // the open
        c.write_text(R"({"op": "opened", "id": 1})");
        release.wait();  // reads nothing more
    });
    WsOptions o = quick();
    o.idle_timeout = 0.6;
    WsSession session(server.url(), "t", o);
    session.start(5.0);
    auto stream = session.open_stream("h", 1);
    std::thread sender([&] {
        // More than the socket buffers hold, so that the writes stall.
        const std::string block(512 * 1024, 'u');
        try {
            // Up to 64 blocks of 512 KiB, 32 MiB in all.
            for (int i = 0; i < 64 && !session.over(); ++i) stream->sendall(block);
        } catch (const ProxyError&) {
            // A wait for room beyond the stream's time-out: the session is checked below.
        }
    });
    // Polls for at least ten seconds, far beyond the idle limit of 0.6.
    for (int i = 0; i < 1000 && !session.over(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Not an assertion that returns: the sender must be joined and the script released below,
    // whatever the result.
    EXPECT_TRUE(session.over());
    // Stopping releases a sender still waiting for room.
    session.stop();
    sender.join();
    // Has to happen before the server is destroyed, because shutting down the socket does not wake
    // a script that waits on this future, and the join would hang.
    released.set_value();
}

TEST_F(WsSessionTest, StopEndsEveryStream) {
    SessionServer s;
    s.on_open = [](ScriptConn& c, std::uint32_t id) {
        c.write_text(R"({"op": "opened", "id": )" + std::to_string(id) + "}");
        c.write_binary(frame(id, "unread"));
    };
    ScriptServer server(s.script());
    auto session = std::make_shared<WsSession>(server.url(), "t", quick());
    session->start(5.0);
    std::vector<std::unique_ptr<StreamSocket>> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(session->open_stream("h", 1));
    s.wait_for(3);
    std::atomic<bool> woke_broken{false};
    std::thread reader([&] {
        char buf[1];
        // A reader blocked in recv wakes up to the break: a stopped session is no end of stream.
        try {
            while (streams[0]->recv(buf, 1)) {
            }
        } catch (const ProxyError&) {
            woke_broken = true;
        }
    });
    session->stop();
    reader.join();
    EXPECT_TRUE(woke_broken);
    for (auto& stream : streams) {
        char buf[16];
        EXPECT_THROW(stream->recv(buf, sizeof buf), ProxyError);
        EXPECT_NO_THROW(stream->sendall("dropped"));
        stream->close();
    }
    EXPECT_EQ(session->stream_entries(), 0u);
    EXPECT_THROW(session->open_stream("h", 1, 0.2), ProxyError);
    EXPECT_THROW(session->start(0.2), ProxyError);
    // The server sees the WebSocket close.
    for (int i = 0; i < 100 && server.active() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.active(), 0);
}

}  // namespace
}  // namespace client::proxy
