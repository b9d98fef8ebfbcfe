// What a person meets on the account screens: nothing cut off or pushed out of the window by
// long texts from the service, a menu that stands out from the screen below it, and a keyboard
// focus that never rests on a button after a switch.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>
#include <QToolTip>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/home_frame.h"
#include "client/ui/login_frame.h"
#include "client/ui/profile_frame.h"
#include "client/ui/register_frame.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/bolt_glyph.h"
#include "client/ui/widgets/elided_text.h"
#include "client/ui/widgets/side_menu.h"
#include "login_fixture.h"

using namespace client::ui;
using account_test::session_reply;
using nlohmann::ordered_json;

namespace {

// `inner`'s rectangle in `outer`'s coordinates.
QRect box_in(const QWidget* inner, const QWidget* outer) {
    return QRect(inner->mapTo(outer, QPoint(0, 0)), inner->size());
}

class ScreenFit : public account_test::AccountScreens {};

TEST_F(ScreenFit, LongDeviceNamesAreCutWithinTheirRows) {
    const QString long_name = QStringLiteral("办公室的台式电脑（三楼东侧会议室旁边）");
    const ordered_json devices = ordered_json::array({
        {{"sessionId", "s1"},
         {"deviceTypeLabel", "电脑"},
         {"deviceName", long_name.toStdString()},
         {"lastSeenAt", "2026-12-30 21:14:05 (UTC+08:00, 上海, 中国电信, 浏览器客户端 1.2.3)"}},
        {{"sessionId", "s2"}, {"deviceTypeLabel", "手机"}, {"deviceName", "小米"}},
    });
    auto* dialog = new DeviceLimitDialog(&app(), devices, 2, [](const std::string&) {});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    QApplication::processEvents();
    const QRect window = dialog->rect();
    for (QRadioButton* radio : dialog->radios()) {
        const QWidget* row = radio->parentWidget();
        SCOPED_TRACE(radio->text().toStdString());
        // The row keeps its margin inside the dialog, the radio its margin inside the row.
        EXPECT_TRUE(window.adjusted(20, 0, -20, 0).contains(box_in(row, dialog)));
        EXPECT_LE(box_in(radio, row).right(), row->width() - 12);
        EXPECT_EQ(radio->toolTip(), radio->text());
    }
    auto* first = static_cast<ElidedRadioButton*>(dialog->radios()[0]);
    EXPECT_TRUE(first->shown_text().endsWith(QStringLiteral("…")));
    EXPECT_TRUE(first->text().endsWith(long_name));
    auto* second = static_cast<ElidedRadioButton*>(dialog->radios()[1]);
    EXPECT_EQ(second->shown_text(), QStringLiteral("手机 · 小米"));
    auto* seen = static_cast<ClampedLabel*>(dialog->last_seen_labels()[0]);
    EXPECT_TRUE(seen->clamped());
    EXPECT_LE(box_in(seen, seen->parentWidget()).right(), seen->parentWidget()->width() - 12);
    ui_test::save_shot(dialog, "device_limit_long_name");
}

// The error label takes at most four lines; the controls below stay where a person sees them.
TEST_F(ScreenFit, LongServerErrorsStopAtFourLinesAndKeepTheButtonsInSight) {
    const QString long_error = QString(QStringLiteral("服务暂时不可用，请稍后再试。")).repeated(26);
    ASSERT_GE(long_error.size(), 360);
    auto* login = screen<LoginFrame>("login");
    auto* reg = screen<RegisterFrame>("register");
    struct Case {
        const char* screen;
        QLabel* error;
        QPushButton* button;
        int height;
    } cases[] = {
        {"login", login->error_label(), login->login_button(), 44},
        {"register", reg->error_label(), reg->register_button(), 44},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        show_screen(c.screen);
        c.error->setText(long_error);
        QApplication::processEvents();
        auto* clamped = static_cast<ClampedLabel*>(c.error);
        EXPECT_EQ(clamped->shown_lines().size(), 4);
        EXPECT_TRUE(clamped->clamped());
        EXPECT_TRUE(clamped->shown_lines().back().endsWith(QStringLiteral("…")));
        EXPECT_EQ(c.error->text(), long_error);
        // Hovering shows the whole text.
        QHelpEvent hover(QEvent::ToolTip, QPoint(10, 10), c.error->mapToGlobal(QPoint(10, 10)));
        QApplication::sendEvent(c.error, &hover);
        EXPECT_EQ(QToolTip::text(), long_error);
        QToolTip::hideText();
        EXPECT_LT(c.error->height(), 5 * c.error->fontMetrics().height());
        // The button whole, at its own height, inside the window and (when the screen scrolls)
        // inside what the scroll area shows.
        EXPECT_EQ(c.button->height(), c.height);
        EXPECT_TRUE(app().rect().contains(box_in(c.button, &app())));
        if (auto* scroll = c.button->window()->findChild<QScrollArea*>()) {
            if (scroll->isVisible() && scroll->isAncestorOf(c.button)) {
                EXPECT_TRUE(
                    scroll->viewport()->rect().contains(box_in(c.button, scroll->viewport())));
            }
        }
        ui_test::save_shot(&app(), QStringLiteral("%1_long_error").arg(c.screen));
    }
    // What fits in four lines shows whole.
    show_screen("login");
    login->error_label()->setText(long_error.left(60));
    QApplication::processEvents();
    EXPECT_FALSE(static_cast<ClampedLabel*>(login->error_label())->clamped());
    EXPECT_EQ(static_cast<ClampedLabel*>(login->error_label())->shown_lines().join(""),
              long_error.left(60));
}

TEST_F(ScreenFit, TheMenuHasTheFrameAndShadowOfAPopup) {
    show_screen("login");
    SideMenu::show(app(), false);
    QWidget* menu = SideMenu::current();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    // No caption bar of the system's: the menu draws its own edge.
    EXPECT_TRUE(menu->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(menu->size(), QSize(168, 160));
    const QImage image = menu->grab().toImage();
    const QColor white("#ffffff");
    // Inside: white. On the edge: the border. Below and right of it: a shadow. All opaque, so it
    // looks the same where nothing composes translucent windows.
    EXPECT_EQ(image.pixelColor(84, 30), white);
    EXPECT_LT(image.pixelColor(84, 0).red(), 220);
    EXPECT_LT(image.pixelColor(0, 60).red(), 220);
    const QColor shadow = image.pixelColor(84, image.height() - 2);
    EXPECT_NE(shadow, white);
    EXPECT_GT(shadow.red(), image.pixelColor(84, 0).red());
    for (int y = 0; y < image.height(); y += 7)
        for (int x = 0; x < image.width(); x += 7) EXPECT_EQ(image.pixelColor(x, y).alpha(), 255);
    for (QPushButton* button : menu->findChildren<QPushButton*>())
        EXPECT_TRUE(QRect(4, 4, 160, menu->height() - 8).contains(box_in(button, menu)));
    ui_test::save_shot(menu, "side_menu_framed");
    // The menu over the white login screen, as a person sees the two.
    QImage composed = app().grab().toImage();
    {
        QPainter painter(&composed);
        painter.drawImage(QPoint(12, 52), image);
    }
    composed.save(ui_test::save_shot(&app(), "login_with_menu"));
    delete menu;
}

// The login screen's sign and the ring's are one shape in one colour, not a colour emoji.
TEST_F(ScreenFit, TheLightningSignIsOneOutlineInTheScreensColour) {
    show_screen("login");
    auto* bolt = screen<LoginFrame>("login")->findChild<BoltLabel*>();
    ASSERT_NE(bolt, nullptr);
    EXPECT_EQ(bolt->text(), QStringLiteral("⚡"));
    const QImage image = bolt->grab().toImage();
    const QColor primary(COLOR_PRIMARY);
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c == QColor(COLOR_BG)) continue;
            ++inked;
            // Anti-aliased edges blend the primary colour with the background, nothing else:
            // blue always leads (an emoji's yellow would not).
            EXPECT_GT(c.blue(), c.red()) << x << "," << y;
        }
    EXPECT_GT(inked, 100);
    EXPECT_GT(bolt_outline(40).boundingRect().height(), 39.0);
}

