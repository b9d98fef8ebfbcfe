/*
 * Checks which names the profile screen shows, how its background refresh merges the service's
 * answer into the stored session, how the content dialogs load their text, and what logout leaves
 * behind. Tests write the session file, script an answer and show the screen, then wait for
 * refresh_done or for a visible change. The waiting goes through QTest::qWaitFor, which keeps the
 * event loop running so that background results can reach the widgets. Reading the file back as
 * text afterwards reveals whether it was rewritten.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/content_dialog.h"
#include "client/ui/profile_frame.h"
#include "login_fixture.h"

using namespace client::ui;
using account_test::open_windows;
using test_support::ScriptedReply;

namespace {

const char* const kMe = "/api/user/me";

// Unlike a fixture that shows its screen in SetUp, this one only looks it up: showing the profile
// starts a refresh, or leaves for home without a login, so a test has to write its session first.
class ProfileScreen : public account_test::AccountScreens {
  protected:
    void SetUp() override {
        AccountScreens::SetUp();
        profile = screen<ProfileFrame>("profile");
    }
    // Shows the profile and waits until its background refresh has ended.
    void show_and_refresh() {
        bool done = false;
        // Connected before the screen is shown, so the signal cannot be missed.
        auto c = QObject::connect(profile, &ProfileFrame::refresh_done, [&] { done = true; });
        show_screen("profile");
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
        // The lambda refers to the local flag, so it must not outlive this call. A later refresh
        // would otherwise write to a dead variable.
        QObject::disconnect(c);
    }
    ProfileFrame* profile = nullptr;
};

// The body is passed on as given and not checked to be JSON.
ScriptedReply json_reply(int status, const std::string& body) {
    return {status, body, {{"Content-Type", "application/json"}}};
}

}  // namespace

TEST_F(ProfileScreen, ShowsTheStoredNamesWhileTheServiceIsDown) {
    // The heading is the address in capitals, else the user name as stored, else "未登录". The line
    // below depends on the user name alone, so a session with only an address leaves it empty.
    struct Case {
        const char* session;
        const char* name;
        const char* sub;
    } cases[] = {
        {R"({"token": "t", "username": "neo", "email": "neo@example.com"})", "NEO@EXAMPLE.COM",
         "用户名：neo"},
        {R"({"token": "t", "email": "neo@example.com"})", "NEO@EXAMPLE.COM", ""},
        {R"({"token": "t", "username": "neo"})", "neo", "用户名：neo"},
        {R"({"token": "t"})", "未登录", ""},  // logged in, but nothing to call the user
    };
    server_.route(kMe, {json_reply(500, R"({"detail":"服务暂不可用"})")});
    for (const Case& c : cases) {
        write_session(c.session);
        show_and_refresh();
        EXPECT_EQ(profile->display_name()->text(), QString::fromUtf8(c.name)) << c.session;
        EXPECT_EQ(profile->sub_label()->text(), QString::fromUtf8(c.sub)) << c.session;
        // Compared as text, so even a rewrite with equal values but different spacing would show.
        EXPECT_EQ(session_text(), c.session) << "a failed refresh writes nothing";
    }
    // One request per show: four cases, four requests, all answered by the single scripted reply.
    EXPECT_EQ(requests(kMe).size(), std::size(cases));
    EXPECT_EQ(requests(kMe)[0].headers["authorization"], "Bearer t");
    ui_test::save_shot(&app(), "profile_screen");
}

TEST_F(ProfileScreen, WithoutALoginItPassesOnToHome) {
    show_screen("profile");
    EXPECT_EQ(profile->display_name()->text(), "未登录");
    EXPECT_TRUE(profile->sub_label()->text().isEmpty());
    // The wait runs the event loop, so a switch that was only posted still counts, within one
    // second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return app().current() == app().frame("home"); }, 1000));
    EXPECT_TRUE(requests(kMe).empty());
}

TEST_F(ProfileScreen, TheRefreshKeepsStoredValuesTheAnswerLacks) {
    // Written in a form the client never writes, so a rewrite shows.
    const std::string no_email = "{\n  \"token\": \"t\",\n  \"username\": \"neo\"\n}";
    // Missing, empty and null values all count as lacking: the second case answers with "" and
    // null, and both stored names stay. The first case replaces only the user name and carries
    // regionId through. In the third, the heading keeps the stored "neo" while the line below
    // already shows "trin".
    struct Case {
        std::string session;
        std::string answer;
        std::string stored_after;  // "" : untouched
        const char* name;
        const char* sub;
    } cases[] = {
        {R"({"token": "t", "username": "neo", "email": "neo@example.com", "regionId": "mainland"})",
         R"({"username": "Neo2"})",
         R"({"token": "t", "username": "Neo2", "email": "neo@example.com", "regionId": "mainland"})",
         "NEO@EXAMPLE.COM", "用户名：Neo2"},
        {R"({"token": "t", "username": "neo", "email": "neo@example.com"})",
         R"({"email": "", "username": null})",
         R"({"token": "t", "username": "neo", "email": "neo@example.com"})", "NEO@EXAMPLE.COM",
         "用户名：neo"},
        // No e-mail anywhere: the file stays as it is, the new name still shows.
        {no_email, R"({"username": "trin"})", "", "neo", "用户名：trin"},
        // The answer brings the first e-mail address: stored, and the name follows it.
        {no_email, R"({"email": "neo@example.com"})",
         R"({"token": "t", "username": "neo", "email": "neo@example.com"})", "NEO@EXAMPLE.COM",
         "用户名：neo"},
    };
    for (const Case& c : cases) {
        write_session(c.session);
        server_.route(kMe, {json_reply(200, c.answer)});
        show_and_refresh();
        // For an untouched file the expectation is the session's own text, line breaks and
        // indentation included.
        EXPECT_EQ(session_text(), c.stored_after.empty() ? c.session : c.stored_after) << c.answer;
        EXPECT_EQ(profile->display_name()->text(), QString::fromUtf8(c.name)) << c.answer;
        EXPECT_EQ(profile->sub_label()->text(), QString::fromUtf8(c.sub)) << c.answer;
    }
}

TEST_F(ProfileScreen, ALateRefreshNeverUndoesALogout) {
    write_session(R"({"token": "t", "username": "neo", "email": "neo@example.com"})");
    // Together these hold the service's answer back until the test has logged out. The callback
    // waits while the test goes on, so flag and wait share a lock.
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    auto reply = json_reply(200, R"({"username": "ghost", "email": "ghost@example.com"})");
    reply.on_request = [&] {
        std::unique_lock lock(m);
        // The limit keeps the serving side from waiting forever if the test stops early at an
        // ASSERT.
        cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    };
    server_.route(kMe, {reply});
    bool done = false;
    QObject::connect(profile, &ProfileFrame::refresh_done, [&] { done = true; });
    show_screen("profile");
    // Logging out only after the request has arrived puts the logout in the middle of the refresh.
    ASSERT_TRUE(QTest::qWaitFor([&] { return requests(kMe).size() == 1; }, 2000));

    // Store first, then view, both while the answer is still held back.
    client::api::clear_session();
    profile->reset_view();
    {
        // Setting the flag under the lock means the waiting side cannot miss it between testing it
        // and going to sleep. The block ends before the notification, so the woken thread finds
        // the lock free.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    EXPECT_FALSE(client::api::is_logged_in());
    // A late result that was still saved would have created the file again.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "session.json"));
    EXPECT_EQ(profile->display_name()->text(), "未登录");
}

TEST_F(ProfileScreen, ContentDialogsShowLoadingThenTheTextOrTheirFallback) {
    write_session(R"({"token": "t", "username": "neo", "email": "neo@example.com"})");
    show_screen("profile");
    struct Case {
        const char* path;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*open)(ProfileFrame&);
        const char* title;
        ScriptedReply reply;
        const char* shown;
    } cases[] = {
        {"/api/content/about", [](ProfileFrame& p) { p.show_about(); }, "关于PeloraVPN",
         json_reply(200, R"({"content": "第一行\n<b>不是标记</b>"})"), "第一行\n<b>不是标记</b>"},
        {"/api/content/disclaimer", [](ProfileFrame& p) { p.show_disclaimer(); }, "免责声明",
         json_reply(200, R"({"content": ""})"), "暂无内容"},
        // The loaders swallow service errors, so an unreachable service shows no content.
        {"/api/content/contact-us", [](ProfileFrame& p) { p.show_contact(); }, "联系我们",
         json_reply(503, R"({"detail": "维护中"})"), "暂无内容"},
    };
    // A reference is needed: the delay is written into the case, and &c - cases further down gives
    // its index, 0 to 2, for the picture's name.
    for (auto& c : cases) {
        // Holds the answer back long enough for the loading text to be seen by the check below.
        c.reply.delay_before_head = std::chrono::milliseconds(150);
        server_.route(c.path, {c.reply});
        c.open(*profile);
        auto dialogs = open_windows<ContentDialog>();
        ASSERT_EQ(dialogs.size(), 1u) << c.path;
        ContentDialog* dialog = dialogs[0];
        EXPECT_EQ(dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog->title_label()->text(), QString::fromUtf8(c.title));
        EXPECT_EQ(dialog->text_box()->toPlainText(), "加载中...");
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return dialog->text_box()->toPlainText() == QString::fromUtf8(c.shown); }, 5000))
            << c.path << ": " << dialog->text_box()->toPlainText().toStdString();
        EXPECT_TRUE(dialog->text_box()->isReadOnly());
        EXPECT_EQ(dialog->size(), QSize(360, 420));
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
        EXPECT_EQ(QApplication::activeModalWidget(), dialog) << "the main window takes no input";
        // 20 to the right centres a dialog 360 wide over a window 400 wide: (400 - 360) / 2 = 20.
        EXPECT_EQ(dialog->pos(), app().mapToGlobal(QPoint(0, 0)) + QPoint(20, 80));
        ui_test::save_shot(dialog, QString("content_dialog_%1").arg(&c - cases));
        QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
        // Deferred deletions wait for the event loop. Sending them by hand destroys the closed
        // dialog now, so the list can be checked at once.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(open_windows<ContentDialog>().empty());
    }
}

TEST_F(ProfileScreen, AFailedLoaderSaysSoAndALateTextIsDropped) {
    // The loader throws on purpose: the exception has to end as a text in the dialog.
    ContentDialog* failed = profile->load_content(
        "关于PeloraVPN", []() -> std::string { throw std::runtime_error("x"); });
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return failed->text_box()->toPlainText() == "加载失败，请稍后重试"; }, 2000));
    failed->close();

    // Atomic because the loader runs on another thread: it spins on the first flag, which the test
    // sets, and reports through the second.
    std::atomic<bool> release{false}, returned{false};
    // QPointer turns null when the dialog is destroyed, so the test can ask whether it still
    // exists.
    QPointer<ContentDialog> late = profile->load_content("免责声明", [&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        returned = true;
        return std::string("迟到的文字");
    });
    QTextEdit* box = late->text_box();
    // Closed while the loader is still held, so its text arrives for a dialog nobody sees.
    late->close();
    EXPECT_FALSE(late->isVisible());
    release = true;
    ASSERT_TRUE(QTest::qWaitFor([&] { return returned.load(); }, 2000));
    QTest::qWait(50);  // the posted result has run by now
    if (late) {
        // The box belongs to the dialog and may be read only while that exists.
        EXPECT_EQ(box->toPlainText(), "加载中...");
    }
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The loader's late result must not keep the closed dialog alive.
    EXPECT_TRUE(late.isNull());

    // Chosen again after closing: a new dialog, loaded again.
    ContentDialog* again = profile->load_content("免责声明", [] { return std::string("再来"); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return again->text_box()->toPlainText() == "再来"; }, 2000));
}

TEST_F(ProfileScreen, LogoutGoesThroughHomeAndLandsThere) {
    write_session(R"({"token": "t", "username": "neo", "email": "neo@example.com"})");
    show_and_refresh();
    QTest::mouseClick(profile->logout_button(), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return app().current() == app().frame("home"); }, 5000));
    // The profile is no longer the current screen, yet its labels must already have dropped the
    // old names.
    EXPECT_EQ(profile->display_name()->text(), "未登录");
    EXPECT_TRUE(profile->sub_label()->text().isEmpty());
    EXPECT_FALSE(client::api::is_logged_in());
}
