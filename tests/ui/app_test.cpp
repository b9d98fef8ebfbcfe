#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QStackedLayout>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client/connect/system_proxy.h"
#include "client/guard/crash_reports.h"
#include "client/ui/app.h"
#include "client/ui/content_dialog.h"
#include "client/ui/device_limit_dialog.h"
#include "client/ui/home_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/screen.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/channel_rows.h"
#include "ui_env.h"

using client::ui::App;
using client::ui::Screen;

namespace {

// Records the order in which screens ran their on_show.
struct ShowLog {
    std::vector<QString> names;
    // The connections capture this and have no context object, so the log must stay at its address
    // for as long as the screens can emit shown.
    explicit ShowLog(App& app) {
        for (const auto& [name, screen] : app.frames())
            QObject::connect(screen, &Screen::shown,
                             [this, name = name] { names.push_back(name); });
    }
};

// Pixels of strong colour in `area` of `widget`: an emoji face draws in colour, an outline face in
// one ink.
int coloured_pixels(QWidget* widget, QRect area = {}) {
    // A null area becomes a rectangle of size -1 by -1, which QWidget::grab takes to mean the
    // whole widget.
    const QImage image =
        widget->grab(area.isNull() ? QRect(QPoint(0, 0), QSize(-1, -1)) : area).toImage();
    int coloured = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The gap between the strongest and weakest channel measures colour, not brightness:
            // grey ink such as (90, 90, 90) gives 0 and is not counted, while (255, 200, 0) gives
            // 255 and is.
            const QColor c = image.pixelColor(x, y);
            coloured += std::max({c.red(), c.green(), c.blue()}) -
                            std::min({c.red(), c.green(), c.blue()}) >
                        60;
        }
    return coloured;
}

// Compares the complete text and returns the first match, or nullptr when there is none, so a
// caller has to test the result before using it.
QLabel* label_with_text(QWidget* root, const QString& text) {
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text) return label;
    return nullptr;
}

}  // namespace

TEST(App, BuildsTheFixedWindowWithFourStackedScreens) {
    auto made = ui_test::make_app();
    App& app = *made.app;
    EXPECT_EQ(app.windowTitle(), "PeloraVPN");
    // Equal minimum and maximum sizes are what keep the window from being resized.
    EXPECT_EQ(app.minimumSize(), QSize(400, 680));
    EXPECT_EQ(app.maximumSize(), QSize(400, 680));
    EXPECT_FALSE(app.windowIcon().isNull()) << "resources/app_icon.ico beside the executable";

    auto* stack = qobject_cast<QStackedLayout*>(app.container()->layout());
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->count(), 4);
    const char* order[] = {"login", "register", "home", "profile"};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stack->widget(i), app.frame(order[i])) << order[i];
    EXPECT_EQ(app.current(), app.frame("home"));
    EXPECT_NE(app.home(), nullptr);
    // An unknown screen name throws instead of leaving the current screen in place unnoticed.
    EXPECT_THROW(app.show("settings"), std::invalid_argument);

    // App::show(name) hides QWidget::show(), so the base call has to be qualified to make the
    // window itself visible.
    app.QWidget::show();
    QApplication::processEvents();
    ui_test::save_shot(&app, "home_screen");

    // The emoji icons of the channel groups still draw once the ring has drawn its glyph.
    for (auto* row : app.home()->findChildren<client::ui::ChannelGroupRow*>()) {
        EXPECT_GT(coloured_pixels(row->icon_label()), 40)
            << row->title_label()->text().toStdString();
    }
}

