// The advertising banner's glue in the home screen.
#include <QTest>

#include "client/ui/ad_banner.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/connect_ring.h"
#include "home_fixture.h"

namespace home_test {
namespace {

// One opaque frame in a single colour, four bytes per pixel, so a test can put up a banner without
// fetching or decoding anything.
client::DecodedPicture still_picture() {
    client::DecodedPicture picture;
    client::RgbaImage image(368, 60);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 0xf5;
        image.pixels[i + 1] = 0x9e;
        image.pixels[i + 2] = 0x0b;
        image.pixels[i + 3] = 0xff;
    }
    picture.frames.push_back({image, std::nullopt});
    return picture;
}

TEST_F(HomeTest, BannerFromTheServiceSitsAboveTheRingAndOpensOnlyWebLinks) {
    start_service([](dev_service::Options& o) { o.banner_link_url = "https://example.com/promo"; });
    open_app();
    // The banner arrives some time after the window opens, so its frames and link are read only
    // once it is visible.
    ASSERT_TRUE(wait_for([&] { return home().banner_slot()->isVisible(); }));
    EXPECT_GT(home().ad_widget()->frame_count(), 0);
    EXPECT_EQ(home().ad_link(), "https://example.com/promo");
    // The ring's top is mapped into the hero area because geometry() is relative to the slot's own
    // parent.
    EXPECT_LT(home().banner_slot()->geometry().bottom(),
              home().ring()->mapTo(home().hero(), QPoint(0, 0)).y());
    EXPECT_EQ(home().ad_widget()->x(), 16);
    shot("home_banner");

    struct Case {
        const char* link;
        bool opened;
    } cases[] = {
        {"https://example.com/promo", true},
        {"http://example.com/", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"calc.exe", false},
        {"", false},
    };
    for (const Case& c : cases) {
        // Cleared per case, so the count belongs to this link alone: 1 for http and https, 0 for
        // another scheme, a bare program name or no link.
        opened_urls.clear();
        home().apply_ad_banner(still_picture(), c.link);
        QTest::mouseClick(home().ad_widget(), Qt::LeftButton);
        EXPECT_EQ(opened_urls.size(), c.opened ? 1u : 0u) << c.link;
    }

    // The banner follows the hero colour.
    wireguard.set_service(test_support::ServiceState::running);
    // The service state was changed behind the screen's back; this call makes it read the new
    // state and recolour the banner.
    home().update_ui();
    EXPECT_EQ(home().ad_widget()->background(), QColor(client::ui::COLOR_HERO_CONNECTED));

    // No picture: the banner goes and the link is forgotten.
    home().apply_ad_banner(std::nullopt, "");
    EXPECT_FALSE(home().banner_slot()->isVisible());
    EXPECT_EQ(home().ad_widget()->frame_count(), 0);
    QTest::mouseClick(home().ring(), Qt::LeftButton);  // the layout without it still works
}

TEST_F(HomeTest, UnreachableServiceAndNoFallbackLeaveNoBanner) {
    start_service();
    // Stopped after starting, so the application has an address to ask but gets no answer from it.
    service->stop();
    open_app();
    // Start-up work is given time to end, otherwise a banner that came late would go unnoticed.
    settle();
    EXPECT_FALSE(home().banner_slot()->isVisible());
}

}  // namespace
}  // namespace home_test
