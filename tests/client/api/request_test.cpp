#include "client/api/request.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "api_fixture.h"
#include "client/api/api_error.h"
#include "client/api/session_store.h"
#include "client/json_text.h"
#include "support/env_vars.h"

namespace api_test {
namespace {

using client::api::ApiError;
using client::api::request;
using client::api::RequestOptions;
using nlohmann::ordered_json;
using std::chrono::milliseconds;
using test_support::ScriptedReply;

// Well below the 1000 ms delays scripted further down, so those run into the time-out while normal
// local answers have room.
constexpr double SHORT = 0.3;  // seconds

RequestOptions quick() {
    RequestOptions options;
    options.timeout = SHORT;
    return options;
}

// The ApiError request() throws, or none when it returned.
std::optional<ApiError> error_of(const std::string& method, const std::string& path,
                                 const RequestOptions& options) {
    // Only ApiError is turned into a value. Another kind of exception leaves the function and
    // fails the test.
    try {
        request(method, path, options);
    } catch (const ApiError& e) {
        return e;
    }
    return std::nullopt;
}

// The base is part of the message, so callers must pass the one that was set when the request was
// made.
std::string timeout_text(const std::string& base) {
    return "连接服务器超时，请检查网络或稍后重试（" + base + "）";
}
std::string connect_text(const std::string& base) {
    return "无法连接服务器，请确认 API 已启动（" + base + "）";
}

using RequestTest = ApiFixture;

TEST_F(RequestTest, AnswersFollowTheErrorRules) {
    const std::string html =
        "  <html><head><title>502 Bad Gateway</title></head><body><center><h1>502 Bad Gateway"
        "</h1></center><hr><center>nginx</center></body></html>";
    // Ten characters longer than the excerpt of 120 that an error message quotes.
    const std::string wide(130, 'x');
    std::string chinese;
    // Each of these characters takes three bytes in UTF-8. The expected excerpt holds 120
    // characters, or 360 bytes, so a cut that counted bytes would keep only 40 of them and fail.
    for (int i = 0; i < 130; ++i) chinese += "错";
    std::string chinese_120;
    for (int i = 0; i < 120; ++i) chinese_120 += "错";
    const std::string bad = "服务器响应异常（HTTP ";
    const std::string tail = "），请确认 Nginx/API 已配置：";

    struct Case {
        int status;
        std::string body;
        std::optional<ordered_json> answer;  // set: request returns it
        std::string message;
        // Stays empty when the body could not be used. The HTTP status is then only part of the
        // message text.
        std::optional<int> error_status;
        ordered_json data = ordered_json::object();
    };
    // Expected in two places: its message becomes the error text, and the whole object becomes the
    // error's data.
    const ordered_json limit = {{"code", "device_limit"},
                                {"message", "设备数已达上限"},
                                {"devices", ordered_json::array()}};
    // Statuses 400 to 599 are errors, so 600 returns its body like a success. An empty body is an
    // empty object on success and the general message on failure. From "detail" come a string as
    // it is, the msg of the first list entry, the message of an object, or 42 as "42"; whatever
    // gives no text falls back to the general message. The HTML excerpt is cut to 120 characters
    // before its two leading spaces are trimmed, which leaves 118.
    const Case cases[] = {
        {200, "", ordered_json::object(), "", {}},
        {200, R"({"token": "t", "n": [1]})", ordered_json{{"token", "t"}, {"n", {1}}}, "", {}},
        {201, "{}", ordered_json::object(), "", {}},
        {600, R"({"detail": "x"})", ordered_json{{"detail", "x"}}, "", {}},
        {500, "", {}, "请求失败", 500},
        {502, html, {}, bad + "502" + tail + html.substr(0, 120).substr(2), {}},
        {200, " \n\t ", {}, bad + "200" + tail + "空响应", {}},
        {200, "not json", {}, bad + "200" + tail + "not json", {}},
        {404, wide, {}, bad + "404" + tail + wide.substr(0, 120), {}},
        {502, chinese, {}, bad + "502" + tail + chinese_120, {}},
        {400, R"({"detail": "用户名已存在"})", {}, "用户名已存在", 400},
        {422,
         R"({"detail": [{"loc": ["body"], "msg": "邮箱格式不正确"}, {"msg": "x"}]})",
         {},
         "邮箱格式不正确",
         422},
        {422, R"({"detail": []})", {}, "请求失败", 422},
        {422, R"({"detail": [{"loc": 1}]})", {}, "请求失败", 422},
        {422, R"({"detail": ["text"]})", {}, "请求失败", 422},
        {409,
         client::to_json_text(ordered_json{{"detail", limit}}),
         {},
         "设备数已达上限",
         409,
         limit},
        {403, R"({"detail": {"code": "x"}})", {}, "请求失败", 403, ordered_json{{"code", "x"}}},
        {400, R"({"detail": null})", {}, "请求失败", 400},
        {404, R"({"other": 1})", {}, "请求失败", 404},
        {400, R"({"detail": 42})", {}, "42", 400},
        {599, R"({"detail": "last"})", {}, "last", 599},
        {503, "[1]", {}, "请求失败", 503},
        // A success must be an object; anything else is as unusable as a page that is not JSON.
        {200, "[1, 2]", {}, bad + "200" + tail + "[1, 2]", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        auto& server = serve({ScriptedReply{c.status, c.body}});
        // A row without an answer expects an ApiError, and then the text, status and data are all
        // compared.
        if (c.answer) {
            EXPECT_EQ(request("GET", "/x", quick()), *c.answer);
        } else {
            auto err = error_of("GET", "/x", quick());
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.message);
            EXPECT_EQ(err->status(), c.error_status);
            EXPECT_EQ(err->data(), c.data);
        }
        // An answer, whatever its status, is never asked for again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// An object answer whose "detail" holds `levels` nested arrays: levels + 1 in all.
std::string nested_detail(int levels) {
    // The object around the arrays is a level too: nested_detail(63) has 64 levels and is
    // accepted, nested_detail(64) has 65 and is refused.
    return R"({"detail": )" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// The number in each key keeps the keys distinct, so the object really has that many:
// wide_object(2) is {"k0":0,"k1":0}.
std::string wide_object(int keys) {
    std::string text = "{";
    for (int i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text + "}";
}

TEST_F(RequestTest, HostileAnswersAreRefusedWithAClearError) {
    const std::string refused = "服务器响应异常（HTTP ";
    const std::string too_deep = "）：JSON 嵌套超过 64 层";
    // A string that makes the whole body exactly `size` bytes.
    auto sized = [](std::size_t size) { return R"({"s": ")" + std::string(size - 9, 'x') + "\"}"; };
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string message;  // empty: the answer is accepted
    };
    const Case cases[] = {
        // 6 KB of nesting used to overflow a 1 MiB stack when the detail was copied.
        {"deep error", 422, nested_detail(3000), refused + "422" + too_deep},
        {"deep success", 200, nested_detail(200), refused + "200" + too_deep},
        {"deepest allowed", 400, nested_detail(63), "请求失败"},
        {"one level more", 400, nested_detail(64), refused + "400" + too_deep},
        // Width alone is no fault: 100,000 keys (1.3 MB) are an answer like any other.
        {"wide", 200, wide_object(100000), ""},
        {"largest allowed", 200, sized(client::api::MAX_ANSWER_BYTES), ""},
        {"one byte more", 200, sized(client::api::MAX_ANSWER_BYTES + 1),
         "服务器响应过大（超过 4 MiB）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& server = serve({ScriptedReply{c.status, c.body}});
        auto err = error_of("GET", "/x", quick());
        if (c.message.empty()) {
            EXPECT_FALSE(err) << err->message();
        } else {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->message(), c.message);
            EXPECT_EQ(err->status(), c.status >= 400 && c.message == "请求失败"
                                         ? std::optional<int>(c.status)
                                         : std::nullopt);
        }
        // A refused answer is an answer all the same: never asked for again.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(RequestTest, TransportFailuresAreRetriedOnceAndTheSecondDecides) {
    struct Case {
        const char* name;
        std::vector<ScriptedReply> script;
        bool timeout_text;
        std::size_t requests;
    };
    ScriptedReply slow_head{200, "{}"};
    slow_head.delay_before_head = milliseconds(1000);
    ScriptedReply stall_mid_body{200, R"({"padding": "0123456789"})"};
    stall_mid_body.delay_mid_body = milliseconds(1000);
    ScriptedReply hang_up;
    hang_up.close_without_answer = true;
    ScriptedReply slow_then_refuse = slow_head;
    // Runs while the first attempt is waiting for its answer, so the second finds no listener. The
    // lambda reads server_ when it is called, because serve() creates the server only later.
    slow_then_refuse.on_request = [this] { server_->close_listener(); };

    // A script of one reply serves both attempts. In the two mixed rows the text follows the
    // second failure: a hang-up and then a slow answer reads as a time-out, a time-out and then a
    // refused connection as a connection failure. In the last row the second attempt never reaches
    // the server, so it records one request.
    const Case cases[] = {
        {"two slow heads", {slow_head}, true, 2},
        {"two stalls mid-body", {stall_mid_body}, true, 2},
        {"two hang-ups", {hang_up}, false, 2},
        {"hang-up then slow", {hang_up, slow_head}, true, 2},
        {"time-out then refused", {slow_then_refuse}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto& server = serve(c.script);
        // A POST shows that the second attempt is not kept for reads.
        auto err = error_of("POST", "/auth/login", quick());
        ASSERT_TRUE(err);
        EXPECT_EQ(err->message(),
                  c.timeout_text ? timeout_text(server.base()) : connect_text(server.base()));
        EXPECT_EQ(err->status(), std::nullopt);
        EXPECT_TRUE(err->data().empty());
        EXPECT_EQ(server.requests().size(), c.requests);
        for (const auto& r : server.requests()) EXPECT_EQ(r.method, "POST");
    }
}

TEST_F(RequestTest, ConnectFailuresWithoutAServer) {
    const std::string refused =
        "http://127.0.0.1:" + std::to_string(test_support::refused_port()) + "/api";
    client::api::testing::set_api_base(refused);
    auto err = error_of("GET", "/x", quick());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), connect_text(refused));

    // A connect that hangs is a time-out, not a connection failure.
    test_support::StalledListener stalled;
    const std::string hanging = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/api";
    client::api::testing::set_api_base(hanging);
    err = error_of("GET", "/x", quick());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), timeout_text(hanging));
}

TEST_F(RequestTest, ASecondAttemptCanSucceed) {
    ScriptedReply slow{200, "{}"};
    slow.delay_before_head = milliseconds(1000);
    ScriptedReply hang_up;
    hang_up.close_without_answer = true;
    // The first attempt uses up the failing reply and the second gets the good one, so the caller
    // sees no error after either kind of failure.
    for (const auto& first : {slow, hang_up}) {
        auto& server = serve({first, ScriptedReply{200, R"({"ok": true})"}});
        EXPECT_EQ(request("GET", "/x", quick()), (ordered_json{{"ok", true}}));
        EXPECT_EQ(server.requests().size(), 2u);
    }
}

TEST_F(RequestTest, TheTimeOutBoundsEachWaitNotTheWholeExchange) {
    // Two waits of 0.35 s each stay under a 0.6 s time-out although together they exceed it.
    ScriptedReply slow{200, R"({"padding": "0123456789"})"};
    slow.delay_before_head = milliseconds(350);
    slow.delay_mid_body = milliseconds(350);
    auto& server = serve({slow});
    RequestOptions options;
    options.timeout = 0.6;
    EXPECT_EQ(request("GET", "/x", options), (ordered_json{{"padding", "0123456789"}}));
    // One request shows that neither wait counted as a time-out, since that would have led to a
    // second attempt.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(RequestTest, OtherFailuresAreReportedAtOnce) {
    // The chunk size "zz" is not a hexadecimal number, so the body cannot be decoded.
    ScriptedReply broken_chunks;
    broken_chunks.raw =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\nabc\r\n";
    ScriptedReply loop{302, ""};
    ScriptedReply truncated;
    // Promises 100 bytes and closes after four.
    truncated.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"a\"";
    struct Case {
        const char* name;
        ScriptedReply reply;
        std::size_t requests;
    };
    loop.headers = {{"Location", ""}};  // pointed at the server below
    // Neither broken reply is asked for twice, unlike a hang-up before any answer. The 31 requests
    // of the loop are the first one and the 30 redirects followed after it.
    const Case cases[] = {
        {"broken chunked encoding", broken_chunks, 1},
        {"body cut short", truncated, 1},
        {"too many redirects", loop, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedReply reply = c.reply;
        auto& server = serve({reply});
        // The server's address is known only once it runs, so the redirect target is filled in now
        // and the script set again. Working on a copy leaves the table row unchanged.
        for (auto& h : reply.headers) h.second = server.base() + "/loop";
        server.set_script({reply});
        auto err = error_of("GET", "/x", quick());
        ASSERT_TRUE(err);
        EXPECT_TRUE(err->message().starts_with("网络请求失败：")) << err->message();
        // Something must follow the prefix, but its wording is left open.
        EXPECT_GT(err->message().size(), std::string("网络请求失败：").size());
        EXPECT_EQ(server.requests().size(), c.requests);
    }

    // The port is above 65535, the highest there is, so no connection can even be tried. This too
    // is a general network failure and not the text for a server that is down.
    client::api::testing::set_api_base("http://127.0.0.1:99999/api");
    auto err = error_of("GET", "/x", quick());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->message().starts_with("网络请求失败：")) << err->message();
}

TEST_F(RequestTest, RedirectsAreFollowed) {
    // Starts with an empty script because the redirect needs the address of the running server.
    auto& server = serve({});
    server.set_script({ScriptedReply{302, "", {{"Location", server.base() + "/moved"}}},
                       ScriptedReply{200, R"({"at": "moved"})"}});
    EXPECT_EQ(request("GET", "/x", quick()), (ordered_json{{"at", "moved"}}));
    ASSERT_EQ(server.requests().size(), 2u);
    // The base already ends in /api, so "/moved" after it arrives as /api/moved.
    EXPECT_EQ(server.requests()[1].path, "/api/moved");
}

TEST_F(RequestTest, HeadersCarryTheTokenReadAfreshEachAttempt) {
    struct Case {
        std::optional<std::string> token;
        std::optional<std::string> authorization;
    };
    // An empty token counts as no token: the header is left out and not sent as a bare "Bearer ".
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"abc.def", "Bearer abc.def"},
    };
    for (const auto& c : cases) {
        // Removes the session of the row before, which the row without a token would otherwise
        // send.
        client::api::clear_session();
        if (c.token) client::api::save_session(*c.token, "u");
        auto& server = serve({ScriptedReply{200, "{}"}});
        request("GET", "/x", quick());
        const auto r = server.requests().at(0);
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        if (c.authorization) {
            EXPECT_EQ(r.headers.at("authorization"), *c.authorization);
        } else {
            EXPECT_FALSE(r.has_header("authorization"));
        }
    }

