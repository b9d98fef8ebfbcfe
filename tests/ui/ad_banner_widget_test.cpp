/*
 * Tests the banner widget together with the picture decoder, the link filter and the asynchronous
 * loader. Pictures are built in memory with one plain colour per frame, so that a pixel grabbed
 * from the widget tells which frame is painted. The fixture creates the application before its
 * widget, and the plain tests call qt_app() first for the same reason. The load test runs against
 * a local scripted server and spins the event loop until the result arrives.
 */
#include "client/ui/ad_banner.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <iterator>

#include "client/api/testing.h"
#include "client/paths.h"
#include "client/ui/qt_picture.h"
#include "client/ui/theme.h"
#include "gif.h"
#include "support/http_script_server.h"
#include "ui_env.h"

using client::BannerSize;
using client::DecodedPicture;
using client::RgbaImage;
using client::ui::AdBannerWidget;

namespace {

// The position in this table is the frame number modulo 5; gif_of() also uses these colours as its
// first palette entries.
const QColor kColours[] = {Qt::red, Qt::green, Qt::blue, Qt::yellow, Qt::magenta};

// Pixels are four bytes each in the order red, green, blue, alpha; alpha is 255, so the widget's
// background cannot show through.
RgbaImage solid(int w, int h, QColor c) {
    RgbaImage image(w, h);
    for (std::size_t p = 0; p < image.pixels.size(); p += 4) {
        image.pixels[p] = static_cast<std::uint8_t>(c.red());
        image.pixels[p + 1] = static_cast<std::uint8_t>(c.green());
        image.pixels[p + 2] = static_cast<std::uint8_t>(c.blue());
        image.pixels[p + 3] = 255;
    }
    return image;
}

// Frame i is kColours[i], so the canvas shows which frame is up.
DecodedPicture frames(int w, int h, std::vector<std::optional<double>> durations) {
    DecodedPicture picture;
    for (std::size_t i = 0; i < durations.size(); ++i)
        picture.frames.push_back({solid(w, h, kColours[i % 5]), durations[i]});
    return picture;
}

// Binary mode keeps Windows from translating line ends. A file that cannot be opened gives an
// empty string.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Delays are in hundredths of a second, the unit of the GIF format, so 3 is decoded as 30 ms. Each
// frame is 40 by 10 pixels, filled with a single palette index.
std::string gif_of(const std::vector<int>& delays_cs) {
    std::array<std::array<std::uint8_t, 3>, 256> palette{};
    for (int i = 0; i < 5; ++i)
        palette[i] = {std::uint8_t(kColours[i].red()), std::uint8_t(kColours[i].green()),
                      std::uint8_t(kColours[i].blue())};
    std::vector<dev_service::GifFrame> list;
    for (std::size_t i = 0; i < delays_cs.size(); ++i)
        list.push_back({std::vector<std::uint8_t>(40 * 10, std::uint8_t(i % 5)), delays_cs[i]});
    return dev_service::encode_gif(40, 10, palette, list);
}

// Sees timers that are the widget's QObject descendants, so a timer left behind by an earlier
// picture would be counted too.
int active_timers(const QWidget& widget) {
    int n = 0;
    for (const QTimer* t : widget.findChildren<QTimer*>()) n += t->isActive();
    return n;
}

// grab() renders the widget into a pixmap, so the widget need not be shown on a screen.
QColor centre_colour(QWidget& widget) {
    return widget.grab().toImage().pixelColor(widget.width() / 2, widget.height() / 2);
}

// Member order matters: the application must exist before the widget is built, and the counter
// must outlive the widget whose callback increments it.
struct BannerTest : ::testing::Test {
    QApplication& app = ui_test::qt_app();  // before any widget
    int clicks = 0;
    AdBannerWidget widget{nullptr, QColor(client::ui::COLOR_HERO_DARK), [this] { ++clicks; }};
};

}  // namespace