TEST(App, ShowRunsOnShowOnTheNextTurnEveryTime) {
    auto made = ui_test::make_app();
    App& app = *made.app;
    ShowLog log(app);

    // The constructor's show("home") has not run on_show yet.
    EXPECT_TRUE(log.names.empty());
    bool update_check_ran = false;
    // The marker goes into the same log as the screens, so the comparison below shows both that
    // home ran before it and that home ran just once in that time.
    QTimer::singleShot(300, [&] {
        update_check_ran = true;
        log.names.push_back("update-check");
    });
    (void)QTest::qWaitFor([&] { return update_check_ran; }, 2000);
    ASSERT_EQ(log.names, (std::vector<QString>{"home", "update-check"}));

    log.names.clear();
    // The screen is switched at once; only its on_show is put off.
    app.show("login");
    EXPECT_EQ(app.current(), app.frame("login"));
    EXPECT_TRUE(log.names.empty()) << "on_show must wait for the event loop";
    app.show("login");  // already on top: refreshed again
    app.show("profile");
    (void)QTest::qWaitFor([&] { return log.names.size() == 3; }, 1000);
    // Three calls give three entries: repeated shows of one screen are not merged. Home has no
    // entry yet although it is already current, since its on_show waits for a later turn.
    EXPECT_EQ(log.names, (std::vector<QString>{"login", "login", "profile"}));
    // Nobody is logged in, so the profile passes straight on to home.
    EXPECT_EQ(app.current(), app.frame("home"));
}

TEST(App, StartUpSwitchesOffAStaleSystemProxyBeforeHomeIsShown) {
    using client::proxy::PROXY_SERVER;
    struct Case {
        std::uint32_t enable;
        std::string server;
        std::uint32_t enable_after;
        // Writes made by start-up alone. The one write expected for a stale proxy clears
        // ProxyEnable; the server and override strings are left as they were.
        int writes;
    } cases[] = {
        {1, PROXY_SERVER, 0, 1},
        {1, "socks=127.0.0.1:178901", 0, 1},  // the port as part of a longer number counts
        {1, "http=proxy.corp:8080", 1, 0},    // the user's own proxy stays
        {0, PROXY_SERVER, 0, 0},              // off: never written
    };
    for (const Case& c : cases) {
        auto settings = std::make_unique<client::platform::MemoryInternetSettings>();
        settings->write_dword("ProxyEnable", c.enable);
        settings->write_string("ProxyServer", c.server);
        settings->write_string("ProxyOverride", "localhost");
        // Filling the store counts as writing too, so the baseline is taken after that and before
        // the app is built.
        const int writes_before = settings->write_count;
        auto made = ui_test::make_app(std::move(settings));
        ShowLog log(*made.app);

        // The event loop is not turned between building the app and these checks, so the reset
        // must be finished by the time make_app returns.
        EXPECT_EQ(made.settings->read_dword("ProxyEnable"), c.enable_after) << c.server;
        EXPECT_EQ(made.settings->write_count - writes_before, c.writes) << c.server;
        EXPECT_EQ(made.settings->read_string("ProxyServer"), c.server);
        EXPECT_EQ(made.settings->read_string("ProxyOverride"), "localhost");
        EXPECT_TRUE(log.names.empty()) << "reset must come before home is first shown";
    }
}

// A crash record of the last run is told once, under the ring, after the home screen's own
// on_show (which clears the notice); the next start says nothing.
TEST(App, ACrashOfTheLastRunIsToldOnceUnderTheRing) {
    ui_test::PrivateDataDir data;
    const auto folder = client::guard::crash_folder();
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "unreported-1798743136-42.txt") << "PeloraVPN crash\n";
    const QString notice = QString::fromUtf8(client::guard::CRASH_NOTICE);
    for (const bool told : {true, false}) {
        auto made = ui_test::make_app();
        ShowLog log(*made.app);
        QLabel* label = made.app->home()->notice();
        (void)QTest::qWaitFor([&] { return !log.names.empty(); }, 2000);
        EXPECT_EQ(log.names, std::vector<QString>{"home"});
        // The notice is queued right behind on_show.
        if (told) (void)QTest::qWaitFor([&] { return label->text() == notice; }, 2000);
        QCoreApplication::processEvents();
        EXPECT_EQ(label->text() == notice, told) << label->text().toStdString();
        if (told) ui_test::save_shot(made.app.get(), "app_crash_notice");
    }
    EXPECT_TRUE(std::filesystem::exists(folder / "crash-1798743136-42.txt"));
}

TEST(App, StartUpGoesOnWhenTheProxySettingsCannotBeRead) {
    auto settings = std::make_unique<client::platform::MemoryInternetSettings>();
    // A store that cannot be opened must not stop the App from being built; home still ends up on
    // top.
    settings->fail_open = true;
    auto made = ui_test::make_app(std::move(settings));
    EXPECT_EQ(made.app->current(), made.app->frame("home"));
}

