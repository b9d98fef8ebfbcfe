/*
 * Runs the development tunnel service in-process and talks to its WebSocket port over real
 * loopback connections. The first message on a WebSocket picks what it does: a ping that only
 * checks access, a connect that ties it to one destination, or a session that carries many
 * numbered streams. Control messages are JSON text, while payload travels either as binary
 * messages or as base64 inside JSON, and most cases go through both. The fault cases restart the
 * service with switches set and then make new clients, because a restart replaces both the service
 * and the token that clients present.
 */
#include "random_text.h"
#include "service_fixture.h"
#include "ws_test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace {

using dev_service_test::EchoServer;
using dev_service_test::WsClient;
using nlohmann::json;

class TunnelTest : public ::testing::Test {
  protected:
    void SetUp() override { restart({}); }

    // The old service is destroyed before the next one is built, so the two never run side by
    // side. token_ changes too, so a client made before this call belongs to a service that is
    // gone; callers create their clients afterwards.
    void restart(const dev_service::Faults& faults) {
        service_.reset();
        auto o = dev_service_test::test_options();
        o.faults = faults;
        o.connect_timeout_ms = 2000;
        service_ = std::make_unique<dev_service::Service>(o);
        service_->start();
        token_ = service_->add_tunnel_token();
    }

    std::unique_ptr<WsClient> client(const std::string& token = "") {
        // An empty argument stands for the current token_, so this helper can't be used to present
        // an empty token.
        return std::make_unique<WsClient>(service_->ws_port(), token.empty() ? token_ : token);
    }

    // A session in the given encoding, its "ok" checked.
    std::unique_ptr<WsClient> session(bool b64 = false) {
        auto c = client();
        json hello = {{"op", "session"}};
        if (b64) hello["encoding"] = "b64";
        c->send_json(hello);
        json ok = c->read_json();
        // EXPECT rather than ASSERT, here and in b64_data: the fatal form returns without a value
        // and compiles only in functions returning void.
        EXPECT_EQ(ok["op"], "ok") << ok;
        EXPECT_EQ(ok["mode"], "session") << ok;
        return c;
    }

    json connect_msg(std::uint16_t port, bool b64 = false, const std::string& host = "127.0.0.1") {
        json m = {{"op", "connect"}, {"host", host}, {"port", port}};
        if (b64) m["encoding"] = "b64";
        return m;
    }

    // Opens stream 1 of a session, or the stream of a per-connection WebSocket.
    json open_msg(bool in_session, std::uint16_t port) {
        // The id is fixed at 1, so sending this message twice in one session asks for a stream
        // number that is already taken.
        return in_session ? json{{"op", "open"}, {"id", 1}, {"host", "127.0.0.1"}, {"port", port}}
                          : connect_msg(port);
    }

    static std::string b64_data(const json& msg) {
        std::string bytes;
        // A message without a "data" field is decoded as an empty string instead of throwing.
        EXPECT_TRUE(dev_service::base64_decode(msg.value("data", ""), bytes)) << msg;
        return bytes;
    }