TEST_F(BannerTest, StartsEmptyAtBannerSizeAndReportsLeftClicks) {
    EXPECT_EQ(widget.size(), QSize(368, 56));
    EXPECT_EQ(widget.banner_size(), (BannerSize{368, 56}));
    EXPECT_EQ(widget.shown_frame(), -1);
    EXPECT_EQ(widget.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(centre_colour(widget), QColor(client::ui::COLOR_HERO_DARK));
    QTest::mouseClick(&widget, Qt::RightButton);
    EXPECT_EQ(clicks, 0);
    // A point well away from the centre, to show that the click is not tied to the middle of the
    // banner.
    QTest::mouseClick(&widget, Qt::LeftButton, {}, QPoint(300, 10));
    EXPECT_EQ(clicks, 1);
}

TEST_F(BannerTest, StillPicturesTakeTheBannerSizeUncropped) {
    struct Case {
        int w, h, th;
    };
    // Source width, source height and expected height at a width of 368. 736x112 halves to 56 and
    // 300x50 scales to 61.3, so 61. 368x368 would stay 368 but is held to 80, and 1000x100 would
    // give 36.8 but is raised to 48. 400x87 gives 80.04, which lands on 80.
    const Case cases[] = {
        {736, 112, 56}, {300, 50, 61}, {368, 368, 80}, {1000, 100, 48}, {400, 87, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        // Top half red, bottom half blue: both must survive a squeeze or a stretch.
        DecodedPicture picture = frames(c.w, c.h, {std::nullopt});
        RgbaImage& image = picture.frames[0].image;
        // The picture starts out all red, so the lower half turns blue by clearing red and setting
        // blue.
        for (int y = c.h / 2; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) image.at(x, y)[0] = 0, image.at(x, y)[2] = 255;
        widget.load_image(picture);
        EXPECT_EQ(widget.banner_size(), (BannerSize{368, c.th}));
        EXPECT_EQ(widget.size(), QSize(368, c.th));
        EXPECT_EQ(widget.frame_count(), 1);
        EXPECT_TRUE(widget.delays().empty());
        EXPECT_FALSE(widget.animating());
        const QImage shot = widget.grab().toImage();
        // Sampled close to the top and bottom edges: cropping a tall picture instead of squeezing
        // it would lose one of the two colours.
        EXPECT_EQ(shot.pixelColor(184, 2), QColor(Qt::red));
        EXPECT_EQ(shot.pixelColor(184, c.th - 3), QColor(Qt::blue));
    }
}

TEST_F(BannerTest, AnimationDelaysAndLoop) {
    widget.load_image(frames(736, 112, {0.0, 20.0, 41.0, 100.0, std::nullopt}));
    // A zero or absent duration becomes 80 ms and 20 is raised to 40, while 41 and 100 pass
    // unchanged.
    EXPECT_EQ(widget.delays(), (std::vector<int>{80, 40, 41, 100, 80}));
    EXPECT_EQ(widget.banner_size(), (BannerSize{368, 56}));
    EXPECT_EQ(widget.shown_frame(), 0);
    EXPECT_EQ(centre_colour(widget), QColor(Qt::red));
    EXPECT_EQ(active_timers(widget), 1);
    // Runs through every frame and starts over (slow frames, so no step goes unseen).
    widget.load_image(frames(368, 56, {150.0, 150.0, 150.0}));
    std::vector<int> seen{widget.shown_frame()};
    QElapsedTimer clock;
    clock.start();
    // The time limit ends the loop if the animation stalls; the comparison below then fails
    // instead of the test hanging.
    while (seen.size() < 5 && clock.elapsed() < 5000) {
        QTest::qWait(5);
        if (widget.shown_frame() != seen.back()) seen.push_back(widget.shown_frame());
    }
    // Five entries are needed to see the wrap from frame 2 back to 0 and one step beyond it.
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 0, 1}));
}

