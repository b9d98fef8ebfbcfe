#include <gtest/gtest.h>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/url.h"

namespace client::proxy {
namespace {

// Surrounding blanks, user information and the fragment are dropped, the host is lower-cased and
// loses its IPv6 brackets, and the query stays with the path. Missing ports become 80 for ws and
// 443 for wss.
TEST(WsUrl, PartsDefaultsAndRefusals) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* path;
    } cases[] = {
        {"  ws://Tunnel.example:8080/t?a=1 \n", "tunnel.example", 8080, "/t?a=1"},
        {"wss://tunnel.example", "tunnel.example", 443, "/"},
        {"ws://tunnel.example/x", "tunnel.example", 80, "/x"},
        {"WSS://[::1]:9443/ws", "::1", 9443, "/ws"},
        {"ws://user:pw@h:81/p#frag", "h", 81, "/p"},
        {"ws:///only-path", "", 80, "/only-path"},
    };
    for (const auto& c : cases) {
        const WsUrl url = parse_ws_url(c.url);
        EXPECT_EQ(url.host, c.host) << c.url;
        EXPECT_EQ(url.port, c.port) << c.url;
        EXPECT_EQ(url.path, c.path) << c.url;
    }
    // In turn: wrong scheme, no scheme, empty, port above 65535, a letter in the port, and an
    // unclosed bracket.
    for (const char* bad :
         {"http://h/x", "h:80", "", "ws://h:99999/", "ws://h:8o/", "ws://[::1/"}) {
        try {
            parse_ws_url(bad);
            ADD_FAILURE() << bad;
        } catch (const ProxyError& e) {
            EXPECT_STREQ(e.what(), "无效的 WebSocket 代理地址") << bad;
        }
    }
}

TEST(WsUrl, ConnectUrlAppendsThePercentEncodedToken) {
    struct Case {
        const char* url;
        const char* token;
        const char* expected;
    } cases[] = {
        {"ws://h/tunnel", "abc", "ws://h/tunnel?token=abc"},
        {" ws://h/tunnel?region=hk ", "a+b=", "ws://h/tunnel?region=hk&token=a%2Bb%3D"},
        {"ws://h", "x-y.z_~/ ?&\xC3\xA9", "ws://h?token=x-y.z_~/%20%3F%26%C3%A9"},
        // The fragment never leaves the client, so a token after it would be lost.
        {"ws://h/tunnel#top", "abc", "ws://h/tunnel?token=abc"},
        {"ws://h/t?a=1#x", "abc", "ws://h/t?a=1&token=abc"},
        {"ws://h/t#x?y", "abc", "ws://h/t?token=abc"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_connect_url(c.url, c.token), c.expected);
        // Parsing the result again shows that the token is in the part that gets requested.
        const std::string path = parse_ws_url(ws_connect_url(c.url, c.token)).path;
        EXPECT_NE(path.find("token="), std::string::npos) << c.url;
    }
}

TEST(WsCodec, Base64RoundTripAndRefusals) {
    // One, two and three bytes need two, one and no padding signs. The explicit length of 10 keeps
    // the zero byte at the front.
    for (std::string bytes : {std::string(), std::string("f"), std::string("fo"),
                              std::string("foo"), std::string("\0\xff\x10 binary", 10)}) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes);
    }
    EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
    // Missing padding, a character outside the alphabet, a single character (6 bits, less than a
    // byte), and padding at the start.
    for (const char* bad : {"aGVsbG8", "aGVs*G8=", "a===", "=aaa"}) {
        EXPECT_THROW(base64_decode(bad), ProxyError) << bad;
    }
}

TEST(WsCodec, TextConversions) {
    // Three kinds of invalid bytes go: a lone 0xff, a three-byte character cut after two, and an
    // encoded surrogate.
    EXPECT_EQ(utf8_drop_invalid("a\xff"
                                "b\xC3\xA9\xE4\xB8"
                                "c\xED\xA0\x80"),
              "ab\xC3\xA9"
              "c");
    // One byte per character; what does not fit in a byte is dropped.
    EXPECT_EQ(latin1_from_utf8("abc"), "abc");
    // é is U+00E9 and becomes the byte E9; the next character is U+4E2D, too large for a byte, and
    // disappears.
    EXPECT_EQ(latin1_from_utf8("\xC3\xA9\xE4\xB8\xAD!"), "\xE9!");
    EXPECT_EQ(parse_ws_json("{\"op\": \"ok\xff\"}", true)["op"], "ok");
    EXPECT_THROW(parse_ws_json("not json", false), ProxyError);
}

TEST(WsCodec, HostileMessagesAreRefusedWithTheirReason) {
    struct Case {
        std::string message;
        const char* error;
    } cases[] = {
        {std::string(5000, '[') + std::string(5000, ']'),
         "代理服务器消息格式无效：JSON 嵌套超过 64 层"},
        {"{\"op\": ", "代理服务器消息格式无效"},
    };
    for (const auto& c : cases) {
        for (bool binary : {false, true}) {
            try {
                parse_ws_json(c.message, binary);
                ADD_FAILURE() << c.error;
            } catch (const ProxyError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(WsCodec, StreamIds) {
    struct Case {
        const char* json;
        std::int64_t id;
    } cases[] = {{R"({"id": 7})", 7},
                 {R"({"id": "12"})", 12},
                 {R"({"id": ""})", 0},
                 {R"({"op": "x"})", 0},
                 {R"({"id": null})", 0},
                 {R"({"id": 3.0})", 3},
                 {R"({"id": 4294967295})", 4294967295}};
    for (const auto& c : cases) {
        EXPECT_EQ(json_stream_id(nlohmann::json::parse(c.json)), c.id) << c.json;
    }
    for (const char* bad : {R"({"id": "x1"})", R"({"id": 1.5})", R"({"id": true})"}) {
        EXPECT_THROW(json_stream_id(nlohmann::json::parse(bad)), ProxyError) << bad;
    }
    char frame[4];
    // Most significant byte first.
    put_stream_id(frame, 0x01020304);
    EXPECT_EQ(std::string(frame, 4), "\x01\x02\x03\x04");
    EXPECT_EQ(get_stream_id(frame), 0x01020304u);
}

}  // namespace
}  // namespace client::proxy
