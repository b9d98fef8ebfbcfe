// What the request layer writes to the log about a failed request: its cause, none of its
// secrets.
#include <gtest/gtest.h>

#include "api_fixture.h"
#include "client/api/api_error.h"
#include "client/api/request.h"
#include "client/api/session_store.h"
#include "client/file_text.h"
#include "client/log/log.h"
#include "client/log/redact.h"

using test_support::ScriptedReply;

struct RequestLogTest : api_test::ApiFixture {
    void TearDown() override {
        client::log::stop();
        client::log::forget_secrets_for_testing();
        api_test::ApiFixture::TearDown();
    }
};

TEST_F(RequestLogTest, AFailedAnswerIsLoggedWithItsStatusAndWithoutTheTokenItQuotes) {
    ASSERT_TRUE(client::log::start({.folder = data_dir() / "logs"}));
    client::api::save_session("sess-7c1e9a44d2", "demo");
    serve({ScriptedReply{500, R"({"detail":"bad session sess-7c1e9a44d2, password=pw-1234"})"},
           ScriptedReply{502, "<html>gateway for sess-7c1e9a44d2</html>"}});
    for (int i = 0; i < 2; ++i) {
        try {
            client::api::request("GET", "/vpn/config");
            ADD_FAILURE() << "no error";
        } catch (const client::api::ApiError& e) {
            // The text the user sees goes to the log the way the screens hand it on.
            client::log::error(std::string("connect failed: ") + e.what());
        }
    }
    ASSERT_TRUE(client::log::flush());
    const std::string log = *client::read_file_text(data_dir() / "logs" / "PeloraVPN.log");
    EXPECT_NE(log.find("GET /vpn/config: answered, HTTP 500"), std::string::npos) << log;
    EXPECT_NE(log.find("HTTP 502"), std::string::npos) << log;
    EXPECT_NE(log.find("connect failed: "), std::string::npos) << log;
    EXPECT_EQ(log.find("sess-7c1e9a44d2"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw-1234"), std::string::npos) << log;
}
