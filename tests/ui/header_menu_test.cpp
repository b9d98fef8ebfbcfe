/*
 * Checks the header bar's colours and menu button and the pop-up side menu on real windows:
 * colours are read from grabbed pixels, and hovering moves the pointer through the window system.
 * The fixture shows an app before each test and removes any menu left after it. The tests reach
 * the menu through SideMenu::current() and count top-level windows besides, sending deferred
 * deletes by hand where the count must be exact.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/app_header.h"
#include "client/ui/widgets/side_menu.h"
#include "ui_env.h"

using namespace client::ui;
using ui_test::menu_entry;

namespace {

struct EventCounter : QObject {
    QEvent::Type type;
    int count = 0;
    explicit EventCounter(QEvent::Type t) : type(t) {}
    // The comparison adds 1 or 0, and returning false hands the event on, so the watched widget
    // behaves as it would without the filter.
    bool eventFilter(QObject*, QEvent* e) override {
        count += e->type() == type;
        return false;
    }
};

// Moves the pointer through the window system, so enter and leave events (and :hover) follow.
void point_at(QWidget* widget, QPoint at) {
    // windowHandle() is null until the top-level window has been created, so the widget has to be
    // shown before the pointer can be moved over it.
    QTest::mouseMove(widget->window()->windowHandle(), widget->mapTo(widget->window(), at));
    QApplication::processEvents();
}

// Colour of the menu button's face (a corner clear of the glyph) with the pointer over it.
QColor hovered_face(AppHeader& header) {
    QPushButton* button = header.menu_button();
    point_at(button, QPoint(18, 18));
    const QColor face =
        header.grab().toImage().pixelColor(button->geometry().topLeft() + QPoint(8, 8));
    // Leaves the button again, so that the next call brings a fresh enter event and later grabs
    // don't show the hover colour.
    point_at(&header, QPoint(300, 24));
    return face;
}

// A menu that is closed but still waits for its deferred delete is counted too; send those deletes
// first for an exact number.
int menu_windows() {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) n += w->objectName() == "sideMenu";
    return n;
}

struct HeaderMenuTest : ::testing::Test {
    // The logged-in case stores a session: never the user's, nor another test's.
    ui_test::PrivateDataDir data_dir;
    // Members are built in order of declaration: the private folder comes before the app, and the
    // reference below needs this one to exist.
    ui_test::TestApp made = ui_test::make_app();
    App& app = *made.app;
    void SetUp() override {
        app.QWidget::show();
        QApplication::processEvents();
    }
    void TearDown() override {
        // No menu may be open here, which is fine, as deleting a null pointer does nothing.
        delete SideMenu::current();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

}  // namespace

TEST_F(HeaderMenuTest, HoverColourFollowsTheBackground) {
    AppHeader header(nullptr, app, QColor(COLOR_HERO_DARK));
    header.resize(400, 48);
    header.show();
    EXPECT_EQ(header.height(), 48);
    EXPECT_EQ(header.title_label()->text(), "PeloraVPN");
    EXPECT_EQ(header.menu_button()->text(), "☰");
    EXPECT_EQ(header.menu_button()->size(), QSize(36, 36));
    EXPECT_EQ(header.hover_color(), QColor("#243552"));
    EXPECT_EQ(hovered_face(header), QColor("#243552"));
    ui_test::save_shot(&header, "header_dark");
    point_at(header.menu_button(), QPoint(18, 18));
    ui_test::save_shot(&header, "header_dark_hover");

    // The header starts dark and the list ends dark, so each call is a real change and the way
    // back is covered too.
    for (const char* bg : {COLOR_HERO_CONNECTED, "#123456", COLOR_HERO_DARK}) {
        header.set_bg(QColor(bg));
        // Of the colours tried here only the dark one has its own hover shade; even the arbitrary
        // #123456 gets #1d6fe0.
        const QColor hover(QColor(bg) == QColor(COLOR_HERO_DARK) ? "#243552" : "#1d6fe0");
        EXPECT_EQ(header.hover_color(), hover) << bg;
        EXPECT_EQ(hovered_face(header), hover) << bg;
        EXPECT_EQ(header.grab().toImage().pixelColor(200, 3), QColor(bg)) << bg;
    }
    EXPECT_EQ(AppHeader::hover_for(QColor(COLOR_PRIMARY)), QColor("#1d6fe0"));

    AppHeader plain(nullptr, app);
    plain.resize(400, 48);
    plain.show();
    EXPECT_EQ(plain.bg(), QColor(COLOR_PRIMARY));
    EXPECT_EQ(hovered_face(plain), QColor("#1d6fe0"));
    ui_test::save_shot(&plain, "header_primary");
}

TEST_F(HeaderMenuTest, SetBgWithTheCurrentColourChangesNothing) {
    AppHeader header(nullptr, app, QColor(COLOR_HERO_DARK));
    header.resize(400, 48);
    header.show();
    QApplication::processEvents();
    EventCounter restyles(QEvent::StyleChange);
    header.installEventFilter(&restyles);

    header.set_bg(QColor("#1A2744"));  // the same colour, spelled differently
    EXPECT_EQ(restyles.count, 0);
    // A real change shows that the filter sees restyles at all, without which the zero above would
    // prove nothing.
    header.set_bg(QColor(COLOR_HERO_CONNECTED));
    EXPECT_GT(restyles.count, 0);
}

TEST_F(HeaderMenuTest, MenuCallbackReplacesTheHeadersOwnMenu) {
    int calls = 0;
    AppHeader header(nullptr, app, QColor(COLOR_HERO_DARK), [&] { ++calls; });
    app.show("login");
    QTest::mouseClick(header.menu_button(), Qt::LeftButton);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(SideMenu::current(), nullptr);
    EXPECT_EQ(app.current(), app.frame("login"));

    AppHeader own(nullptr, app);  // logged out: the pop-up menu
    QTest::mouseClick(own.menu_button(), Qt::LeftButton);
    EXPECT_NE(SideMenu::current(), nullptr);
    // Removes the pop-up, so the null check after the logged-in click speaks of that click alone.
    delete SideMenu::current();

    client::api::save_session("token", "demo");  // logged in: the profile screen
    QTest::mouseClick(own.menu_button(), Qt::LeftButton);
    // Cleared before the checks so a failing one can't leave it stored; no event loop turn follows
    // that could send the profile on to home.
    client::api::clear_session();
    EXPECT_EQ(SideMenu::current(), nullptr);
    EXPECT_EQ(app.current(), app.frame("profile"));
}

TEST_F(HeaderMenuTest, OneMenuWindowAtATimeOverTheMainWindow) {
    SideMenu::show(app, false);
    QWidget* first = SideMenu::current();
    ASSERT_NE(first, nullptr);
    SideMenu::show(app, false);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(menu_windows(), 1);
    QWidget* menu = SideMenu::current();
    ASSERT_NE(menu, nullptr);

    // One row more than its two own entries: the diagnostics export.
    EXPECT_EQ(menu->size(), QSize(168, 160));
    EXPECT_EQ(menu->pos(), app.mapToGlobal(QPoint(12, 52)));
    EXPECT_EQ(menu->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(menu->parentWidget(), &app);
    // Blank to the eye but not empty: Qt would put the application's name in an empty title.
    EXPECT_TRUE(menu->windowTitle().trimmed().isEmpty());
    EXPECT_FALSE(menu->windowTitle().isEmpty());
    EXPECT_NE(menu_entry("登 录"), nullptr);
    EXPECT_NE(menu_entry("注 册"), nullptr);
    EXPECT_EQ(menu_entry("退 出"), nullptr);
    EXPECT_NE(menu_entry("导出诊断信息"), nullptr);
    ui_test::save_shot(menu, "side_menu");

    SideMenu::show(app, true);
    menu = SideMenu::current();
    // The logged-in menu has the logout entry as well, yet is only 20 pixels taller, less than
    // that entry's own height of 36.
    EXPECT_EQ(menu->size(), QSize(168, 180));
    ASSERT_NE(menu_entry("退 出"), nullptr);
    EXPECT_EQ(menu_entry("退 出")->height(), 36);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    point_at(menu, QPoint(2, 2));
    point_at(menu_entry("注 册"), QPoint(20, 18));
    EXPECT_TRUE(menu_entry("注 册")->underMouse());
    ui_test::save_shot(menu, "side_menu_logged_in_hover");
    // Nothing is clipped: each entry is as wide as its text needs.
    for (auto* button : menu->findChildren<QPushButton*>())
        EXPECT_GE(button->width(), button->sizeHint().width());
}

TEST_F(HeaderMenuTest, EntriesCloseTheMenuAndGoToTheirScreen) {
    struct Case {
        const char* entry;
        const char* screen;
    } cases[] = {{"注 册", "register"}, {"登 录", "login"}, {"退 出", "home"}};
    for (const Case& c : cases) {
        // The profile is none of the three targets, so each case starts away from the screen it
        // expects.
        app.show("profile");
        SideMenu::show(app, true);
        QPushButton* entry = menu_entry(QString::fromUtf8(c.entry));
        ASSERT_NE(entry, nullptr) << c.entry;
        QTest::mouseClick(entry, Qt::LeftButton);
        // The menu leaves current() at once, while its window may live until the deferred delete;
        // the count below checks the window itself.
        EXPECT_EQ(SideMenu::current(), nullptr) << c.entry;
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_EQ(menu_windows(), 0) << c.entry;
        // The logout takes a connection down on a worker before it shows home.
        EXPECT_TRUE(QTest::qWaitFor([&] { return app.current() == app.frame(c.screen); }, 5000))
            << c.entry;
    }
}

TEST_F(HeaderMenuTest, FocusLeavingTheMenuClosesItAfterTheCheck) {
    // With 20 ms for the check, the 80 ms wait below gives it time to run, so a menu still open
    // was spared by it and not merely looked at too early.
    SideMenu::show(app, false, SideMenuOptions{std::chrono::milliseconds(20)});
    QWidget* menu = SideMenu::current();
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(QTest::qWaitForWindowActive(menu));
    menu_entry("登 录")->setFocus();
    QApplication::processEvents();
    menu_entry("注 册")->setFocus();  // focus out of one button, into the other
    QTest::qWait(80);
    EXPECT_EQ(SideMenu::current(), menu) << "moving between the menu's buttons keeps it open";

    // Another window takes the focus (a modal one, as the menu blocks the others).
    QDialog other(&app);
    other.setWindowModality(Qt::ApplicationModal);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(QTest::qWaitFor([] { return SideMenu::current() == nullptr; }, 1000));

    // A check scheduled for a window that is already gone does nothing.
    SideMenu::show(app, false);
    // QPointer turns null once its widget is deleted, so the late check is handed null or a menu
    // no longer current, not a dangling pointer.
    QPointer<QWidget> replaced = SideMenu::current();
    SideMenu::show(app, false);
    SideMenu::close_if_focus_lost(replaced);
    EXPECT_NE(SideMenu::current(), nullptr);
}
