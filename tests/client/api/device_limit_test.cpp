#include "client/api/device_limit.h"

#include <gtest/gtest.h>

#include "client/api/literal_parser.h"

namespace {

using client::api::ApiError;
using client::api::parse_device_limit_error;
using client::api::parse_literal;
using nlohmann::ordered_json;

// Holds the same values as the one device in the printed text below, so it serves for the data and
// for the printed form.
const ordered_json ONE_DEVICE = {{"sessionId", "s1"}, {"deviceName", "电脑"}};

TEST(DeviceLimit, RecognisedFromDataOrFromThePrintedMapping) {
    const ordered_json limit_no_devices = {{"code", "device_limit"},
                                           {"devices", ordered_json::array()}};
    const ordered_json devices_only = {{"devices", {ONE_DEVICE}}};
    const std::string printed =
        "{'code': 'device_limit', 'message': '设备已满', 'maxDevices': 2, "
        "'devices': [{'sessionId': 's1', 'deviceName': '电脑'}]}";
    // The braces around ONE_DEVICE make an array of one object, which matches the list in the
    // printed text.
    const ordered_json printed_value = {{"code", "device_limit"},
                                        {"message", "设备已满"},
                                        {"maxDevices", 2},
                                        {"devices", {ONE_DEVICE}}};
    struct Case {
        ApiError error;
        std::optional<ordered_json> expected;
    };
    // The data rows come first: a device_limit code is enough even with an empty list, and a
    // filled list is enough without a code. The printed rows are stricter: the same text passes
    // with 409 and 403 but not with 400 or without a status. JSON passes only where it happens to
    // be valid literal notation too, so true and null make it fail. The type of "devices" is not
    // checked, which is why the string 'abc' comes back as it is.
    const Case cases[] = {
        {ApiError("满了", 409, limit_no_devices), limit_no_devices},
        {ApiError("满了", 400, devices_only), devices_only},  // any status for the data
        {ApiError("x", std::nullopt, devices_only), devices_only},
        {ApiError("x", 409, ordered_json{{"code", "other"}, {"devices", ordered_json::array()}}),
         std::nullopt},
        {ApiError(printed, 409), printed_value},
        {ApiError(printed, 403), printed_value},
        {ApiError(printed, 400), std::nullopt},
        {ApiError(printed), std::nullopt},
        {ApiError(" " + printed, 409), std::nullopt},  // must begin with "{"
        // A code alone is not enough in the printed form.
        {ApiError("{'code': 'device_limit', 'devices': []}", 409), std::nullopt},
        // None of the marker words.
        {ApiError("{'code': 'limit', 'items': [1]}", 409), std::nullopt},
        // JSON is not the printed form.
        {ApiError(R"({"devices": [{"sessionId": "s", "current": true}]})", 403), std::nullopt},
        {ApiError(R"({"devices": [{"sessionId": "s", "lastSeenAt": null}]})", 409), std::nullopt},
        {ApiError(R"({"devices": [{"sessionId": "s"}]})", 409),
         ordered_json{{"devices", {{{"sessionId", "s"}}}}}},
        {ApiError("{'devices': [{'sessionId': 's'}], 'x': __import__('os')}", 409), std::nullopt},
        {ApiError("{'devices': ['a']", 409), std::nullopt},
        {ApiError("{'devices': 'abc'}", 409), ordered_json{{"devices", "abc"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.message());
        EXPECT_EQ(parse_device_limit_error(c.error), c.expected);
    }
}

TEST(LiteralParser, AcceptsExactlyTheNotation) {
    struct Case {
        std::string text;
        std::optional<ordered_json> expected;
    };
    // The 200 opening and 200 closing brackets balance, so depth is the only reason to refuse this
    // text.
    std::string deep;
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    // Tuples and sets come back as arrays, and {1, 2, 1} loses its repeated 1. (1,) is a list of
    // one while (5) is just 5. Keys that are not strings are turned into text, so None becomes
    // "None", and of two equal keys the later value stays. The escapes \x41 and \101 both give A,
    // and an unknown one such as \d keeps its backslash. An integer of 30 digits is returned as a
    // floating-point number.
    const Case cases[] = {
        {"{}", ordered_json::object()},
        {"{'a': 1, \"b\": -2.5, 'c': +3, 'd': .5, 'e': 1e3, 'f': 7.}",
         ordered_json{{"a", 1}, {"b", -2.5}, {"c", 3}, {"d", 0.5}, {"e", 1000.0}, {"f", 7.0}}},
        {"{'t': True, 'f': False, 'n': None}",
         ordered_json{{"t", true}, {"f", false}, {"n", nullptr}}},
        {"{'l': [1, [2]], 't': (1, 2), 'one': (1,), 'empty': (), 'p': (5), 's': {1, 2, 1}}",
         ordered_json{{"l", {1, {2}}},
                      {"t", {1, 2}},
                      {"one", {1}},
                      {"empty", ordered_json::array()},
                      {"p", 5},
                      {"s", {1, 2}}}},
        {"{'a': [1, 2,], 'b': {'c': 1,},}", ordered_json{{"a", {1, 2}}, {"b", {{"c", 1}}}}},
        {R"({'q': 'it\'s', "d": "say \"hi\"", 'e': 'a\\b\n\t\x41\u7535\101\d'})",
         ordered_json{{"q", "it's"}, {"d", "say \"hi\""}, {"e", "a\\b\n\tA电A\\d"}}},
        {"{'''tri''': \"\"\"two\nlines 'x' \"\"\", 'k': 1}",
         ordered_json{{"tri", "two\nlines 'x' "}, {"k", 1}}},
        {"{'电脑': '设备'}", ordered_json{{"电脑", "设备"}}},
        {"{1: 'a', None: 'b'}", ordered_json{{"1", "a"}, {"None", "b"}}},
        {"{'a': 1, 'a': 2}", ordered_json{{"a", 2}}},
        {" \n{'a':\n 1}\n", ordered_json{{"a", 1}}},
        {"[1, 'x']", ordered_json{1, "x"}},
        {"-7", -7},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        // Refused: names, calls, operators, JSON words, broken or odd forms, deep nesting.
        {"{'a': true}", std::nullopt},
        {"{'a': null}", std::nullopt},
        {"{'a': false}", std::nullopt},
        {"{'a': x}", std::nullopt},
        {"{'a': f(1)}", std::nullopt},
        {"{'a': 1 + 2}", std::nullopt},
        {"{'a': 2 * 3}", std::nullopt},
        {"{'a': --1}", std::nullopt},
        {"{'a': -True}", std::nullopt},
        {"{'a': 1j}", std::nullopt},
        {"{'a': 0x1f}", std::nullopt},
        {"{'a': 007}", std::nullopt},
        {"{'a': 1_000}", std::nullopt},
        {"{'a': 'x' 'y'}", std::nullopt},
        {"{'a': b'x'}", std::nullopt},
        {"{'a': 'open", std::nullopt},
        {"{'a': 'line\nbreak'}", std::nullopt},
        {"{'a': '\\N{BULLET}'}", std::nullopt},
        {"{'a': '\\ud800'}", std::nullopt},
        {"{'a': '\\x4'}", std::nullopt},
        {"{'a' 1}", std::nullopt},
        {"{'a': 1 'b': 2}", std::nullopt},
        {"{[1]: 2}", std::nullopt},
        {"{{1}: 2}", std::nullopt},
        {"{[1], 2}", std::nullopt},
        {"{'a': 1}}", std::nullopt},
        {"{'a': 1} # note", std::nullopt},
        {"{'a': ...}", std::nullopt},
        {"{'a': [1, 2][0]}", std::nullopt},
        {"{'a': 1,,}", std::nullopt},
        {"", std::nullopt},
        {deep, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_literal(c.text), c.expected);
    }
}

TEST(LiteralParser, LimitsKeepLargeTextsQuickAndShallow) {
    auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    auto dict = [](int keys) {
        std::string text = "{";
        for (int i = 0; i < keys; ++i) text += "'k" + std::to_string(i) + "': 0, ";
        return text + "}";
    };
    // 60,000 items used to take seconds of pairwise comparison to remove duplicates.
    std::string big_set = "{";
    for (int i = 0; i < 60000; ++i) big_set += std::to_string(i % 30000) + ", ";
    big_set += "'x'}";
    const std::optional<ordered_json> parsed = parse_literal(big_set);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 30001u);
    EXPECT_EQ(parsed->at(29999), 29999);
    EXPECT_EQ(parsed->back(), "x");

    struct Case {
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {nested(client::api::MAX_LITERAL_DEPTH), true},
        {nested(client::api::MAX_LITERAL_DEPTH + 1), false},
        {"{'a': " + nested(client::api::MAX_LITERAL_DEPTH - 1) + "}", true},
        {"{'a': " + nested(client::api::MAX_LITERAL_DEPTH) + "}", false},
        // A wide printed mapping is no fault of its own: only depth and size are limited.
        {dict(100000), true},
        {"{1, 1.0, 2, '2', True}", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(parse_literal(c.text).has_value(), c.accepted);
    }
    EXPECT_EQ(parse_literal("{1, 1.0, 2, '2', True}"), (ordered_json{1, 2, "2", true}));
    // A repeated key keeps its first place and takes the last value.
    EXPECT_EQ(parse_literal("{'b': 1, 'a': 2, 'b': 3}")->dump(), R"({"b":3,"a":2})");

    // Refused by the limits, a printed mapping is no device-limit answer: its text stays the
    // error the screen shows.
    const std::string deep_devices = "{'devices': " + nested(70) + "}";
    EXPECT_EQ(parse_device_limit_error(ApiError(deep_devices, 409)), std::nullopt);
}

}  // namespace