TEST_F(BannerTest, StopKeepsTheFrameAndReloadLeavesOneTimer) {
    widget.load_image(frames(368, 56, {100.0, 100.0}));
    QTRY_COMPARE_WITH_TIMEOUT(widget.shown_frame(), 1, 3000);
    widget.stop();
    // Longer than the 100 ms a frame lasts, so a timer still running would have moved on to frame
    // 0.
    QTest::qWait(150);
    EXPECT_EQ(widget.shown_frame(), 1);
    EXPECT_FALSE(widget.animating());
    EXPECT_EQ(centre_colour(widget), QColor(Qt::green));

    // A reload during an animation replaces its timer: the new frames wait their own 2 s.
    widget.load_image(frames(368, 56, {40.0, 40.0, 40.0}));
    widget.load_image(frames(368, 80, {2000.0, 2000.0}));
    EXPECT_EQ(active_timers(widget), 1);
    // Time enough for several steps of the old 40 ms animation but far short of 2 s, so leaving
    // frame 0 would betray a leftover timer.
    QTest::qWait(200);
    EXPECT_EQ(widget.shown_frame(), 0);
    EXPECT_EQ(widget.size(), QSize(368, 80));

    // A single frame needs no timer, so loading it must also end the running animation.
    widget.load_image(frames(368, 56, {std::nullopt}));
    EXPECT_EQ(active_timers(widget), 0);
}

TEST_F(BannerTest, NothingClearsToOnePixelAndStops) {
    widget.load_image(frames(368, 56, {40.0, 40.0}));
    // Loaded over a running animation, so the test covers stopping as well as clearing.
    widget.load_image(std::nullopt);
    EXPECT_EQ(widget.size(), QSize(1, 1));
    EXPECT_EQ(widget.frame_count(), 0);
    EXPECT_EQ(widget.shown_frame(), -1);
    EXPECT_EQ(active_timers(widget), 0);
    widget.load_image(DecodedPicture{});  // a picture without frames shows nothing either
    EXPECT_EQ(widget.size(), QSize(1, 1));
}

TEST_F(BannerTest, BackgroundFollowsTheHero) {
    widget.set_bg(QColor(client::ui::COLOR_HERO_CONNECTED));
    EXPECT_EQ(widget.background(), QColor(client::ui::COLOR_HERO_CONNECTED));
    EXPECT_EQ(centre_colour(widget), QColor(client::ui::COLOR_HERO_CONNECTED));
}

TEST(BannerDecoder, ReadsStillAndAnimatedPictures) {
    ui_test::qt_app();
    const auto gif = client::ui::decode_picture(gif_of({3, 0, 12}));
    ASSERT_TRUE(gif);
    ASSERT_EQ(gif->frames.size(), 3u);
    const double expected_ms[] = {30, 0, 120};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(gif->frames[i].duration_ms, expected_ms[i]);
        EXPECT_EQ(gif->frames[i].image.width, 40);
        // The middle of a 40 by 10 frame. GIF stores palette indices without loss, so the colour
        // can be compared exactly.
        EXPECT_EQ(client::ui::to_qimage(gif->frames[i].image).pixelColor(20, 5), kColours[i]);
    }
    AdBannerWidget animated(nullptr, Qt::black, nullptr);
    animated.load_image(gif);
    // The decoder reports the file's own 30, 0 and 120 ms; the widget then applies its minimum and
    // its default.
    EXPECT_EQ(animated.delays(), (std::vector<int>{40, 80, 120}));

    const auto single = client::ui::decode_picture(gif_of({5}));
    ASSERT_TRUE(single);
    // The one frame carries a 50 ms delay, yet with nothing to change to the widget must treat it
    // as a still.
    EXPECT_EQ(single->frames.size(), 1u);
    AdBannerWidget widget(nullptr, Qt::black, nullptr);
    widget.load_image(single);
    EXPECT_EQ(widget.frame_count(), 1);
    EXPECT_FALSE(widget.animating());
    EXPECT_EQ(active_timers(widget), 0);

    const auto root = client::app_root() / "resources";
    const auto png = client::ui::decode_picture(read_bytes(root / "ad_banner.png"));
    ASSERT_TRUE(png);
    ASSERT_EQ(png->frames.size(), 1u);
    EXPECT_EQ(png->frames[0].image.width, 736);
    // A still has no duration at all, unlike the GIF frame above whose duration is present and 0.
    EXPECT_FALSE(png->frames[0].duration_ms);

    EXPECT_FALSE(client::ui::decode_picture(""));
    EXPECT_FALSE(client::ui::decode_picture("<html>not a picture</html>"));
    const std::string whole = read_bytes(root / "ad_banner.gif");
    const auto cut =
        client::ui::decode_picture(std::string_view(whole).substr(0, whole.size() / 2));
    // Half a file may be refused or may yield the frames before the cut. Both pass, but never the
    // full 12 frames.
    if (cut) {
        EXPECT_LT(cut->frames.size(), 12u);
    }
}