    // The session changes while the first attempt waits: the second carries the new token.
    client::api::save_session("old", "u");
    ScriptedReply slow{200, "{}"};
    slow.delay_before_head = milliseconds(1000);
    // The first request has already arrived with its headers when this saves the new token, and
    // its delay of a second then outlasts the time-out. Only an attempt that reads the session
    // again can send "new".
    slow.on_request = [] { client::api::save_session("new", "u"); };
    auto& server = serve({slow, ScriptedReply{200, "{}"}});
    request("POST", "/x", quick());
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].headers.at("authorization"), "Bearer old");
    EXPECT_EQ(server.requests()[1].headers.at("authorization"), "Bearer new");
}

TEST_F(RequestTest, QueryAndBodyGoOutEncoded) {
    auto& server = serve({ScriptedReply{200, "{}"}});
    RequestOptions options = quick();
    // Characters with a meaning in a query must be escaped, the slash included, so "b&c=d/"
    // becomes b%26c%3Dd%2F. The Chinese character goes out as its three UTF-8 bytes, %E7%94%B5.
    options.query = {{"q", "a b&c=d/电"}, {"n", "1"}};
    // "name" stands before "a" to show that the keys are sent as given and not sorted.
    options.json = ordered_json{{"name", "电脑"}, {"a", 1}, {"list", {true, nullptr}}};
    request("POST", "/auth/x", options);
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/auth/x");
    EXPECT_EQ(r.query, "q=a%20b%26c%3Dd%2F%E7%94%B5&n=1");
    EXPECT_EQ(r.body, R"({"name": "\u7535\u8111", "a": 1, "list": [true, null]})");
}

TEST_F(RequestTest, ProxiesFromTheEnvironmentAreIgnored) {
    const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::refused_port());
    const char* names[] = {"http_proxy",  "HTTP_PROXY", "https_proxy",
                           "HTTPS_PROXY", "ALL_PROXY",  "all_proxy"};
    // The address refuses connections, so a request that went through any of these proxies would
    // fail.
    for (const char* name : names) test_support::set_env(name, dead);
    // An exemption for the local address would let the request through directly and hide a client
    // that does obey the proxy variables.
    test_support::unset_env("no_proxy");
    test_support::unset_env("NO_PROXY");
    auto& server = serve({ScriptedReply{200, R"({"direct": true})"}});
    EXPECT_EQ(request("GET", "/x", quick()), (ordered_json{{"direct", true}}));
    // The environment belongs to the whole process, so the dead proxy must not stay for the tests
    // that follow.
    for (const char* name : names) test_support::unset_env(name);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/x");
}

}  // namespace
}  // namespace api_test
