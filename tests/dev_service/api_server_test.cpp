/*
 * Runs a dev_service::Service inside the test process and talks to it from outside, mostly as HTTP
 * requests sent through curl, then checks status, headers of the reply text and JSON fields. The
 * fixture starts a fresh service before each test, so accounts, tokens and faults do not leak
 * between tests. A test that needs other options calls start() again, which replaces the service
 * and its address. Tokens won by login or registration are passed into later requests, so the
 * order of calls within a test matters. The service object itself is used for ports, usage totals
 * and fault injection.
 */
#include "service_fixture.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using dev_service_test::http;
using nlohmann::json;

class ApiTest : public ::testing::Test {
  protected:
    // GoogleTest calls this before each test body, so a test with its own options starts a second
    // service that takes the place of this one.
    void SetUp() override { start(dev_service_test::test_options()); }

    // The old service is destroyed before the new one is built, so two services given the same
    // users file never run side by side here. The address is read after start() because the test
    // options ask for ephemeral ports; a URL kept from before a restart is stale.
    void start(dev_service::Options o) {
        service_.reset();
        service_ = std::make_unique<dev_service::Service>(std::move(o));
        service_->start();
        base_ = service_->api_base();
    }

    std::string root() const { return base_.substr(0, base_.size() - 4); }

    // A registration is a login body plus a user name and a phone number. The default password has
    // nine characters, above the minimum of six that the refusal test checks.
    json register_body(const std::string& email, const std::string& password = "password1") {
        auto body = dev_service_test::login_body(email, password, "dev-r");
        body["username"] = "新用户";
        body["phone"] = "13800000000";
        return body;
    }

    // Owns the running service; start() replaces it, and a test may reset it early to stop using
    // the shared files.
    std::unique_ptr<dev_service::Service> service_;
    std::string base_;
};

