/*
 * Exercises the stored login session and compares what the calls return with the JSON file they
 * leave on disk. That one file is the state the functions share, so the order of calls decides
 * what later loads see. Saves merge into it, clear_session deletes it, forget_login drops just the
 * login's keys, and save_session_if_current writes only while the given token is still the stored
 * one. The last test runs three writers and a reader on the file in parallel.
 */
#include "client/api/session_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "api_fixture.h"
#include "support/file_access.h"

namespace api_test {
namespace {

using namespace client::api;

using SessionStoreTest = ApiFixture;

void expect_defaults() {
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(load_token(), std::nullopt);
    EXPECT_EQ(load_username(), "");
    EXPECT_EQ(load_email(), "");
    EXPECT_EQ(load_region_id(), "overseas");
}

TEST_F(SessionStoreTest, UnusableFilesReadAsEmptyAndAreReplacedByTheNextSave) {
    expect_defaults();  // no file at all
    // Valid JSON that is no object is as unusable as a syntax error. The \xff byte cannot occur in
    // UTF-8, and \xef\xbb is a byte order mark cut short.
    const std::string unusable[] = {
        "", "[1, 2]", "{broken", "\"text\"", "null", "{\"token\": \"a\xff\"}", "\xef\xbb", "42",
    };
    for (const auto& text : unusable) {
        SCOPED_TRACE(text);
        write_data_file("session.json", text);
        expect_defaults();
        save_session("t", "u");
        EXPECT_EQ(read_file(session_file()), R"({"token": "t", "username": "u"})");
    }
    // A folder where the file should be reads as missing, too.
    std::filesystem::remove(session_file());
    std::filesystem::create_directories(session_file());
    expect_defaults();
}

TEST_F(SessionStoreTest, NullAndNonTextValuesGiveTheDefaults) {
    write_data_file("session.json",
                    R"({"token": null, "username": 7, "email": null, "regionId": null})");
    expect_defaults();
    write_data_file("session.json", R"({"token": ""})");
    EXPECT_TRUE(is_logged_in());  // an empty token still counts
    EXPECT_EQ(load_token(), "");
}

TEST_F(SessionStoreTest, SavesMergeInTheFileFormat) {
    write_data_file("session.json", R"({"extra": {"k": [1]}, "email": "old@x.cn"})");
    save_region_id("mainland_2");  // before any login
    save_session("tok", "用户", "", "");
    EXPECT_EQ(load_email(), "old@x.cn");  // an empty e-mail keeps the stored one
    EXPECT_EQ(load_region_id(), "mainland_2");
    save_session("tok2", "u2", "new@x.cn", "overseas_3");
    // Keys keep their place and new ones go to the end: extra and email from the first file,
    // regionId from save_region_id, then token and username from the first login. Sorted keys
    // would put email before extra.
    EXPECT_EQ(read_file(session_file()),
              R"({"extra": {"k": [1]}, "email": "new@x.cn", "regionId": "overseas_3", )"
              R"("token": "tok2", "username": "u2"})");
    save_session("tok3", "用户");
    EXPECT_EQ(read_file(session_file()),
              R"({"extra": {"k": [1]}, "email": "new@x.cn", "regionId": "overseas_3", )"
              R"("token": "tok3", "username": "\u7528\u6237"})");
    EXPECT_EQ(load_username(), "用户");
    // Unlike the empty region passed to save_session above, this one is stored, so the load gives
    // "" and not the default "overseas".
    save_region_id("");  // whatever its value
    EXPECT_EQ(load_region_id(), "");

    EXPECT_TRUE(test_support::only_owner_can_access(session_file()));
}

TEST_F(SessionStoreTest, ClearRemovesEverything) {
    clear_session();  // no file: nothing to do
    save_session("t", "u", "e@x.cn", "mainland");
    clear_session();
    expect_defaults();
    EXPECT_FALSE(std::filesystem::exists(session_file()));
}

TEST_F(SessionStoreTest, ForgettingALoginKeepsTheChannelAndOtherKeys) {
    write_data_file("session.json", R"({"extra": 1, "token": "t", "username": "u",)"
                                    R"( "email": "e@x.cn", "regionId": "mainland_2"})");
    forget_login();
    EXPECT_FALSE(is_logged_in());
    EXPECT_EQ(read_file(session_file()), R"({"extra": 1, "regionId": "mainland_2"})");
    forget_login();  // nothing left to forget
    EXPECT_EQ(load_region_id(), "mainland_2");
    // The next login finds the channel the user had chosen.
    save_session("t2", "u2");
    EXPECT_EQ(load_region_id(), "mainland_2");
}

TEST_F(SessionStoreTest, GuardedSaveNeverRevivesAnEndedSession) {
    save_session("t1", "u", "a@x.cn", "mainland");
    // The first argument is compared with the stored token. The region is not passed, so it has to
    // survive the save.
    EXPECT_TRUE(save_session_if_current("t1", "fresh", "b@x.cn"));
    EXPECT_EQ(load_username(), "fresh");
    EXPECT_EQ(load_email(), "b@x.cn");
    EXPECT_EQ(load_region_id(), "mainland");

    clear_session();  // logged out while a refresh was under way
    EXPECT_FALSE(save_session_if_current("t1", "late", "c@x.cn"));
    EXPECT_FALSE(std::filesystem::exists(session_file()));

    save_session("t2", "other");  // someone else logged in meanwhile
    EXPECT_FALSE(save_session_if_current("t1", "late", "c@x.cn"));
    EXPECT_EQ(load_token(), "t2");
    EXPECT_EQ(load_username(), "other");
}

TEST_F(SessionStoreTest, WriteFailuresReachTheCaller) {
    // The data folder's place is taken by a file.
    std::filesystem::create_directories(data_dir().parent_path());
    // The temporary stream closes at the end of the statement, so the file is in place before the
    // saves need its path as a folder.
    std::ofstream(data_dir()) << "x";
    EXPECT_THROW(save_session("t", "u"), std::filesystem::filesystem_error);
    EXPECT_THROW(save_region_id("mainland"), std::filesystem::filesystem_error);
    expect_defaults();
}

TEST_F(SessionStoreTest, ConcurrentWritersLoseNothingAndReadersSeeWholeFiles) {
    constexpr int ROUNDS = 200;
    // Both keys have to exist before the reader starts, or its first reads would count as torn.
    save_session("t0", "u", "e@x.cn", "r0");
    // Each writer counts its own key up; a write from a stale read would set the other back.
    auto number = [](const nlohmann::json& v, const char* key) {
        return std::stoi(v.at(key).get<std::string>().substr(1));
    };
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, set_back{0};
    std::thread reader([&] {
        int token = 0, region = 0;
        while (!done) {
            // With exceptions off, broken text parses to a discarded value, which is no object and
            // so counts as torn. The continue below keeps at() from throwing out of this thread,
            // which would end the process.
            auto v = nlohmann::json::parse(read_file(session_file()), nullptr, false);
            if (!v.is_object() || !v.contains("token") || !v.contains("regionId")) {
                ++torn;
                continue;
            }
            // Equal numbers are fine, as the reader may see the same file twice, and so are jumps
            // ahead. Only a step back shows that a writer restored an old value.
            if (number(v, "token") < token || number(v, "regionId") < region) ++set_back;
            token = number(v, "token");
            region = number(v, "regionId");
        }
    });
    std::thread logins([&] {
        for (int i = 1; i <= ROUNDS; ++i) save_session("t" + std::to_string(i), "u", "e@x.cn");
    });
    std::thread channels([&] {
        for (int i = 1; i <= ROUNDS; ++i) save_region_id("r" + std::to_string(i));
    });
    std::thread refreshes([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            // The token may be replaced between load and save. If t5 was read and t6 is stored by
            // then, the save has to refuse, or t5 would overwrite t6.
            if (auto token = load_token()) save_session_if_current(*token, "u", "e@x.cn");
        }
    });
    logins.join();
    channels.join();
    refreshes.join();
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(set_back.load(), 0);
    // A last write lost after the reader's final look still shows up here, since both numbers must
    // end at 200.
    EXPECT_EQ(load_token(), "t" + std::to_string(ROUNDS));
    EXPECT_EQ(load_region_id(), "r" + std::to_string(ROUNDS));
    EXPECT_EQ(load_email(), "e@x.cn");
}

}  // namespace
}  // namespace api_test
