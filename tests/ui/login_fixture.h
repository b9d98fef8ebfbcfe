#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QString>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/http_script_server.h"
#include "support/scratch_dir.h"
#include "ui_env.h"

namespace account_test {

// The whole window over a private data folder, with every request going to a scripted service
// whose answers are routed by path (so the home screen's own requests do not shift them).
class AccountScreens : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    client::ui::App& app() { return *made_.app; }
    template <class T>
    T* screen(const char* name) {
        return qobject_cast<T*>(app().frame(name));
    }
    // Shows the screen and waits for its on_show.
    void show_screen(const char* name);

    // Requests the service received for one path, oldest first.
    std::vector<test_support::RecordedRequest> requests(const std::string& path) const;
    static nlohmann::ordered_json body_of(const test_support::RecordedRequest& request);

    std::filesystem::path data_dir() const { return dir_.path() / ".tarnvale"; }
    std::string session_text() const;
    void write_session(const std::string& text) const;

    test_support::ScratchDir dir_;
    test_support::HttpScriptServer server_;
    ui_test::TestApp made_;
};

// The visible top-level windows of type T, oldest first.
template <class T>
std::vector<T*> open_windows() {
    std::vector<T*> found;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) found.push_back(t);
    return found;
}

// A 409 refusal carrying device-limit data.
test_support::ScriptedReply device_limit_reply(const nlohmann::ordered_json& detail);
// A 200 answer of a login or registration.
test_support::ScriptedReply session_reply(const std::string& token, const std::string& username,
                                          const std::string& email = "");

}  // namespace account_test