// After every switch the focus rests where a Space or Return does no harm.
TEST_F(ScreenFit, EveryScreenSwitchPutsTheFocusOnAHarmlessControl) {
    auto* login = screen<LoginFrame>("login");
    auto* reg = screen<RegisterFrame>("register");
    auto harmless = [](QWidget* w) { return w && !qobject_cast<QAbstractButton*>(w); };

    struct Case {
        const char* screen;
        bool logged_in;
        QWidget* expected;  // nullptr: the screen itself
    } cases[] = {
        {"login", false, login->email_field()},
        {"register", false, reg->username_field()},
        {"home", false, nullptr},
        {"profile", true, nullptr},
        {"home", true, nullptr},
        {"login", true, login->email_field()},
    };
    // The profile's refresh and the home screen's requests read the session file on threads of
    // their own; it is only cleared once they are done (Windows refuses to delete an open file).
    auto* profile = screen<ProfileFrame>("profile");
    int refreshes = 0;
    QObject::connect(profile, &ProfileFrame::refresh_done, [&refreshes] { ++refreshes; });
    auto log_out_quietly = [&](int refreshes_due) {
        ASSERT_TRUE(QTest::qWaitFor([&] { return refreshes >= refreshes_due; }, 10000));
        ASSERT_TRUE(app().home()->core()->wait_idle(std::chrono::seconds(10)));
        client::api::clear_session();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screen);
        if (c.logged_in && !client::api::is_logged_in())
            client::api::save_session("tok", "alice", "alice@example.com");
        show_screen(c.screen);
        QWidget* focus = app().focusWidget();
        EXPECT_EQ(focus, c.expected ? c.expected : app().frame(c.screen));
        EXPECT_TRUE(harmless(focus));
    }
    log_out_quietly(1);

    // By keyboard: the Return that logs in or registers leaves the focus on the profile screen,
    // where the next Space and Return do nothing.
    server_.route("/api/auth/login", {session_reply("tok-1", "alice", "alice@example.com")});
    server_.route("/api/auth/register", {session_reply("tok-2", "bob", "bob@example.com")});
    server_.route("/api/user/me", {session_reply("tok-1", "alice", "alice@example.com")});
    show_screen("login");
    QTest::keyClicks(login->email_field(), "alice@example.com");
    QTest::keyClick(login->email_field(), Qt::Key_Tab);
    QTest::keyClicks(app().focusWidget(), "secret");
    QTest::keyClick(app().focusWidget(), Qt::Key_Return);
    ASSERT_EQ(app().current(), app().frame("profile"));
    QApplication::processEvents();
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Space})
        QTest::keyClick(app().focusWidget(), key);
    QApplication::processEvents();
    EXPECT_EQ(app().current(), app().frame("profile"));
    EXPECT_TRUE(client::api::is_logged_in());
    EXPECT_TRUE(harmless(app().focusWidget()));

    // Registering by keyboard: the fields, then Space on the focused button.
    log_out_quietly(2);
    show_screen("register");
    const char* typed[] = {"bob", "13800138000", "bob@example.com", "secret1", "secret1"};
    for (const char* text : typed) {
        QTest::keyClicks(app().focusWidget(), text);
        QTest::keyClick(app().focusWidget(), Qt::Key_Tab);
    }
    ASSERT_EQ(app().focusWidget(), reg->register_button());
    QTest::keyClick(app().focusWidget(), Qt::Key_Space);
    ASSERT_EQ(app().current(), app().frame("profile"));
    QApplication::processEvents();
    EXPECT_EQ(app().focusWidget(), app().frame("profile"));
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) QTest::keyClick(app().focusWidget(), key);
    EXPECT_EQ(app().current(), app().frame("profile"));
    EXPECT_EQ(client::api::load_token(), "tok-2");
}

}  // namespace