TEST(BannerLink, OnlyWebAddressesAreOpened) {
    ui_test::qt_app();
    const std::pair<const char*, bool> cases[] = {
        {"https://x.test/p?a=1", true},
        {"http://x.test", true},
        {"HTTPS://X.TEST/", true},
        {"", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:a@x.test", false},
        {"ftp://x.test/f", false},
        {"http://", false},
        {"x.test/p", false},
        {"calc.exe", false},
    };
    for (const auto& [url, web] : cases) {
        SCOPED_TRACE(url);
        std::vector<std::string> opened;
        EXPECT_EQ(
            client::ui::open_link_if_web(url, [&](const std::string& u) { opened.push_back(u); }),
            web);
        // An accepted address must reach the opener once and unchanged, capitals included; a
        // refused one must not reach it at all.
        EXPECT_EQ(opened, web ? std::vector<std::string>{url} : std::vector<std::string>{});
    }
}

// The loader on its worker thread, then the widget: a missing picture falls back to the
// pictures installed beside the test executable.
TEST(BannerLoad, InstalledPicturesStandInForAMissingDownload) {
    ui_test::qt_app();
    using test_support::ScriptedReply;
    // Replies go by connection order: the first carries the link, the second refuses the picture.
    // The 404 repeats for further connections.
    test_support::HttpScriptServer server(
        {ScriptedReply{200, R"({"linkUrl": "https://x.test/offer"})"}, ScriptedReply{404, ""}});
    client::api::testing::set_api_base(server.base());
    // The base address is shared by the whole process. A destructor resets it even when a failed
    // check returns early, and before the server, declared earlier, is destroyed.
    struct RestoreBase {
        ~RestoreBase() { client::api::testing::set_api_base(""); }
    } restore;

    AdBannerWidget widget(nullptr, QColor(client::ui::COLOR_HERO_DARK), nullptr);
    std::string link;
    bool applied = false;
    // Declared after the widget, link and flag that the callback captures by reference, so it is
    // destroyed before them.
    QObject context;
    client::ui::load_ad_banner_async(&context,
                                     [&](std::optional<DecodedPicture> picture, std::string l) {
                                         widget.load_image(picture);
                                         link = std::move(l);
                                         applied = true;
                                     });
    // Keeps the event loop turning while it waits, and returns from the test if the time runs out.
    QTRY_VERIFY_WITH_TIMEOUT(applied, 5000);
    EXPECT_EQ(link, "https://x.test/offer");
    // Twelve frames show that the animated picture was chosen, since the PNG beside it has just
    // one.
    EXPECT_EQ(widget.frame_count(), 12);  // resources/ad_banner.gif
    EXPECT_EQ(widget.banner_size(), (BannerSize{368, 56}));
    EXPECT_TRUE(widget.animating());
    QTest::qWait(400);
    ui_test::save_shot(&widget, "banner_animated");

    const auto still =
        client::ui::decode_picture(read_bytes(client::app_root() / "resources" / "ad_banner.png"));
    widget.load_image(still);
    ui_test::save_shot(&widget, "banner_still");
    EXPECT_FALSE(widget.animating());
}