TEST(PostToUi, RunsOnTheUiThreadInOrderAndSurvivesAThrowingCall) {
    ui_test::qt_app();
    // The posted calls fill these vectors by reference without a lock, which works because they
    // run on this same thread and never at the same time as the checks.
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread worker([&] {
        client::ui::post_to_ui([&] {
            order.push_back(1);
            threads.push_back(std::this_thread::get_id());
        });
        // The throwing call sits between two recording ones, so the result {1, 2} shows that the
        // exception neither ends the event loop nor drops the call queued behind it.
        client::ui::post_to_ui([] { throw std::runtime_error("worker result was bad"); });
        client::ui::post_to_ui([&] {
            order.push_back(2);
            threads.push_back(std::this_thread::get_id());
        });
    });
    // Joining before the loop turns means all three calls are already queued when the first one
    // runs.
    worker.join();
    EXPECT_TRUE(order.empty()) << "nothing runs before the event loop turns";
    EXPECT_TRUE(QTest::qWaitFor([&] { return order.size() == 2; }, 1000));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
}

// One face for every text (no glyph-by-glyph fallback between a Latin and a Chinese face), and
// the symbols of the profile rows from the colour-emoji face (the headings' "⚡" is the ring's
// outline).
TEST(App, TextsUseOneInstalledFaceAndSymbolsTheEmojiFace) {
    auto made = ui_test::make_app();
    App& app = *made.app;
    app.QWidget::show();
    QApplication::processEvents();
    const QString face = client::ui::ui_font_family();
    EXPECT_EQ(QFontInfo(app.font()).family(), face) << "installed, not a substitute";
    for (const char* screen : {"login", "register", "home", "profile"})
        for (QLabel* label : app.frame(screen)->findChildren<QLabel*>()) {
            const bool symbol = label->font().family() == client::ui::emoji_font_family();
            if (!symbol) {
                EXPECT_EQ(QFontInfo(label->font()).family(), face) << label->text().toStdString();
            }
        }

    struct Symbol {
        const char* screen;
        const char* glyph;
    } symbols[] = {{"profile", "ℹ"}, {"profile", "📄"}, {"profile", "✉"}};
    for (const Symbol& s : symbols) {
        SCOPED_TRACE(std::string(s.screen) + " " + s.glyph);
        QLabel* label = label_with_text(app.frame(s.screen), QString::fromUtf8(s.glyph));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(QFontInfo(label->font()).family(), client::ui::emoji_font_family());
        // As the screen shows it: the window drawn with the screen on top (raised without its
        // on_show, which would pass the profile on to home without a login).
        qobject_cast<QStackedLayout*>(app.container()->layout())
            ->setCurrentWidget(app.frame(s.screen));
        QApplication::processEvents();
        const QRect area(label->mapTo(&app, QPoint(0, 0)), label->size());
        EXPECT_GT(coloured_pixels(&app, area), 20) << "drawn as a colour emoji";
    }
}

// Nothing on any screen or dialog reads its text as markup.
TEST(App, EveryLabelShowsItsTextAsPlainText) {
    auto made = ui_test::make_app();
    App& app = *made.app;
    app.QWidget::show();
    QApplication::processEvents();
    const auto devices = nlohmann::ordered_json::parse(
        R"([{"sessionId": "s", "deviceName": "<b>x</b>", "lastSeenAt": "<i>now</i>"}])");
    // Both dialogs live on the stack with the app as parent. They must be destroyed before it,
    // which declaring them after made ensures; otherwise the app would delete stack objects.
    client::ui::DeviceLimitDialog limit(&app, devices, 2, [](const std::string&) {});
    client::ui::ContentDialog content(&app, "<h1>t</h1>", "<h1>c</h1>");
    QList<QLabel*> labels = app.findChildren<QLabel*>();
    for (QWidget* dialog : std::initializer_list<QWidget*>{&limit, &content})
        for (QLabel* label : dialog->findChildren<QLabel*>()) labels.push_back(label);
    // The lower bound keeps the loop below from passing on a list that is almost empty.
    EXPECT_GT(labels.size(), 30);
    // QLabel starts with Qt::AutoText, which turns to rich text when the content looks like
    // markup, so a label passes only if its format was set explicitly.
    for (QLabel* label : labels)
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
}
