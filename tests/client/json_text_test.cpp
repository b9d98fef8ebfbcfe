#include "client/json_text.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::ordered_json;

TEST(JsonText, MatchesTheServiceForm) {
    struct Case {
        ordered_json value;
        std::string text;
    };
    const Case cases[] = {
        {ordered_json::object(), "{}"},
        {ordered_json{{"token", "t"}, {"username", "u"}}, R"({"token": "t", "username": "u"})"},
        // Insertion order, not alphabetical.
        {ordered_json{{"z", 1}, {"a", 2}}, R"({"z": 1, "a": 2})"},
        {ordered_json{{"name", "电脑"}}, R"({"name": "\u7535\u8111"})"},
        // Above U+FFFF: a surrogate pair.
        {ordered_json{{"e", "\xF0\x9F\x98\x80"}}, R"({"e": "\ud83d\ude00"})"},
        {ordered_json{{"list", {1, "a", nullptr, true}}}, R"({"list": [1, "a", null, true]})"},
        {ordered_json{{"q", "a\"b\\c\n"}}, R"({"q": "a\"b\\c\n"})"},
        {ordered_json{{"o", {{"k", ordered_json::array()}}}}, R"({"o": {"k": []}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(client::to_json_text(c.value), c.text);
}

TEST(JsonText, InvalidUtf8DoesNotThrow) {
    // The literal is split because a hex escape swallows every hex digit after it: "\xFFb" would
    // be one oversized escape, not 0xFF followed by b.
    ordered_json v{{"bad", std::string("a\xFF"
                                       "b")}};
    EXPECT_NO_THROW(client::to_json_text(v));
    // In a key too: a text read from outside may become a key.
    const ordered_json key{{std::string("k\xFF"), 1}};
    // The bad byte turns into U+FFFD, written as an escape. In the raw string this is six plain
    // characters.
    EXPECT_EQ(client::to_json_text(key), R"({"k\ufffd": 1})");
}

TEST(JsonText, OutsideTextIsParsedWithinLimits) {
    using client::JsonFault;
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto wide = [](int keys) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":[]";
        return text + "}";
    };
    struct Case {
        std::string text;
        JsonFault fault;
    };
    const Case cases[] = {
        {R"({"a": [1, {"b": null}]})", JsonFault::none},
        {nested(client::MAX_JSON_DEPTH), JsonFault::none},
        {nested(client::MAX_JSON_DEPTH + 1), JsonFault::too_deep},
        {nested(100000), JsonFault::too_deep},
        {"{\"a\": " + nested(client::MAX_JSON_DEPTH) + "}", JsonFault::too_deep},
        // Width is not limited: a configuration padded with unknown keys is still an answer.
        {wide(100000), JsonFault::none},
        {"[" + wide(200) + "," + wide(200) + "]", JsonFault::none},
        {"{\"a\": 1", JsonFault::syntax},
        {"", JsonFault::syntax},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        JsonFault fault = JsonFault::syntax;
        const auto ordered = client::parse_outside_json<ordered_json>(c.text, &fault);
        EXPECT_EQ(fault, c.fault);
        EXPECT_EQ(ordered.is_discarded(), c.fault != JsonFault::none);
        fault = JsonFault::syntax;
        const auto plain = client::parse_outside_json<nlohmann::json>(c.text, &fault);
        EXPECT_EQ(fault, c.fault);
        if (c.fault == JsonFault::none) {
            EXPECT_EQ(plain, nlohmann::json::parse(c.text));
        }
    }
    // Repeated keys: the first place, the last value, as nlohmann's own parser keeps them.
    const std::string repeated = R"({"b": 1, "a": {"x": [1, {"y": 2}]}, "b": 3, "c": null})";
    const auto ordered = client::parse_outside_json<ordered_json>(repeated);
    EXPECT_EQ(ordered, ordered_json::parse(repeated));
    EXPECT_EQ(client::to_json_text(ordered), R"({"b": 3, "a": {"x": [1, {"y": 2}]}, "c": null})");
}

}  // namespace
