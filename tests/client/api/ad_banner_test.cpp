/*
 * Checks how the banner loader picks an image and a link, using scripted HTTP replies and a
 * scratch folder for the fallback files. A load asks for the description first and the picture
 * second, so scripts list their replies in that order. Pictures are fake texts whose number
 * becomes the image width, and that width shows whether the download or a particular fallback file
 * was used. The recorded requests show what was fetched and with which headers.
 */
#include "client/api/ad_banner.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>

#include "api_fixture.h"
#include "client/api/session_store.h"

namespace api_test {
namespace {

using namespace client::api;
using test_support::ScriptedReply;

// Reads "pic:<width>" as a one-frame picture <width> x 1, so a test can tell which bytes won.
std::optional<client::DecodedPicture> fake_decode(std::string_view bytes) {
    if (bytes.substr(0, 4) != "pic:") return std::nullopt;
    int width = 0;
    const auto digits = bytes.substr(4);
    // Parsing stops at the first non-digit, so "pic:5" followed by spaces still decodes to width
    // 5; the oversized reply further down is thus refused for its size, not its content. Without
    // digits the width stays 0 and is rejected below.
    std::from_chars(digits.data(), digits.data() + digits.size(), width);
    if (width <= 0) return std::nullopt;
    client::DecodedPicture picture;
    picture.frames.push_back({client::RgbaImage(width, 1), std::nullopt});
    return picture;
}

// 0 stands for no picture, which is unambiguous because fake_decode refuses widths below 1.
int picture_width(const AdBannerResult& result) {
    return result.picture ? result.picture->frames.at(0).image.width : 0;
}

class AdBannerTest : public ApiFixture {
  protected:
    AdBannerResult load() {
        AdBannerOptions options;
        // Fallback files are looked up under the scratch folder, so a test sees just those it
        // wrote.
        options.root = root_.path();
        // Far below the 3000 ms delay of the stalled reply, so that case runs into the time-out
        // and the test stays short.
        options.download_timeout = 0.3;
        return load_ad_banner_image(fake_decode, options);
    }

    void put(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        // The temporary stream closes at the end of the statement, so the bytes are on disk before
        // the loader reads them.
        std::ofstream(file, std::ios::binary) << bytes;
    }