    std::string http_get_connecttest() const {
        // HTTP/1.0 without keep-alive makes the server end the connection after its reply. The
        // callers depend on that: one reads until the WebSocket closes, the other waits for
        // "closed" on stream 3.
        return "GET /connecttest.txt HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    }

    std::unique_ptr<dev_service::Service> service_;
    std::string token_;
};

TEST_F(TunnelTest, PingChecksTheToken) {
    struct Case {
        const char* what;
        bool check_token;
        bool good_token;
        const char* op;
    } cases[] = {
        {"valid token", true, true, "ok"},
        {"wrong token", true, false, "error"},
        {"wrong token, not checked", false, false, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dev_service::Faults f;
        f.refuse_wrong_token = c.check_token;
        restart(f);
        // The handshake must succeed even with a wrong token, since the client's constructor
        // throws otherwise. The refusal comes later, as a JSON answer followed by a close.
        auto ws = client(c.good_token ? token_ : "not-a-token");
        ws->send_json({{"op", "ping"}});
        json answer = ws->read_json();
        EXPECT_EQ(answer["op"], c.op);
        if (std::string(c.op) == "error") {
            EXPECT_EQ(answer["message"], "代理认证失败，请重新登录");
            EXPECT_TRUE(ws->read().closed);
        }
    }
}

TEST_F(TunnelTest, LoginTokensOpenTheTunnelUntilLogout) {
    // The token comes from a login over the HTTP API, not from add_tunnel_token, so this ties the
    // two halves of the service together: a logout there must shut out new WebSockets here. What
    // happens to the WebSocket already open is not checked.
    std::string token = dev_service_test::login(*service_, "t@example.com", "dev-1");
    auto ws = client(token);
    ws->send_json({{"op", "ping"}});
    EXPECT_EQ(ws->read_json()["op"], "ok");
    ASSERT_EQ(
        dev_service_test::http("POST", service_->api_base() + "/auth/logout", "{}", token).status,
        200);
    auto after = client(token);
    after->send_json({{"op", "ping"}});
    EXPECT_EQ(after->read_json()["op"], "error");
}

TEST_F(TunnelTest, PerConnectionModeRelaysInBothEncodings) {
    EchoServer echo;
    for (bool b64 : {false, true}) {
        SCOPED_TRACE(b64 ? "base64" : "binary");
        auto ws = client();
        ws->send_json(connect_msg(echo.port(), b64));
        // The whole object is compared, so an additional key in the answer would fail the case.
        ASSERT_EQ(ws->read_json(), json({{"op", "ok"}}));
        // Polled, so the check doesn't depend on whether the counter rises before or after the
        // answer is sent.
        EXPECT_TRUE(
            dev_service_test::wait_until([&] { return service_->open_tunnel_streams() == 1; }));
        // Since 7 shares no factor with 256, the pattern runs through all 256 byte values before
        // it repeats: i = 36 gives 252, i = 37 gives 259, stored as 3. Zero bytes and sequences
        // that aren't valid UTF-8 are therefore relayed too, and 300000 bytes may well come back
        // in several pieces.
        std::string sent(300000, 'x');
        for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
        if (b64)
            ws->send_json({{"op", "data"}, {"data", dev_service::base64_encode(sent)}});
        else
            ws->send_binary(sent);
        std::string got;
        // The echo may be split anywhere, so pieces are collected until the size matches. Each
        // must use the encoding the connect message asked for.
        while (got.size() < sent.size()) {
            auto m = ws->read();
            ASSERT_FALSE(m.closed);
            ASSERT_EQ(m.binary, !b64);
            got += b64 ? b64_data(json::parse(m.data)) : m.data;
        }
        // EXPECT_TRUE on the comparison keeps 300000 bytes of payload out of the failure output.
        EXPECT_TRUE(got == sent);
        // Destroying the client closes its TCP socket without a WebSocket close frame, so the
        // stream must also end when a peer just vanishes.
        ws.reset();
        EXPECT_TRUE(
            dev_service_test::wait_until([&] { return service_->open_tunnel_streams() == 0; }));
    }
}

TEST_F(TunnelTest, PerConnectionModeEndsWithTheDestination) {
    auto ws = client();
    // The destination is the service's own HTTP port, which gives a known reply and then hangs up.
    ws->send_json(connect_msg(service_->api_port()));
    ASSERT_EQ(ws->read_json()["op"], "ok");
    ws->send_binary(http_get_connecttest());
    std::string reply;
    // Only a close ends this loop, so the end of the destination's connection has to be passed on
    // as the end of the WebSocket. The reply may span several messages.
    for (auto m = ws->read(); !m.closed; m = ws->read()) reply += m.data;
    EXPECT_NE(reply.find("200 OK"), std::string::npos) << reply;
    EXPECT_NE(reply.find("PeloraVPN connect test"), std::string::npos);
}

TEST_F(TunnelTest, RefusedConnectsAnswerError) {
    auto ws = client();
    ws->send_json(connect_msg(dev_service_test::closed_port()));
    json answer = ws->read_json();
    EXPECT_EQ(answer["op"], "error");
    // rfind with position 0 tests for a prefix. The text after it gives the cause and is left
    // open.
    EXPECT_EQ(answer["message"].get<std::string>().rfind("连接目标失败：", 0), 0u) << answer;
    EXPECT_TRUE(ws->read().closed);
}

TEST_F(TunnelTest, SessionModeOpensRelaysAndClosesStreams) {
    EchoServer echo;
    for (bool b64 : {false, true}) {
        SCOPED_TRACE(b64 ? "base64" : "binary");
        auto ws = session(b64);
        // A host name here and an address in the other opens, so name resolution is covered as
        // well.
        ws->send_json({{"op", "open"}, {"id", 1}, {"host", "localhost"}, {"port", echo.port()}});
        ws->send_json({{"op", "open"},
                       {"id", 2},
                       {"host", "127.0.0.1"},
                       {"port", dev_service_test::closed_port()}});
        // The id is sent as the string "3" but must come back as a number: get<int>() below throws
        // on a string.
        ws->send_json(
            {{"op", "open"}, {"id", "3"}, {"host", "127.0.0.1"}, {"port", service_->api_port()}});
        // The three opens may finish in any order, so the answers are gathered in a set, each as
        // its op and id joined, such as "error2".
        std::set<std::string> answers;
        for (int i = 0; i < 3; ++i) {
            json a = ws->read_json();
            answers.insert(a["op"].get<std::string>() + std::to_string(a["id"].get<int>()));
            if (a["op"] == "error") {
                EXPECT_EQ(a["message"].get<std::string>().rfind("连接目标失败：", 0), 0u);
            }
        }
        EXPECT_EQ(answers, (std::set<std::string>{"opened1", "error2", "opened3"}));

        auto send = [&](std::uint32_t id, const std::string& bytes) {
            if (b64)
                ws->send_json(
                    {{"op", "data"}, {"id", id}, {"data", dev_service::base64_encode(bytes)}});
            else
                ws->send_frame(id, bytes);
        };
        send(1, "ping one");
        send(3, http_get_connecttest());
        std::string one, three;
        bool three_closed = false;
        // Frames of both streams can interleave. The loop ends once the 8 bytes of "ping one" are
        // back and stream 3 has reported its end; its remaining data has to arrive before that
        // report.
        while (one.size() < 8 || !three_closed) {
            auto m = ws->read();
            ASSERT_FALSE(m.closed);
            std::uint32_t id = 0;
            std::string bytes;
            if (m.binary) {
                ASSERT_FALSE(b64);
                bytes = dev_service_test::frame_payload(m.data, id);
            } else {
                json j = json::parse(m.data);
                if (j["op"] == "closed") {
                    EXPECT_EQ(j["id"], 3);
                    three_closed = true;
                    continue;
                }
                ASSERT_EQ(j["op"], "data") << j;
                id = j["id"];
                bytes = b64_data(j);
            }
            (id == 1 ? one : three) += bytes;
        }
        EXPECT_EQ(one, "ping one");
        EXPECT_NE(three.find("PeloraVPN connect test"), std::string::npos);
        // Stream 2 never opened and stream 3 has ended, which leaves stream 1.
        EXPECT_EQ(service_->open_tunnel_streams(), 1);
        ws->send_json({{"op", "close"}, {"id", 1}});
        EXPECT_TRUE(
            dev_service_test::wait_until([&] { return service_->open_tunnel_streams() == 0; }));
    }
}

TEST_F(TunnelTest, SessionCarriesAThousandStreams) {
    EchoServer echo;
    auto ws = session();
    constexpr int kStreams = 1000;
    // All opens are sent before any answer is read, so the service must cope with a long queue of
    // requests from a client that isn't reading yet.
    for (int id = 1; id <= kStreams; ++id)
        ws->send_json({{"op", "open"}, {"id", id}, {"host", "127.0.0.1"}, {"port", echo.port()}});
    int opened = 0;
    while (opened < kStreams) {
        json a = ws->read_json();
        ASSERT_EQ(a["op"], "opened") << a;
        ++opened;
    }
    EXPECT_EQ(service_->open_tunnel_streams(), kStreams);
    // Each payload names its own stream, "s42" for stream 42, so bytes delivered to the wrong
    // stream show up as a mismatch.
    for (int id = 1; id <= kStreams; ++id) ws->send_frame(id, "s" + std::to_string(id));
    std::set<std::uint32_t> echoed;
    while (echoed.size() < kStreams) {
        auto m = ws->read();
        ASSERT_TRUE(m.binary && !m.closed);
        std::uint32_t id = 0;
        std::string payload = dev_service_test::frame_payload(m.data, id);
        EXPECT_EQ(payload, "s" + std::to_string(id));
        echoed.insert(id);
    }
    // Dropping the one WebSocket must end all thousand streams, though none was closed by a
    // message.
    ws.reset();
    EXPECT_TRUE(dev_service_test::wait_until([&] { return service_->open_tunnel_streams() == 0; }));
}

TEST_F(TunnelTest, SessionFaults) {
    struct Case {
        const char* what;
        dev_service::Faults faults;
        json binary_answer, b64_answer;  // expected op/encoding, null: only "op" checked
    };
    dev_service::Faults refuse, b64_only, announce;
    refuse.refuse_session = true;
    b64_only.session_b64_only = true;
    // With this fault a client that asked for binary is still told "b64", as the last row expects.
    announce.session_answer_b64 = true;
    Case cases[] = {
        {"healthy",
         {},
         {{"op", "ok"}, {"mode", "session"}},
         {{"op", "ok"}, {"mode", "session"}, {"encoding", "b64"}}},
        {"refuse session",
         refuse,
         {{"op", "error"}, {"message", "会话模式不可用"}},
         {{"op", "error"}, {"message", "会话模式不可用"}}},
        {"base64 only",
         b64_only,
         {{"op", "error"}, {"message", "会话模式仅支持 base64 编码"}},
         {{"op", "ok"}, {"mode", "session"}, {"encoding", "b64"}}},
        {"announce base64",
         announce,
         {{"op", "ok"}, {"mode", "session"}, {"encoding", "b64"}},
         {{"op", "ok"}, {"mode", "session"}, {"encoding", "b64"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart(c.faults);
        for (bool b64 : {false, true}) {
            auto ws = client();
            json hello = {{"op", "session"}};
            if (b64) hello["encoding"] = "b64";
            ws->send_json(hello);
            // Whole answers are compared: the healthy binary answer must carry no "encoding" key
            // at all, while the base64 one must.
            EXPECT_EQ(ws->read_json(), b64 ? c.b64_answer : c.binary_answer);
        }
    }
}

TEST_F(TunnelTest, OpenFaults) {
    EchoServer echo;
    dev_service::Faults refuse, delay;
    refuse.refuse_open = true;
    delay.delay_open_ms = 300;

    restart(refuse);
    // Only opens are refused under this fault, so the session itself still starts. The error names
    // the stream in a session and has no id on a per-connection WebSocket.
    auto ws = session();
    ws->send_json(open_msg(true, echo.port()));
    EXPECT_EQ(ws->read_json(),
              json({{"op", "error"}, {"id", 1}, {"message", "服务端拒绝建立连接"}}));
    auto single = client();
    single->send_json(connect_msg(echo.port()));
    EXPECT_EQ(single->read_json(), json({{"op", "error"}, {"message", "服务端拒绝建立连接"}}));

    restart(delay);
    for (bool in_session : {true, false}) {
        SCOPED_TRACE(in_session ? "session" : "per connection");
        auto c = in_session ? session() : client();
        // Taken after the session has been set up, so only the open is timed. There is just a
        // lower bound, which a slow machine can't break.
        auto start = std::chrono::steady_clock::now();
        c->send_json(open_msg(in_session, echo.port()));
        EXPECT_EQ(c->read_json()["op"], in_session ? "opened" : "ok");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    }
}

TEST_F(TunnelTest, CloseFaultsEndTheWebSocket) {
    EchoServer echo;
    dev_service::Faults after_bytes, after_time;
    after_bytes.close_ws_after_bytes = 1000;
    after_time.close_ws_after_ms = 200;

    restart(after_bytes);
    for (bool in_session : {true, false}) {
        SCOPED_TRACE(in_session ? "session" : "per connection");
        auto c = in_session ? session() : client();
        c->send_json(open_msg(in_session, echo.port()));
        ASSERT_EQ(c->read_json()["op"], in_session ? "opened" : "ok");
        std::size_t received = 0;
        bool closed = false;
        // Each round sends 300 bytes and waits for one message, so the limit of 1000 is passed
        // within four rounds if only one direction counts (4 * 300 = 1200). The cap of ten keeps
        // the loop finite if the close never comes.
        for (int i = 0; i < 10 && !closed; ++i) {
            in_session ? c->send_frame(1, std::string(300, 'b'))
                       : c->send_binary(std::string(300, 'b'));
            auto m = c->read();
            closed = m.closed;
            received += m.data.size();
        }
        EXPECT_TRUE(closed || c->read().closed);
        // Leaves room for four whole echoes, 4 * 304 = 1216 bytes with the session's stream ids,
        // but not for five.
        EXPECT_LT(received, 1500u);
    }

    restart(after_time);
    auto c = session();
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(c->read().closed);
    // The clock here starts after the session answer, when the service may already have been
    // counting for a while, so 150 ms is accepted for a fault set to 200.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(TunnelTest, BadInputIsRefusedAndTheServerGoesOn) {
    // First messages that pick no mode.
    for (const char* first : {"not json", "[1, 2]", "{\"op\": \"teleport\"}",
                              "{\"op\": \"connect\", \"host\": \"\", \"port\": 80}",
                              "{\"op\": \"connect\", \"host\": \"127.0.0.1\", \"port\": 70000}"}) {
        SCOPED_TRACE(first);
        auto ws = client();
        ws->send_text(first);
        EXPECT_EQ(ws->read_json()["op"], "error");
        EXPECT_TRUE(ws->read().closed);
    }
    // Inside a session the WebSocket stays up.
    EchoServer echo;
    auto ws = session();
    ws->send_text("garbage");
    EXPECT_EQ(ws->read_json()["op"], "error");
    ws->send_json({{"op", "warp"}, {"id", 5}});
    EXPECT_EQ(ws->read_json(),
              json({{"op", "error"}, {"id", 5}, {"message", "不支持的操作：warp"}}));
    ws->send_json({{"op", "open"}, {"id", -1}, {"host", "127.0.0.1"}, {"port", echo.port()}});
    EXPECT_EQ(ws->read_json()["message"], "无效的流编号");
    // Neither this message nor the frame for the unknown stream 77 may be answered: the next thing
    // read must be the "opened" of stream 1.
    ws->send_binary("abc");  // too short to name a stream
    ws->send_frame(77, "for nobody");
    ws->send_json(open_msg(true, echo.port()));
    EXPECT_EQ(ws->read_json(), json({{"op", "opened"}, {"id", 1}}));
    // Stream 1 is still open, so its number can't be used again.
    ws->send_json(open_msg(true, echo.port()));
    EXPECT_EQ(ws->read_json()["message"], "无效的流编号");
    // An oversized message ends only that WebSocket.
    ws->send_binary(std::string(5 * 1024 * 1024, 'z'));
    EXPECT_TRUE(ws->read().closed);

    // A plain GET without upgrade headers must get HTTP status 426, Upgrade Required, on the
    // WebSocket port.
    auto http = dev_service_test::run_curl(
        {"-o", "/dev/null", "-w", "%{http_code}",
         "http://127.0.0.1:" + std::to_string(service_->ws_port()) + "/tunnel"});
    EXPECT_EQ(http.out, "426");
    // A new client must still be served after everything above.
    auto ping = client();
    ping->send_json({{"op", "ping"}});
    EXPECT_EQ(ping->read_json()["op"], "ok");
}

}  // namespace
