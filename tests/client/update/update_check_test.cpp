#include "client/update/update_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "support/env_vars.h"
#include "support/http_script_server.h"

using client::check_for_update;
using client::UpdateCheckOptions;
using client::UpdatePrompt;

namespace {

using test_support::HttpScriptServer;
using test_support::ScriptedReply;

// Runs the release check against a scripted service and answers the question with `yes`.
struct ReleaseCheck {
    // Set before run(), which hands it to the server. A check that follows a redirect uses two
    // entries, one for each request.
    std::vector<ScriptedReply> script;
    bool yes = true;

    // Adds up over the object's life and is not reset by run(), so the tests take a fresh
    // ReleaseCheck for each check. Zero is the proof that the user was not disturbed.
    int asked = 0;
    std::string title, message;
    // Addresses in the order the check opened them; empty means that the browser callback was not
    // called.
    std::vector<std::string> opened;
    HttpScriptServer server;

    // Returns the result of check_for_update unchanged and lets its exceptions through. The
    // default of 3 s leaves room for a slow machine; the stall test passes 300 ms to run into the
    // time-out.
    bool run(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        server.set_script(script);
        UpdatePrompt prompt;
        // The callbacks write into this object through the captured pointer, so it has to stay in
        // place while the check runs.
        prompt.ask = [this](const std::string& t, const std::string& m) {
            ++asked;
            title = t;
            message = m;
            return yes;
        };
        prompt.open_url = [this](const std::string& url) { opened.push_back(url); };
        UpdateCheckOptions options;
        options.api_base = server.base();
        options.timeout = timeout;
        return check_for_update(prompt, options);
    }
};

// The status can be set apart from the body, so a body that would raise the question can be paired
// with a failing status such as 500.
ScriptedReply json_answer(const std::string& body, int status = 200) {
    return ScriptedReply(status, body, {{"Content-Type", "application/json"}});
}

}  // namespace

// Covers how the text is put together and which values count as an update: true, 1 and a non-empty
// string do. A missing or empty changelog gets the default notes, while a missing or empty version
// leaves just the space after the heading. In the first case the two leading spaces and the final
// newline of the notes are cut off.
TEST(UpdateCheck, QuestionTextIsBuiltFromTheAnswer) {
    struct Case {
        const char* body;
        const char* message;
    } cases[] = {
        {R"({"hasUpdate": true, "latestVersion": "1.2.0", "changelog": "  修复若干问题\n"})",
         "发现新版本 1.2.0\n\n修复若干问题\n\n是否前往下载更新？"},
        {R"({"hasUpdate": true})", "发现新版本 \n\n建议更新到最新版本\n\n是否前往下载更新？"},
        {R"({"hasUpdate": 1, "latestVersion": "", "changelog": ""})",
         "发现新版本 \n\n建议更新到最新版本\n\n是否前往下载更新？"},
        // Trimmed after the default was considered: only spaces leave the notes empty.
        {R"({"hasUpdate": "yes", "latestVersion": "2.0", "changelog": "   "})",
         "发现新版本 2.0\n\n\n\n是否前往下载更新？"},
    };
    for (const Case& c : cases) {
        ReleaseCheck check;
        check.script = {json_answer(c.body)};
        // Answering no makes run() return false although an update was found, so the count below
        // is what shows that the question was put.
        check.yes = false;
        EXPECT_FALSE(check.run()) << c.body;
        ASSERT_EQ(check.asked, 1) << c.body;
        EXPECT_EQ(check.title, "发现新版本");
        EXPECT_EQ(check.message, c.message);
        EXPECT_TRUE(check.opened.empty());
    }
}

// The first five answers hold a false, null, zero, empty or absent hasUpdate. The next two say
// true but come with status 500 or 404, and the last two are not JSON. The user would answer yes
// here, so a false result cannot come from a declined question.
TEST(UpdateCheck, NoQuestionWithoutAnUpdateOrAUsableAnswer) {
    const ScriptedReply answers[] = {
        json_answer(R"({"hasUpdate": false, "latestVersion": "9"})"),
        json_answer(R"({"hasUpdate": null})"),
        json_answer(R"({"hasUpdate": 0})"),
        json_answer(R"({"hasUpdate": ""})"),
        json_answer(R"({"latestVersion": "9"})"),
        json_answer(R"({"hasUpdate": true})", 500),
        json_answer(R"({"hasUpdate": true})", 404),
        ScriptedReply(200, "<html>busy</html>"),
        ScriptedReply(200, ""),
    };
    for (const auto& answer : answers) {
        ReleaseCheck check;
        check.script = {answer};
        EXPECT_FALSE(check.run()) << answer.body;
        EXPECT_EQ(check.asked, 0) << answer.body;
    }
}

// An array parses as JSON, unlike the HTML page above, which ends in a quiet false. The wrong
// top-level type is reported as an exception instead, still before any question.
TEST(UpdateCheck, JsonThatIsNotAnObjectReachesTheCaller) {
    ReleaseCheck check;
    check.script = {json_answer("[true]")};
    EXPECT_THROW(check.run(), std::runtime_error);
    EXPECT_EQ(check.asked, 0);
}

