// Banner pictures from the network that ask for far more than a banner: a few hundred bytes of
// GIF can name a huge canvas or thousands of frames, each decoded to a full canvas.
#include <QApplication>
#include <QTimer>
#include <algorithm>
#include <filesystem>

#include "client/paths.h"
#include "client/ui/ad_banner.h"
#include "client/ui/qt_picture.h"
#include "home_fixture.h"
#include "support/thread_cpu.h"
#include "ui_env.h"

namespace home_test {
namespace {

using namespace std::chrono;

// A GIF of `frames` frames over a width x height canvas, each frame one pixel: tiny on disk,
// width * height * 4 bytes a frame once composed.
std::string tiny_frame_gif(int width, int height, int frames) {
    std::string g = "GIF89a";
    auto byte = [&g](int b) { g += static_cast<char>(b & 0xff); };
    auto word = [&](int v) {
        byte(v);
        byte(v >> 8);
    };
    word(width);
    word(height);
    for (int b : {0x80, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff}) byte(b);  // two-colour palette
    for (int i = 0; i < frames; ++i) {
        for (int b : {0x21, 0xf9, 0x04, 0x04, 5, 0, 0, 0}) byte(b);  // 50 ms, kept below
        byte(0x2c);
        for (int v : {0, 0, 1, 1}) word(v);
        byte(0);
        for (int b : {0x02, 0x02, 0x44, 0x01, 0x00}) byte(b);  // LZW: clear, 0, end
    }
    byte(0x3b);
    return g;
}

struct Hostile {
    const char* name;
    int width, height, frames;
    bool refused = true;
};
const Hostile HOSTILE[] = {
    {"needle", 1, 65535, 30},           // the aspect
    {"flat needle", 65535, 1, 2},       // the aspect, the other way
    {"huge canvas", 4000, 4000, 20},    // 16 MP a frame
    {"big and long", 2000, 2000, 100},  // 4 MP allowed, 1.6 GB of frames is not
    {"many frames", 368, 56, 3000},     // a banner's canvas, 250 MB of frames
    {"a banner", 736, 112, 3, false},   // what the service is meant to send
};

TEST(BannerLimits, HostilePicturesAreRefusedBeforeTheyAreDecoded) {
    ui_test::qt_app();
    for (const Hostile& h : HOSTILE) {
        SCOPED_TRACE(h.name);
        const std::string gif = tiny_frame_gif(h.width, h.height, h.frames);
        EXPECT_LT(gif.size(), 100'000u);
        EXPECT_EQ(client::ui::decode_picture(gif).has_value(), !h.refused);
        EXPECT_EQ(client::ui::decode_banner_picture(gif).has_value(), !h.refused);
    }
    // What a banner may be: decoded, and on the worker already at the banner's size.
    const auto fine = client::ui::decode_banner_picture(tiny_frame_gif(736, 112, 3));
    ASSERT_TRUE(fine);
    ASSERT_EQ(fine->frames.size(), 3u);
    for (const auto& frame : fine->frames) {
        EXPECT_EQ(frame.image.width, 368);
        EXPECT_EQ(frame.image.height, 56);
    }
    // A square picture is still a banner (squeezed), as are 200 frames.
    EXPECT_TRUE(client::ui::decode_picture(tiny_frame_gif(368, 368, 2)));
    EXPECT_TRUE(client::ui::decode_picture(tiny_frame_gif(368, 56, 200)));

    // A picture decoded elsewhere beyond the limits is not resampled on the UI thread either.
    client::DecodedPicture big;
    big.frames.push_back({client::RgbaImage(1, 40000), std::nullopt});
    client::ui::AdBannerWidget widget(nullptr, Qt::black, [] {});
    widget.load_image(big);
    EXPECT_EQ(widget.frame_count(), 0);
}

// How long the UI thread works between two turns of a 10 ms timer, in its own CPU time: a
// decode or resize on it shows, a machine too busy to run it does not.
class UiWatchdog {
  public:
    UiWatchdog() {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this] { turn(); });
        last_cpu_ = test_support::this_thread_cpu_time();
        last_wall_ = steady_clock::now();
        timer_.start();
    }
    milliseconds longest_busy() const { return duration_cast<milliseconds>(busy_); }
    milliseconds longest_gap() const { return duration_cast<milliseconds>(gap_); }
    int turns() const { return turns_; }

  private:
    void turn() {
        const auto cpu = test_support::this_thread_cpu_time();
        const auto wall = steady_clock::now();
        busy_ = std::max<microseconds>(busy_, cpu - last_cpu_);
        gap_ = std::max<steady_clock::duration>(gap_, wall - last_wall_);
        last_cpu_ = cpu;
        last_wall_ = wall;
        ++turns_;
    }
    QTimer timer_;
    microseconds last_cpu_{}, busy_{};
    steady_clock::time_point last_wall_;
    steady_clock::duration gap_{};
    int turns_ = 0;
};

class HostileBannerTest : public HomeTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileBannerTest, FallsBackToTheInstalledPictureWithoutStallingTheWindow) {
    const Hostile& h = GetParam();
    start_service([&](dev_service::Options& o) {
        o.banner_image = tiny_frame_gif(h.width, h.height, h.frames);
    });
    const auto root = scratch.path() / "installed";
    std::filesystem::create_directories(root / "resources");
    std::filesystem::copy_file(client::app_root() / "resources" / "ad_banner.png",
                               root / "resources" / "ad_banner.png");
    auto options = fast_options();
    options.banner.root = root;

    open_app(options);
    ASSERT_TRUE(wait_for([&] { return home().banner_slot()->isVisible(); }, 60s));
    settle(60s);
    // Once more under the watchdog, which building the window would have set off: the same
    // load that every showing of the home screen starts.
    home().apply_ad_banner(std::nullopt, "");
    UiWatchdog watchdog;
    home().refresh_ad_banner();
    ASSERT_TRUE(wait_for([&] { return home().banner_slot()->isVisible(); }, 60s));
    settle(60s);
    // A turn after the picture arrived measures what showing it cost.
    const int seen = watchdog.turns();
    ASSERT_TRUE(wait_for([&] { return watchdog.turns() >= seen + 2; }));
    if (h.refused) {
        // The installed picture: one still frame.
        EXPECT_EQ(home().ad_widget()->frame_count(), 1);
        EXPECT_FALSE(home().ad_widget()->animating());
    } else {
        EXPECT_EQ(home().ad_widget()->frame_count(), h.frames);
        EXPECT_EQ(home().ad_widget()->banner_size(), (client::BannerSize{368, 56}));
    }
    // For a person reading the log: how busy the UI thread was, and the longest wait between turns.
    RecordProperty("ui_busy_max_ms", static_cast<int>(watchdog.longest_busy().count()));
    RecordProperty("ui_gap_max_ms", static_cast<int>(watchdog.longest_gap().count()));
    EXPECT_LE(watchdog.longest_busy(), 100ms);
    shot(QStringLiteral("banner_fallback_") + QString::fromLatin1(h.name).replace(' ', '_'));
}

INSTANTIATE_TEST_SUITE_P(Pictures, HostileBannerTest, ::testing::ValuesIn(HOSTILE),
                         [](const ::testing::TestParamInfo<Hostile>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
}  // namespace home_test
