/*
 * Checks, table by table, how proxy errors become texts for the user. One function turns an
 * exception into a short message; the other adds the tunnel's host and port and returns a new
 * ProxyError. Time-outs are recognised by their mark or by their text in either case.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "client/proxy/proxy_error.h"
#include "client/proxy/proxy_texts.h"

using namespace client::proxy;

TEST(ProxyTexts, HumanizeTable) {
    struct Case {
        const char* name;
        // An exception_ptr keeps the dynamic type, so ProxyError and standard exceptions fit in
        // one table. The type matters: a blank message falls back to the type's name without its
        // namespace.
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        {"mark", std::make_exception_ptr(ProxyError::timed_out()), TIMEOUT_TEXT},
        {"text in capitals", std::make_exception_ptr(ProxyError("Read TIMED OUT")), TIMEOUT_TEXT},
        {"foreign kind by text", std::make_exception_ptr(std::runtime_error("timed out")),
         TIMEOUT_TEXT},
        {"trimmed", std::make_exception_ptr(ProxyError("  连接中断 \n")), "连接中断"},
        {"empty", std::make_exception_ptr(ProxyError("   ")), "ProxyError"},
        {"empty foreign", std::make_exception_ptr(std::logic_error("")), "logic_error"},
    };
    for (const auto& c : cases) {
        try {
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(humanize_proxy_error(e), c.expected) << c.name;
        }
    }
}

TEST(ProxyTexts, FormatTable) {
    struct Case {
        ProxyError error;
        std::string host;
        int port;
        std::string expected;
    } cases[] = {
        {ProxyError::timed_out(), "h.example", 1080,
         "连接代理隧道 h.example:1080 超时，请稍后重试"},
        {ProxyError("connect Timed Out"), "h", 1, "连接代理隧道 h:1 超时，请稍后重试"},
        {ProxyError::timed_out(), "", 1080, TIMEOUT_TEXT},
        {ProxyError::timed_out(), "h", 0, TIMEOUT_TEXT},
        {ProxyError(" Connection refused "), "h", 1080,
         "代理隧道 h:1080 不可用：Connection refused"},
    };
    for (const auto& c : cases) {
        ProxyError result = format_proxy_error(c.host, c.port, c.error);
        EXPECT_EQ(std::string(result.what()), c.expected);
        // The result never carries the mark, even when it was made from a time-out. Its text lacks
        // the English words too, which is why formatting it again takes the general branch.
        EXPECT_FALSE(result.timeout_mark());
    }
    // An already formatted time-out is wrapped once more, not recognised again.
    ProxyError once = format_proxy_error("h", 1, ProxyError::timed_out());
    EXPECT_EQ(std::string(format_proxy_error("h", 1, once).what()),
              "代理隧道 h:1 不可用：连接代理隧道 h:1 超时，请稍后重试");
}