TEST(UpdateCheck, HostileAnswersAreRefusedBeforeAnyQuestion) {
    // 20 KB of nested release notes used to overflow the stack when they were printed.
    const std::string deep = R"({"hasUpdate": true, "changelog": )" + std::string(10000, '[') +
                             std::string(10000, ']') + "}";
    struct Case {
        std::string body;
        const char* error;
    } cases[] = {
        {deep, "release check answer refused: JSON 嵌套超过 64 层"},
    };
    for (const auto& c : cases) {
        ReleaseCheck check;
        check.script = {json_answer(c.body)};
        try {
            check.run();
            ADD_FAILURE() << "accepted: " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(check.asked, 0);
    }
    // An answer larger than any release answer is a failed check, silently.
    ReleaseCheck huge;
    huge.script = {json_answer(R"({"hasUpdate": true, "changelog": ")" +
                               std::string(client::MAX_RELEASE_ANSWER_BYTES, 'x') + "\"}")};
    EXPECT_FALSE(huge.run());
    EXPECT_EQ(huge.asked, 0);
}

TEST(UpdateCheck, OnlyWebAddressesAreOpenedAndYesAlwaysCloses) {
    struct Case {
        std::string url_json;  // the downloadUrl member, or "" for none
        std::string opened;    // "" for nothing opened
    } cases[] = {
        {R"("https://dl.example.test/PeloraVPN-1.2.0.exe")",
         "https://dl.example.test/PeloraVPN-1.2.0.exe"},
        {R"("  HTTP://dl.example.test/setup  ")", "HTTP://dl.example.test/setup"},
        {R"("file:///C:/Windows/System32/calc.exe")", ""},
        {R"x("javascript:alert(1)")x", ""},
        {R"("ms-settings:network-proxy")", ""},
        {R"("\\\\server\\share\\setup.exe")", ""},
        {R"("https://")", ""},
        {R"("ftp://dl.example.test/setup.exe")", ""},
        {R"("")", ""},
        {"null", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        ReleaseCheck check;
        std::string body = R"({"hasUpdate": true, "latestVersion": "1.2.0")";
        // Spliced in as raw JSON, so the table can tell a null member, an empty string and an
        // absent member apart.
        if (!c.url_json.empty()) body += R"(, "downloadUrl": )" + c.url_json;
        check.script = {json_answer(body + "}")};
        EXPECT_TRUE(check.run()) << c.url_json;
        EXPECT_EQ(check.asked, 1);
        if (c.opened.empty()) {
            EXPECT_TRUE(check.opened.empty()) << c.url_json;
        } else {
            // Comparing the whole list also shows that the address was opened exactly once.
            EXPECT_EQ(check.opened, std::vector<std::string>{c.opened});
        }
    }
}

TEST(UpdateCheck, RequestCarriesPlatformAndVersionDirectlyWithoutAuthorisation) {
    // A proxy from the environment must be ignored: this one does not exist.
    test_support::set_env("http_proxy", "http://127.0.0.1:9");
    // Both spellings are set because HTTP clients differ in which one they read.
    test_support::set_env("HTTP_PROXY", "http://127.0.0.1:9");
    ReleaseCheck check;
    // The redirect target is relative, so the second request comes back to this server and takes
    // the second reply.
    check.script = {ScriptedReply(302, "", {{"Location", "/api/moved"}}),
                    json_answer(R"({"hasUpdate": true, "latestVersion": "1.2.0"})")};
    check.yes = false;
    check.run();
    // Cleared before the assertions: a failed ASSERT returns from the test at once and would leave
    // the dead proxy set for later tests in this process.
    test_support::unset_env("http_proxy");
    test_support::unset_env("HTTP_PROXY");

    EXPECT_EQ(check.asked, 1) << "the redirect is followed";
    const auto requests = check.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/release/check");
    EXPECT_EQ(requests[0].query, "platform=windows&version=1.0.0");
    EXPECT_EQ(requests[1].path, "/api/moved");
    // Checked on both requests, so neither the first one nor the redirected one carries
    // credentials.
    for (const auto& request : requests) EXPECT_FALSE(request.has_header("authorization"));
}

TEST(UpdateCheck, SilentWhenTheServiceIsAwayOrStalls) {
    ReleaseCheck stalled;
    ScriptedReply never;
    // Far beyond both the 300 ms time-out and the 5 s bound below, so waiting for the reply cannot
    // pass for a time-out.
    never.delay_before_head = std::chrono::seconds(30);
    stalled.script = {never};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stalled.run(std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(stalled.asked, 0);

    // Built by hand because ReleaseCheck points the check at its own running server, and here
    // nothing should answer.
    UpdatePrompt prompt;
    int asked = 0;
    // Counts the question and answers yes, so a false result can only come from the failed check.
    prompt.ask = [&](const std::string&, const std::string&) { return ++asked, true; };
    UpdateCheckOptions options;
    options.api_base = "http://127.0.0.1:" + std::to_string(test_support::refused_port()) + "/api";
    options.timeout = std::chrono::milliseconds(300);
    EXPECT_FALSE(check_for_update(prompt, options));
    EXPECT_EQ(asked, 0);
}
