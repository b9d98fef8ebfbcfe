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
    ordered_json v{{"bad", std::string("a\xFF"
                                       "b")}};
    EXPECT_NO_THROW(client::to_json_text(v));
}

}  // namespace