TEST_F(ApiTest, PublicEndpointsAnswerInTheServiceTextForm) {
    struct Case {
        const char* method;
        const char* path;  // after the server root
        int status;
        const char* body;  // exact body, or "" to skip
    } cases[] = {
        {"GET", "/connecttest.txt", 200, "PeloraVPN connect test\n"},
        {"GET", "/api/release/check?platform=windows&version=1.0.0", 200, "{\"hasUpdate\": false}"},
        {"GET", "/api/content/ad-banner", 200,
         "{\"enabled\": true, \"linkUrl\": \"\", \"imageUrl\": \"/api/content/banner/image\"}"},
        {"GET", "/api/content/about", 200, ""},
        {"GET", "/api/content/disclaimer", 200, ""},
        {"GET", "/api/content/contact-us", 200, ""},
        {"GET", "/api/nothing-here", 404, "{\"detail\": \"Not Found\"}"},
        {"POST", "/api/vpn/regions", 405, "{\"detail\": \"Method Not Allowed\"}"},
        // The service's own wording of a refused token.
        {"GET", "/api/user/me", 401, "{\"detail\": \"\\u672a\\u767b\\u5f55\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address. POST gets an empty JSON object as its body, GET gets none.
        auto r = http(c.method, root() + c.path, c.method == std::string("POST") ? "{}" : "");
        EXPECT_EQ(r.status, c.status);
        if (*c.body) {
            EXPECT_EQ(r.body, c.body);
        } else {
            // Rows without an exact body are the content pages, whose wording may change; they
            // must still hold a non-empty "content" text.
            EXPECT_FALSE(r.json()["content"].get<std::string>().empty());
        }
    }
    auto regions = http("GET", base_ + "/vpn/regions").json();
    std::vector<std::string> ids;
    for (const auto& r : regions["regions"]) {
        ids.push_back(r["id"]);
        EXPECT_TRUE(r["configured"].get<bool>());
        EXPECT_FALSE(r["name"].get<std::string>().empty());
    }
    // Compared as a vector, so the order of the regions counts as well as their ids.
    EXPECT_EQ(ids, (std::vector<std::string>{"overseas", "overseas_2", "overseas_3", "mainland",
                                             "mainland_2"}));
    EXPECT_EQ(regions["defaultRegionId"], "overseas");
    auto gif = http("GET", base_ + "/content/banner/image");
    EXPECT_EQ(gif.status, 200);
    // The first six bytes of a GIF file are its signature, which tells a real image from an error
    // page sent with status 200.
    EXPECT_EQ(gif.body.substr(0, 6), "GIF89a");
}

TEST_F(ApiTest, AccountLifecycle) {
    auto reg = http("POST", base_ + "/auth/register", register_body("Mixed@Example.com").dump());
    ASSERT_EQ(reg.status, 200) << reg.body;
    auto answer = reg.json();
    EXPECT_EQ(answer["username"], "新用户");
    // The address comes back in the spelling it was registered with, although the login further
    // down matches it in lower case.
    EXPECT_EQ(answer["email"], "Mixed@Example.com");
    std::string token = answer["token"];
    EXPECT_GE(token.size(), 32u);

    auto me = http("GET", base_ + "/user/me", "", token).json();
    EXPECT_EQ(me["email"], "Mixed@Example.com");
    EXPECT_EQ(me["username"], "新用户");
    EXPECT_EQ(http("POST", base_ + "/auth/logout", "{}", token).status, 200);
    // The same token that worked before the logout must now be refused, so logout has to end the
    // session on the server.
    EXPECT_EQ(http("GET", base_ + "/user/me", "", token).status, 401);

    // E-mail addresses match without regard to case; the demo account exists from the start.
    auto again = http("POST", base_ + "/auth/login",
                      dev_service_test::login_body("mixed@example.com", "password1", "d").dump());
    EXPECT_EQ(again.status, 200) << again.body;
    auto demo = http("POST", base_ + "/auth/login",
                     dev_service_test::login_body("demo@example.com", "demo-password", "d").dump());
    EXPECT_EQ(demo.status, 200);
    EXPECT_EQ(demo.json()["username"], "demo");
}

TEST_F(ApiTest, RefusalsCarryADetail) {
    // Two rows below depend on this account: the 409 for a taken address, which also differs in
    // case, and the 401 for a wrong password.
    ASSERT_EQ(
        http("POST", base_ + "/auth/register", register_body("taken@example.com").dump()).status,
        200);
    // The body is taken by value, so each row changes its own copy. The value is json rather than
    // text so that a row can put a number where text belongs.
    auto with = [&](json body, const char* key, json value) {
        body[key] = value;
        return body.dump();
    };
    // A wrong password and an unknown account expect the same status and the same words, so the
    // answer does not tell whether an address is registered.
    struct Case {
        const char* what;
        const char* path;
        std::string body;
        int status;
        std::string detail;  // text detail, or the first list item's msg
    } cases[] = {
        {"bad e-mail", "/auth/register", with(register_body("x"), "email", "no-at-sign"), 422,
         "邮箱格式不正确"},
        {"short password", "/auth/register", register_body("a@example.com", "12345").dump(), 422,
         "密码至少 6 位"},
        {"no user name", "/auth/register", with(register_body("b@example.com"), "username", "  "),
         422, "用户名不能为空"},
        {"number as e-mail", "/auth/register", with(register_body("c@example.com"), "email", 5),
         422, "字段 email 必须是文本"},
        {"taken e-mail", "/auth/register", register_body("TAKEN@example.com").dump(), 409,
         "该邮箱已注册"},
        {"not JSON", "/auth/login", "{oops", 422, "请求体不是有效的 JSON"},
        {"JSON list", "/auth/login", "[1]", 422, "请求体必须是 JSON 对象"},
        {"wrong password", "/auth/login",
         dev_service_test::login_body("taken@example.com", "nope-nope", "d").dump(), 401,
         "邮箱或密码错误"},
        {"unknown account", "/auth/login",
         dev_service_test::login_body("who@example.com", "password1", "d").dump(), 401,
         "邮箱或密码错误"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = http("POST", base_ + c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        json detail = r.json()["detail"];
        // The detail is either plain text or a list of objects with a msg; both forms are reduced
        // to one text before the comparison.
        EXPECT_EQ(detail.is_array() ? detail[0]["msg"] : detail, c.detail);
    }
    // A body over the limit is refused before it is read whole.
    std::string file = ::testing::TempDir() + "/big-body-" + std::to_string(getpid());
    // The temporary stream is closed at the end of this statement, so all 2,097,152 bytes are on
    // disk before curl opens the file.
    std::ofstream(file) << std::string(2 * 1024 * 1024, ' ');
    // The reply body is thrown away and -w prints the status, so the output is just the three
    // digits. --noproxy keeps proxy settings in the environment from catching this loopback
    // request.
    auto big =
        dev_service_test::run_curl({"--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}",
                                    "--data-binary", "@" + file, base_ + "/auth/login"});
    std::filesystem::remove(file);
    EXPECT_EQ(big.out, "413");
}

// Walks an account through its limit of two devices: d1 and d2 fill it, d3 is refused, d3 gets in
// by releasing d1, and then d1 is refused in turn.
TEST_F(ApiTest, DeviceLimitCycleWithRelease) {
    std::string email = "limit@example.com";
    std::string t1 = dev_service_test::login(*service_, email, "d1");
    dev_service_test::login(*service_, email, "d2");
    dev_service_test::login(*service_, email, "d1");  // the same device again takes no new place
    EXPECT_EQ(http("GET", base_ + "/user/me", "", t1).status, 401)
        << "a new login of a device ends its old token";

    auto full = http("POST", base_ + "/auth/login",
                     dev_service_test::login_body(email, "password1", "d3").dump());
    ASSERT_EQ(full.status, 409);
    json detail = full.json()["detail"];
    EXPECT_EQ(detail["code"], "device_limit");
    EXPECT_EQ(detail["maxDevices"], 2);
    EXPECT_FALSE(detail["message"].get<std::string>().empty());
    ASSERT_EQ(detail["devices"].size(), 2u);
    // The refusal lists the devices in no order this test relies on, so the session of d1 is
    // looked up by its device name.
    std::string d1_session;
    for (const auto& d : detail["devices"]) {
        EXPECT_FALSE(d["sessionId"].get<std::string>().empty());
        EXPECT_EQ(d["deviceTypeLabel"], "电脑");
        EXPECT_FALSE(d["lastSeenAt"].get<std::string>().empty());
        if (d["deviceName"] == "电脑 d1") d1_session = d["sessionId"];
    }
    ASSERT_FALSE(d1_session.empty()) << detail;

    // d1 logs in once more after its session id was listed. Releasing it by that earlier id must
    // still end this newest token, so the id has to outlive a new login of the same device.
    std::string current_d1 = dev_service_test::login(*service_, email, "d1");
    std::string t3 = dev_service_test::login(*service_, email, "d3", d1_session);
    EXPECT_EQ(http("GET", base_ + "/user/me", "", t3).status, 200);
    EXPECT_EQ(http("GET", base_ + "/user/me", "", current_d1).status, 401)
        << "the released device is logged out";

    auto refused = http("POST", base_ + "/auth/login",
                        dev_service_test::login_body(email, "password1", "d1").dump());
    ASSERT_EQ(refused.status, 409);
    std::set<std::string> names;
    // Kept in a named variable because the loop walks a reference into it; looping straight over
    // refused.json()["detail"]["devices"] would leave that reference pointing into a destroyed
    // temporary.
    json again = refused.json();
    for (const auto& d : again["detail"]["devices"]) names.insert(d["deviceName"]);
    // d2 and d3 now hold the two places, which shows that the release freed d1 and left d2 alone.
    EXPECT_EQ(names, (std::set<std::string>{"电脑 d2", "电脑 d3"}));
}

// With the test options, the three regions asked for here cover three ways to connect: overseas a
// WebSocket proxy, mainland a SOCKS5 proxy, mainland_2 WireGuard.
TEST_F(ApiTest, VpnConfigPerMode) {
    std::string token = dev_service_test::login(*service_, "vpn@example.com", "d1");
    auto config = [&](const std::string& region, const std::string& split = "0") {
        return http(
            "GET",
            base_ + "/vpn/config?region_id=" + region + "&split_lan=" + split + "&client=windows",
            "", token);
    };

    json ws = config("overseas").json();
    EXPECT_EQ(ws["regionId"], "overseas");
    EXPECT_EQ(ws["mode"], "proxy");
    EXPECT_EQ(ws["proxyTransport"], "ws");
    EXPECT_EQ(ws["proxyWsUrl"], service_->ws_url());
    EXPECT_FALSE(ws["proxyUsername"].get<std::string>().empty());

    json socks = config("mainland", "1").json();
    EXPECT_EQ(socks["mode"], "proxy");
    EXPECT_EQ(socks["proxyTransport"], "socks5");
    EXPECT_EQ(socks["proxyPort"], service_->socks_port());
    // The WebSocket address belongs to the ws transport alone; a SOCKS5 answer must not carry the
    // key at all.
    EXPECT_FALSE(socks.contains("proxyWsUrl"));
    // Builds curl's user:password@host:port form from the answer alone, so the fetch below proves
    // that the handed-out credentials and port really work.
    std::string proxy = socks["proxyUsername"].get<std::string>() + ":" +
                        socks["proxyPassword"].get<std::string>() + "@" +
                        socks["proxyHost"].get<std::string>() + ":" +
                        std::to_string(socks["proxyPort"].get<int>());
    auto through =
        dev_service_test::run_curl({"--socks5-hostname", proxy, root() + "/connecttest.txt"});
    EXPECT_EQ(through.out, "PeloraVPN connect test\n");

    json wg = config("mainland_2", "1").json();
    EXPECT_EQ(wg["mode"], "wireguard");
    std::string text = wg["config"];
    EXPECT_NE(text.find("[Interface]\nPrivateKey = "), std::string::npos);
    EXPECT_NE(text.find("PublicKey = " + wg["serverPublicKey"].get<std::string>()),
              std::string::npos);
    EXPECT_NE(text.find("Endpoint = " + wg["endpoint"].get<std::string>()), std::string::npos);
    // A WireGuard key is 32 bytes, which base64 turns into 44 characters including the padding.
    EXPECT_EQ(wg["serverPublicKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(text.find("10.0.0.0/8"), std::string::npos);
    EXPECT_EQ(text.find("0.0.0.0/0"), std::string::npos) << "split_lan=1 leaves the LAN out";
    // With split_lan=0 the same region must route everything, IPv4 and IPv6, into the tunnel.
    EXPECT_NE(config("mainland_2", "0")
                  .json()["config"]
                  .get<std::string>()
                  .find("AllowedIPs = 0.0.0.0/0, ::/0"),
              std::string::npos);

    // Three different refusals: an unknown region is 404, a missing region_id is 422, and a
    // missing token is 401 even for a valid region.
    EXPECT_EQ(config("atlantis").status, 404);
    EXPECT_EQ(http("GET", base_ + "/vpn/config", "", token).status, 422);
    EXPECT_EQ(http("GET", base_ + "/vpn/config?region_id=overseas").status, 401);
}

// A region set to "off" stays in the list but is marked as not configured, and asking for its
// config gives 400. A region left out of the options is unknown and gives 404.
TEST_F(ApiTest, ChannelsAndModesAreConfigurable) {
    auto o = dev_service_test::test_options();
    o.regions = {{"overseas", "东京"}, {"mainland", "北京"}};
    o.region_modes = {{"overseas", "wireguard"}, {"mainland", "off"}};
    start(o);
    auto regions = http("GET", base_ + "/vpn/regions").json()["regions"];
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0]["name"], "东京");
    EXPECT_FALSE(regions[1]["configured"].get<bool>());
    std::string token = dev_service_test::login(*service_, "m@example.com", "d");
    EXPECT_EQ(http("GET", base_ + "/vpn/config?region_id=overseas", "", token).json()["mode"],
              "wireguard");
    EXPECT_EQ(http("GET", base_ + "/vpn/config?region_id=mainland", "", token).status, 400);
    EXPECT_EQ(http("GET", base_ + "/vpn/config?region_id=overseas_2", "", token).status, 404);
}

TEST_F(ApiTest, HeartbeatsAreRecordedPerUser) {
    std::string a = dev_service_test::login(*service_, "a@example.com", "d");
    std::string b = dev_service_test::login(*service_, "b@example.com", "d");
    auto beat = [&](const std::string& token, int up, int down, int secs) {
        return http("POST", base_ + "/usage/heartbeat",
                    json({{"bytes_up", up}, {"bytes_down", down}, {"online_seconds", secs}}).dump(),
                    token)
            .status;
    };
    // The two accepted reports of the first user add up: 100+1 bytes up, 200+2 down, 30+30 seconds
    // online.
    EXPECT_EQ(beat(a, 100, 200, 30), 200);
    EXPECT_EQ(beat(a, 1, 2, 30), 200);
    EXPECT_EQ(beat(b, 5, 6, 7), 200);
    EXPECT_EQ(beat("", 5, 6, 7), 401);
    EXPECT_EQ(beat(b, -5, 6, 7), 422);
    // A number sent as text is refused instead of converted.
    EXPECT_EQ(http("POST", base_ + "/usage/heartbeat", "{\"bytes_up\": \"1\"}", b).status, 422);
    auto usage = service_->usage();
    // Two entries, one for each user who reported; the heartbeat without a token must not create a
    // third.
    ASSERT_EQ(usage.size(), 2u);
    EXPECT_EQ(usage["a@example.com"].bytes_up, 101);
    EXPECT_EQ(usage["a@example.com"].bytes_down, 202);
    EXPECT_EQ(usage["a@example.com"].online_seconds, 60);
    EXPECT_EQ(usage["a@example.com"].reports, 2);
    // The two refused reports of this user must not be counted, so one remains.
    EXPECT_EQ(usage["b@example.com"].reports, 1);
}

TEST_F(ApiTest, ApiFaults) {
    using Api = dev_service::Faults::Api;
    struct Case {
        const char* what;
        Api api;
        // Only the empty_body fault is checked against this; it sets the status that goes with the
        // empty reply.
        int empty_status;
        int status;
        const char* body_part;
    } cases[] = {
        {"502 page", Api::html_502, 200, 502, "<center><h1>502 Bad Gateway</h1></center>"},
        {"empty 200", Api::empty_body, 200, 200, ""},
        {"empty 500", Api::empty_body, 500, 500, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each row, so no setting of an earlier fault carries over.
        dev_service::Faults f;
        f.api = c.api;
        f.empty_body_status = c.empty_status;
        service_->set_faults(f);
        auto r = http("GET", base_ + "/vpn/regions");
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.body.find(c.body_part), std::string::npos);
        // Searching for an empty text succeeds in any body, so the rows that expect no body need
        // this exact check.
        if (!*c.body_part) {
            EXPECT_EQ(r.body, "");
        }
    }
    // A stalled request gets no answer, so curl is given a limit of one second; without it this
    // call could hang the test.
    dev_service::Faults stall;
    stall.api = Api::stall;
    service_->set_faults(stall);
    auto stalled =
        dev_service_test::run_curl({"--noproxy", "*", "--max-time", "1", base_ + "/vpn/regions"});
    EXPECT_EQ(stalled.exit_code, 28);  // curl's time-out
    EXPECT_EQ(http("GET", root() + "/connecttest.txt").status, 200) << "the probe page is no API";
    // Default faults switch the stall off again, and the next request shows that the API recovers
    // without a restart.
    service_->set_faults({});
    EXPECT_EQ(http("GET", base_ + "/vpn/regions").status, 200);
}

TEST_F(ApiTest, UsersFileKeepsAccountsWithoutClearPasswords) {
    std::string file = ::testing::TempDir() + "/users-" + std::to_string(getpid()) + ".json";
    // A file left by an earlier run with the same process id would already hold the account and
    // make the registration fail.
    std::filesystem::remove(file);
    auto o = dev_service_test::test_options();
    o.users_file = file;
    start(o);
    ASSERT_EQ(http("POST", base_ + "/auth/register",
                   register_body("kept@example.com", "pa55word-kept").dump())
                  .status,
              200);
    // A second service on the same file: the login below can succeed only if the account was
    // written out and read back.
    start(o);
    EXPECT_EQ(http("POST", base_ + "/auth/login",
                   dev_service_test::login_body("kept@example.com", "pa55word-kept", "d").dump())
                  .status,
              200);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    EXPECT_NE(text.str().find("kept@example.com"), std::string::npos);
    EXPECT_EQ(text.str().find("pa55word-kept"), std::string::npos);
    EXPECT_EQ(text.str().find("demo-password"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type; 0600 lets the owner alone read
    // and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A damaged file is reported and left as it is.
    std::ofstream(file) << "{\"users\": [{\"email\": 1}]}";
    service_.reset();
    // Built directly instead of through start(), so that the exception can be caught at the one
    // call expected to throw.
    dev_service::Service broken(o);
    EXPECT_THROW(broken.start(), std::runtime_error);
    std::stringstream after;
    after << std::ifstream(file).rdbuf();
    EXPECT_EQ(after.str(), "{\"users\": [{\"email\": 1}]}");
    std::filesystem::remove(file);
}

TEST_F(ApiTest, GarbageOnTheWireIsRefusedAndServingGoesOn) {
    namespace asio = boost::asio;
    asio::io_context io;
    struct Case {
        std::uint16_t port;
        std::string bytes;
        const char* reply_start;  // "" : closed without an answer
    } cases[] = {
        {service_->api_port(), "\x16\x03\x01 not http at all\r\n\r\n", "HTTP/1.1 400"},
        {service_->api_port(), "GET /api/vpn/regions HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
         "HTTP/1.1 400"},
        {service_->ws_port(), "\x16\x03\x01 not http at all\r\n\r\n", ""},
        {service_->ws_port(), "GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404"},
    };
    // Each row uses its own connection, and a refusal on one must not affect the next or the
    // request after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::make_address("127.0.0.1"), c.port});
        asio::write(s, asio::buffer(c.bytes));
        std::string reply;
        boost::system::error_code ec;
        char buf[4096];
        // Collects the reply in pieces until the server closes the connection, which arrives as an
        // error code with no bytes. A server that kept the connection open would block here.
        for (std::size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 || !ec;)
            reply.append(buf, n);
        EXPECT_EQ(reply.substr(0, std::strlen(c.reply_start)), c.reply_start) << reply;
    }
    EXPECT_EQ(http("GET", root() + "/connecttest.txt").status, 200);
}

TEST_F(ApiTest, ReleaseAnswerIsConfigurable) {
    auto o = dev_service_test::test_options();
    o.release_answer =
        R"({"hasUpdate": true, "latestVersion": "9.9.9", "downloadUrl": "http://127.0.0.1/dl"})";
    start(o);
    // The configured text must come back byte for byte, not parsed and written anew.
    EXPECT_EQ(
        http("GET", base_ + "/release/check").body,
        R"({"hasUpdate": true, "latestVersion": "9.9.9", "downloadUrl": "http://127.0.0.1/dl"})");
    // Valid JSON but not an object, so start() has to refuse it rather than serve it.
    o.release_answer = "[true]";
    dev_service::Service bad(o);
    EXPECT_THROW(bad.start(), std::runtime_error);
}

}  // namespace
