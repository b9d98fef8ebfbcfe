/*
 * Checks the round connect button by its pixels, its angle and its clicks. States are set by name,
 * and the widget is rendered into an image whose pixels are compared with expected colours, with
 * some tolerance because edges are blended. The turning arc is tested twice: by calling tick
 * directly, where exact angles can be predicted, and by its own timer, where only progress or
 * standstill is checked.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <cmath>

#include "client/ui/theme.h"
#include "client/ui/widgets/connect_ring.h"
#include "ui_env.h"

using client::ui::ConnectRing;
using client::ui::ConnectRingOptions;

namespace {

// Sums the differences of the three channels and ignores alpha. The two greys #64748b and #94a3b8
// differ by 48 + 47 + 45 = 140, well over the default tolerance; a tolerance of 0 demands equal
// channels.
bool near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
               std::abs(a.blue() - b.blue()) <=
           tolerance;
}

// Bounding box of the pixels close to `color` inside the ring (radius 50 around (74, 74)).
QRect glyph_pixels(const QImage& image, QColor color) {
    // Starts as a null rectangle, and uniting it with a pixel gives that pixel. If nothing
    // matches, it stays empty, which callers test for.
    QRect box;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (std::hypot(x - 74, y - 74) < 50 && near(image.pixelColor(x, y), color, 30))
                box |= QRect(x, y, 1, 1);
    return box;
}

// The pixel on the ring at `degrees`, counted counter-clockwise from three o'clock.
QPoint on_ring(int c, int r, double degrees) {
    // The sine is subtracted because y grows downwards in an image: on_ring(74, 60, 90) is (74,
    // 14), the top of the ring.
    const double rad = degrees * M_PI / 180.0;
    return QPoint(int(std::floor(c + r * std::cos(rad))), int(std::floor(c - r * std::sin(rad))));
}

// Whether a pixel next to `p` (anti-aliasing blurs the line by one) has the colour.
bool near_at(const QImage& image, QPoint p, QColor color) {
    // Looks at nine pixels, the point itself and its neighbours; one match is enough.
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
            if (near(image.pixelColor(p + QPoint(dx, dy)), color)) return true;
    return false;
}

struct RingTest : ::testing::Test {
    // Qt needs its application object before the first widget is created.
    void SetUp() override { ui_test::qt_app(); }
    int clicks = 0;
    // The ring has no parent, so the returned pointer is its sole owner. Its callback counts into
    // this fixture and therefore must not run after the fixture is gone.
    std::unique_ptr<ConnectRing> make(int size = 148, ConnectRingOptions options = {}) {
        auto ring = std::make_unique<ConnectRing>(
            nullptr, [this] { ++clicks; }, size, QColor(client::ui::COLOR_HERO_DARK), options);
        return ring;
    }
};

}  // namespace

TEST_F(RingTest, DrawsEachStateOnTheRingOfRadiusSixty) {
    auto ring = make();
    EXPECT_EQ(ring->size(), QSize(148, 148));
    // 14 pixels are left free on each side: 148 - 2 * 14 = 120, a radius of 60.
    EXPECT_EQ(ring->ring_rect(), QRectF(14, 14, 120, 120));
    EXPECT_EQ(ring->glyph_center(), QPointF(74, 72));
    EXPECT_EQ(ring->cursor().shape(), Qt::PointingHandCursor);
    const QColor bg(client::ui::COLOR_HERO_DARK);

    // The last row uses a name that is no known state and expects the colours of "disconnected".
    struct Case {
        const char* state;
        QColor outline;
        QColor glyph;  // invalid: no glyph
        const char* shot;
    } cases[] = {
        {"disconnected", QColor("#64748b"), QColor("#94a3b8"), "ring_disconnected"},
        {"connected", QColor("white"), QColor(client::ui::COLOR_GREEN), "ring_connected"},
        {"connecting", QColor("#4a5568"), QColor(), "ring_connecting"},
        {"sleeping", QColor("#64748b"), QColor("#94a3b8"), "ring_unknown_state"},
    };
    for (const Case& c : cases) {
        ring->set_state(c.state);
        // grab renders the widget without showing it on screen.
        const QImage image = ring->grab().toImage();
        ui_test::save_shot(ring.get(), c.shot);
        // The ring: 2 pixels wide on radius 60 around (74, 74); the arc, if any, spans 8..88°.
        for (double degrees : {180.0, 270.0, 225.0})
            EXPECT_TRUE(near_at(image, on_ring(74, 60, degrees), c.outline))
                << c.state << " at " << degrees;
        // 40 below the centre lies between the glyph and the ring, where only the background may
        // show.
        EXPECT_TRUE(near(image.pixelColor(74, 74 + 40), bg)) << c.state;
        EXPECT_TRUE(near(image.pixelColor(2, 2), bg)) << c.state;
        if (c.glyph.isValid()) {
            const QRect glyph = glyph_pixels(image, c.glyph);
            ASSERT_FALSE(glyph.isEmpty()) << c.state;
            const QPointF centre = QRectF(glyph).center();
            EXPECT_NEAR(centre.x(), 74, 1.0) << c.state;
            EXPECT_NEAR(centre.y(), 72, 1.0) << c.state << ": 2 above the centre";
            EXPECT_GT(glyph.height(), 30) << c.state;
        } else {
            // Without a glyph of its own, the state is searched for both colours the other states
            // use.
            EXPECT_TRUE(glyph_pixels(image, QColor("#94a3b8")).isEmpty());
            EXPECT_TRUE(glyph_pixels(image, QColor(client::ui::COLOR_GREEN)).isEmpty());
        }
    }
}

TEST_F(RingTest, ArcTurnsCounterClockwiseFromTheCurrentAngle) {
    auto ring = make();
    ring->set_state("connecting");
    // Entering the state already takes the first step of 8 degrees.
    ASSERT_EQ(ring->angle(), 8);
    QImage image = ring->grab().toImage();
    // Extent 80° starting at 8°, width 3, white.
    for (double degrees : {12.0, 48.0, 84.0})
        EXPECT_TRUE(near_at(image, on_ring(74, 60, degrees), Qt::white)) << degrees;
    for (double degrees : {-20.0, 120.0, 200.0}) {
        EXPECT_TRUE(near_at(image, on_ring(74, 60, degrees), QColor("#4a5568"))) << degrees;
        EXPECT_FALSE(near_at(image, on_ring(74, 60, degrees), Qt::white)) << degrees;
    }

    for (int i = 0; i < 20; ++i) ring->tick();
    // 8 + 20 * 8 = 168. The arc now spans 168 to 248, so 208 is its middle, while 48, the middle
    // of the old position, is plain ring again.
    ASSERT_EQ(ring->angle(), 168);
    image = ring->grab().toImage();
    EXPECT_TRUE(near_at(image, on_ring(74, 60, 208), Qt::white));
    EXPECT_FALSE(near_at(image, on_ring(74, 60, 48), Qt::white));
}

TEST_F(RingTest, OneTickChainOnlyWhileConnecting) {
    // A 2 ms interval keeps the timer-driven part short. Until the first wait below no event loop
    // runs, so the timer cannot add steps and the exact angles hold.
    auto ring = make(148, ConnectRingOptions{std::chrono::milliseconds(2)});
    EXPECT_FALSE(ring->tick_pending());
    ring->set_state("connecting");
    ring->set_state("connecting");  // restarts: one chain, going on from the current angle
    // Each call steps once: 8, then 16.
    EXPECT_EQ(ring->angle(), 16);
    EXPECT_TRUE(ring->tick_pending());

    ring->set_state("disconnected");
    for (int i = 0; i < 45; ++i) ring->tick();  // ticks outside "connecting" do nothing
    EXPECT_EQ(ring->angle(), 16);
    EXPECT_FALSE(ring->tick_pending());

    ring->set_state("connecting");
    // Goes on from where it stopped: 16 + 8 = 24.
    EXPECT_EQ(ring->angle(), 24);
    for (int i = 0; i < 45; ++i) ring->tick();
    // 45 * 8 = 360, so the angle is back at 24.
    EXPECT_EQ(ring->angle(), 24) << "45 ticks make one turn";

    // The timer drives it by itself...
    EXPECT_TRUE(QTest::qWaitFor([&] { return ring->angle() >= 48; }, 2000));
    // ...and a state change stops it where it is.
    for (const char* state : {"connected", "unknown"}) {
        ring->set_state("connecting");
        ring->set_state(state);
        const int stopped_at = ring->angle();
        // Many times the interval, so a timer still running would have moved the angle.
        QTest::qWait(30);
        EXPECT_EQ(ring->angle(), stopped_at) << state;
        EXPECT_FALSE(ring->tick_pending()) << state;
    }
}

TEST_F(RingTest, LeftClickRunsTheCommandInEveryState) {
    auto ring = make();
    ring->show();
    int expected = 0;
    for (const char* state : {"disconnected", "connecting", "connected", "other"}) {
        ring->set_state(state);
        QTest::mouseClick(ring.get(), Qt::LeftButton, {}, QPoint(74, 74));
        QTest::mouseClick(ring.get(), Qt::LeftButton, {}, QPoint(3, 144));  // canvas corner
        QTest::mouseClick(ring.get(), Qt::RightButton, {}, QPoint(74, 74));
        // Both left clicks count, also the one in the corner far outside the circle, as the whole
        // widget is clickable. The right click must not.
        expected += 2;
        EXPECT_EQ(clicks, expected) << state;
    }
}

TEST_F(RingTest, SameCanvasColourChangesNothing) {
    auto ring = make(100);
    // The free edge stays at 14 for other sizes: 100 - 2 * 14 = 72.
    EXPECT_EQ(ring->ring_rect(), QRectF(14, 14, 72, 72));  // c = 50, r = 36
    ring->show();
    // Gets the first painting done before the counter is installed, so it is not counted.
    QApplication::processEvents();

    struct PaintCounter : QObject {
        int paints = 0;
        bool eventFilter(QObject*, QEvent* e) override {
            if (e->type() == QEvent::Paint) ++paints;
            // Returning false lets the event go on to the ring, so it still paints itself.
            return false;
        }
    } counter;
    ring->installEventFilter(&counter);

    // The same colour the ring was made with.
    ring->set_canvas_bg(QColor(client::ui::COLOR_HERO_DARK));
    QApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);

    ring->set_canvas_bg(QColor(client::ui::COLOR_HERO_CONNECTED));
    QApplication::processEvents();
    // How many repaints Qt makes of one change is left open; at least one is required.
    EXPECT_GT(counter.paints, 0);
    EXPECT_TRUE(near(ring->grab().toImage().pixelColor(2, 2), QColor("#2f7cf6"), 0));
}
