/*
 * Checks that the device identity is created once, saved in the data folder and read back on later
 * calls, and that blank stored text counts as no identity.
 */
#include "client/device.h"

#include <gtest/gtest.h>

#include <regex>

#include "api_fixture.h"
#include "client/json_text.h"

namespace api_test {
namespace {

using DeviceTest = ApiFixture;

// The third group must open with 4, the version, and the fourth with 8, 9, a or b, the variant.
const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST_F(DeviceTest, ANewIdentityIsStoredAndKept) {
    const std::string id = client::get_device_id();
    EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
    EXPECT_EQ(read_file(client::device_file()), id);  // no line break
    EXPECT_EQ(client::get_device_id(), id);
    EXPECT_EQ(
        client::to_json_text(client::get_device_payload()),
        R"({"device_id": ")" + id + R"(", "device_type": "pc", "device_name": "\u7535\u8111"})");
}

TEST_F(DeviceTest, StoredTextIsTrimmedAndBlankTextReplaced) {
    write_data_file("device_id", "kept-id\r\n");
    EXPECT_EQ(client::get_device_id(), "kept-id");
    for (const char* blank : {"", " \n\t"}) {
        // Overwrites the identity stored by the pass before, so each blank text is met afresh.
        write_data_file("device_id", blank);
        const std::string id = client::get_device_id();
        EXPECT_TRUE(std::regex_match(id, UUID_V4)) << id;
        EXPECT_EQ(read_file(client::device_file()), id);
    }
}

}  // namespace
}  // namespace api_test
