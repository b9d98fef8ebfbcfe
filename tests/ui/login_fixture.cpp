/*
 * Runs the whole window against a scripted HTTP server and a scratch data folder, and gives tests
 * ways to switch screens, inspect the requests sent and read or plant the session file. SetUp
 * installs the process-wide overrides before the window is built, and TearDown clears them after
 * it is destroyed, so the window never runs without them. The free functions at the end build
 * canned replies for the server's script.
 */
#include "login_fixture.h"

#include <QDialog>
#include <QTest>
#include <fstream>
#include <iterator>

#include "client/api/testing.h"
#include "client/paths.h"
#include "client/ui/app.h"
#include "client/ui/screen.h"

namespace account_test {

void AccountScreens::SetUp() {
    client::testing::set_data_dir_override(data_dir());
    client::api::testing::set_api_base(server_.base());
    client::api::testing::set_timeout_override(5.0);
    made_ = ui_test::make_app();
    app().QWidget::show();
    QApplication::processEvents();
}

void AccountScreens::TearDown() {
    // Dialogs a test left open are top-level windows of their own, so they are deleted here,
    // before the main window.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w != made_.app.get() && w->isWindow() && qobject_cast<QDialog*>(w)) delete w;
    made_.app.reset();
    // Objects passed to deleteLater normally wait for an event loop; this deletes them while the
    // server and overrides are still in place.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    server_.stop();
    client::api::testing::set_api_base("");
    client::api::testing::set_timeout_override(std::nullopt);
    client::testing::set_data_dir_override({});
}

void AccountScreens::show_screen(const char* name) {
    client::ui::Screen* target = app().frame(name);
    bool shown = false;
    auto connection =
        QObject::connect(target, &client::ui::Screen::shown, [&shown] { shown = true; });
    app().show(name);
    // EXPECT rather than ASSERT, so that a timeout still reaches the disconnect below. The lambda
    // refers to a local, and the screen outlives this call.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown; }, 2000)) << name;
    QObject::disconnect(connection);
}

std::vector<test_support::RecordedRequest> AccountScreens::requests(const std::string& path) const {
    std::vector<test_support::RecordedRequest> matching;
    for (auto& r : server_.requests())
        if (r.path == path) matching.push_back(r);
    return matching;
}

// Parsing does not throw: a malformed body comes back as a discarded value.
nlohmann::ordered_json AccountScreens::body_of(const test_support::RecordedRequest& request) {
    return nlohmann::ordered_json::parse(request.body, nullptr, false);
}

// A missing file reads as an empty string.
std::string AccountScreens::session_text() const {
    std::ifstream in(data_dir() / "session.json", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void AccountScreens::write_session(const std::string& text) const {
    // SetUp only names the folder, so it may not exist yet.
    std::filesystem::create_directories(data_dir());
    std::ofstream(data_dir() / "session.json", std::ios::binary) << text;
}

test_support::ScriptedReply device_limit_reply(const nlohmann::ordered_json& detail) {
    return {409,
            nlohmann::ordered_json{{"detail", detail}}.dump(),
            {{"Content-Type", "application/json"}}};
}

test_support::ScriptedReply session_reply(const std::string& token, const std::string& username,
                                          const std::string& email) {
    nlohmann::ordered_json answer{{"token", token}, {"username", username}};
    // An empty email leaves the key out altogether instead of sending an empty string.
    if (!email.empty()) answer["email"] = email;
    return {200, answer.dump(), {{"Content-Type", "application/json"}}};
}

}  // namespace account_test
