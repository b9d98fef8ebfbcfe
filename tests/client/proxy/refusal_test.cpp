// Refusals reach clients that write a request in pieces and have no TCP_NODELAY, which makes
// the pieces arrive apart: the handlers read the request to its end before they answer, and
// drain before they close, so no reset can overtake the answer.
#include <gtest/gtest.h>

#include "client/proxy/http_handler.h"
#include "client/proxy/socks_handler.h"
#include "handler_harness.h"

using namespace client::proxy;
using namespace proxy_test;

namespace {

// Builds the ten-byte reply with the code in its second byte and an all-zero IPv4 address and
// port: socks_reply(7) is 5, 7, 0, 1 and six zeros.
std::string socks_reply(int code) { return bytes({5, code, 0, 1, 0, 0, 0, 0, 0, 0}); }

const char* const BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// The SOCKS requests are split after the bytes that already decide some refusals, so a handler
// that answered at once would leave the last piece unread.
TEST(Refusals, ArriveWholeBeforeACleanEnd) {
    struct Case {
        const char* name;
        HandlerHarness::Handler handler;
        std::vector<std::string> pieces;
        std::string answer;
    };
    // Version 5, one method offered, no authentication; the handler accepts it with 5, 0 before
    // any refusal.
    const std::string greeting = bytes({5, 1, 0});
    const Case cases[] = {
        {"bind",
         &handle_socks_client,
         {greeting, bytes({5, 2, 0, 1}), bytes({127, 0, 0, 1, 0, 80})},
         bytes({5, 0}) + socks_reply(7)},
        {"address type 2",
         &handle_socks_client,
         {greeting, bytes({5, 1, 0, 2}), bytes({1, 2, 3, 4, 0, 80})},
         bytes({5, 0}) + socks_reply(8)},
        {"failed dial",
         &handle_socks_client,
         {greeting, bytes({5, 1, 0, 3, 4}), "host" + bytes({0, 80})},
         bytes({5, 0}) + socks_reply(1)},
        {"failed dial with a body",
         &handle_http_client,
         {"POST http://h/ HTTP/1.1\r\nHost: h\r\nContent-Length: 200000\r\n\r\n",
          std::string(100000, 'b'), std::string(100000, 'c')},
         BAD_GATEWAY},
        {"failed connect with eager bytes",
         &handle_http_client,
         {"CONNECT h:443 HTTP/1.1\r\n\r\n", "client hello"},
         BAD_GATEWAY},
    };
    for (const auto& c : cases) {
        FakeDial dial;  // every dial fails
        HandlerHarness proxy(c.handler, dial.dialer());
        // Whether a reset overtakes the answer depends on timing, so one good round proves little.
        for (int round = 0; round < 20; ++round) {
            auto sock = connect_local(proxy.port());
            for (const auto& piece : c.pieces) sock->sendall(piece);
            std::string got;
            char buf[4096];
            // recv_all would swallow the error, so the loop is written out here to tell an orderly
            // end from a reset.
            bool clean = true;
            try {
                while (std::size_t n = sock->recv(buf, sizeof buf)) got.append(buf, n);
            } catch (const ProxyError&) {
                clean = false;
            }
            EXPECT_EQ(got, c.answer) << c.name << " round " << round;
            EXPECT_TRUE(clean) << c.name << " round " << round;
            // One failing round is enough; the remaining cases still run.
            if (got != c.answer || !clean) break;
        }
    }
}

}  // namespace