    test_support::ScratchDir root_;
};

// A trailing "/api" is dropped from the base before a path is joined, while "/svc" stays; a full
// http or https address ignores the base.
TEST(AdBannerUrl, PathsJoinTheServiceOrigin) {
    struct Case {
        const char* base;
        const char* image;
        const char* url;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8811/api", "/api/content/banner/image",
         "http://127.0.0.1:8811/api/content/banner/image"},
        {"http://h:1/api", "https://cdn.test/b.gif", "https://cdn.test/b.gif"},
        {"http://h:1/api", "http://cdn.test/b.gif", "http://cdn.test/b.gif"},
        {"http://h:1/api", "/img.png", "http://h:1/img.png"},
        {"http://h:1/api", "img.png", "http://h:1img.png"},
        {"http://h:1/api", "", "http://h:1"},
        {"http://h:1/svc", "/img.png", "http://h:1/svc/img.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        EXPECT_EQ(banner_picture_url(c.base, c.image), c.url);
    }
}

TEST_F(AdBannerTest, DescriptionDecidesPictureAndLink) {
    struct Case {
        const char* name;
        std::string body;
        std::string picture_path;  // "" when no picture is fetched
        std::string link;
    };
    // Started before the table is built, because the full-address case needs its port; each case
    // sets its own script later.
    auto& server = serve({});
    const std::string elsewhere = "http://127.0.0.1:" + std::to_string(server.port()) + "/cdn/b";
    // A missing "enabled" counts as on, while false, null, 0 and "" switch the banner off and drop
    // its link. A missing imageUrl selects the default path, but an empty one asks for the root of
    // the origin.
    const Case cases[] = {
        {"empty body", "", "/api/content/banner/image", ""},
        {"no enabled field", R"({"linkUrl": "https://x.test/p", "imageUrl": "/img/b.gif"})",
         "/img/b.gif", "https://x.test/p"},
        {"enabled true", R"({"enabled": true, "linkUrl": "https://x.test/p"})",
         "/api/content/banner/image", "https://x.test/p"},
        {"full address", R"({"imageUrl": ")" + elsewhere + R"("})", "/cdn/b", ""},
        {"empty image address", R"({"imageUrl": ""})", "/", ""},
        {"disabled", R"({"enabled": false, "linkUrl": "https://x.test/p"})", "", ""},
        {"enabled null", R"({"enabled": null})", "", ""},
        {"enabled zero", R"({"enabled": 0})", "", ""},
        {"enabled empty text", R"({"enabled": ""})", "", ""},
    };
    save_session("tok", "u");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The picture reply is scripted even for disabled banners, so the request count below is
        // what proves that none was fetched.
        server.set_script({ScriptedReply{200, c.body}, ScriptedReply{200, "pic:5"}});
        // The server serves all cases and its request list keeps growing, so each case indexes
        // from the count it found.
        const std::size_t before = server.requests().size();
        const auto result = load();
        const auto requests = server.requests();
        EXPECT_EQ(result.link, c.link);
        EXPECT_EQ(requests.at(before).path, "/api/content/ad-banner");
        EXPECT_EQ(requests.at(before).headers.at("authorization"), "Bearer tok");
        if (c.picture_path.empty()) {
            EXPECT_FALSE(result.picture);
            EXPECT_EQ(requests.size(), before + 1);
            continue;
        }
        EXPECT_EQ(picture_width(result), 5);
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.at(before + 1).method, "GET");
        EXPECT_EQ(requests.at(before + 1).path, c.picture_path);
        // The session token goes with the description request only; a picture address may belong
        // to another host.
        EXPECT_FALSE(requests.at(before + 1).has_header("authorization"));
    }
}

TEST_F(AdBannerTest, FailedRequestMeansNoBannerDespiteFallbackFiles) {
    // A usable fallback is in place, so a loader that wrongly fell back would return width 9.
    put(root_.path() / "resources" / "ad_banner.png", "pic:9");
    auto& server = serve({ScriptedReply{500, R"({"detail": "down"})"}});
    const auto result = load();
    EXPECT_FALSE(result.picture);
    EXPECT_EQ(result.link, "");
    EXPECT_EQ(server.requests().size(), 1u);  // no picture asked for
    EXPECT_EQ(get_ad_banner(),
              (nlohmann::ordered_json{{"enabled", false}, {"linkUrl", ""}, {"imageUrl", ""}}));
}

TEST_F(AdBannerTest, FailedDownloadsFallBackKeepingTheLink) {
    put(root_.path() / "resources" / "ad_banner.png", "pic:4");
    const std::string description = R"({"linkUrl": "https://x.test/p"})";
    struct Case {
        const char* name;
        ScriptedReply picture;
    };
    ScriptedReply stalled{200, "pic:5"};
    stalled.delay_before_head = std::chrono::milliseconds(3000);
    ScriptedReply dropped;
    dropped.close_without_answer = true;
    // The error replies carry a decodable body of width 5, so falling back to width 4 shows that
    // the status alone rules them out.
    const Case cases[] = {
        {"not found", ScriptedReply{404, "pic:5"}},
        {"server error", ScriptedReply{503, "pic:5"}},
        {"undecodable", ScriptedReply{200, "<html>"}},
        {"stalled", stalled},
        {"dropped", dropped},
        {"too large",
         ScriptedReply{200, "pic:5" + std::string(client::api::MAX_PICTURE_BYTES, ' ')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({ScriptedReply{200, description}, c.picture});
        const auto result = load();
        EXPECT_EQ(picture_width(result), 4);
        EXPECT_EQ(result.link, "https://x.test/p");
    }
}

TEST_F(AdBannerTest, FallbackFilesAreTriedInOrder) {
    const auto files = ad_banner_fallback_files(root_.path());
    ASSERT_EQ(files.size(), 7u);
    EXPECT_EQ(files[0], root_.path() / "_internal/client/resources/ad_banner.gif");
    EXPECT_EQ(files[2], root_.path() / "resources/ad_banner.gif");
    EXPECT_EQ(files[6], root_.path() / "_internal/data/banners/ad_banner.png");

    auto& server = serve({});
    // Candidates before the winner are a folder or an unreadable picture: both passed over.
    for (std::size_t winner = 0; winner <= files.size(); ++winner) {
        SCOPED_TRACE(winner);
        server.set_script(
            {ScriptedReply{200, R"({"linkUrl": "https://x.test/p"})"}, ScriptedReply{404, ""}});
        // Each round needs a clean tree: files[0] is a picture in round 0 and must become a folder
        // in round 1, which create_directories cannot do over an existing file.
        std::filesystem::remove_all(root_.path() / "_internal");
        std::filesystem::remove_all(root_.path() / "resources");
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Later candidates stay valid too, so order decides. With winner 2, files[0] is a
            // folder, files[1] is broken and files[2] holds "pic:3"; width 3 is expected although
            // files[3] would give 4.
            if (i >= winner)
                put(files[i], "pic:" + std::to_string(i + 1));
            else if (i % 2 == 0)
                std::filesystem::create_directories(files[i]);
            else
                put(files[i], "GIF89a broken");
        }
        const auto result = load();
        EXPECT_EQ(picture_width(result), winner < files.size() ? int(winner) + 1 : 0);
        EXPECT_EQ(result.link, "https://x.test/p");
    }
}

TEST_F(AdBannerTest, ThrowingDecoderCountsAsUndecodable) {
    put(root_.path() / "resources" / "ad_banner.png", "pic:4");
    // An empty description object leaves the banner on with its default picture path, so the
    // second reply reaches the decoder.
    serve({ScriptedReply{200, "{}"}, ScriptedReply{200, "pic:5"}});
    AdBannerOptions options;
    options.root = root_.path();
    const auto result = load_ad_banner_image(
        [](std::string_view bytes) -> std::optional<client::DecodedPicture> {
            // Throws for the downloaded bytes only, since the same decoder must still read the
            // fallback "pic:4" afterwards.
            if (bytes == "pic:5") throw std::runtime_error("corrupt");
            return fake_decode(bytes);
        },
        options);
    EXPECT_EQ(picture_width(result), 4);
}

}  // namespace
}  // namespace api_test
