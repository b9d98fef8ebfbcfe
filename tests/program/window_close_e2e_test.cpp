// Closing the real program's window as a window manager does, after the connection was taken
// down and brought up again while programs used both local proxies.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "program_fixture.h"

namespace {

using namespace program_test;

// What a window manager's close button sends: WM_PROTOCOLS with WM_DELETE_WINDOW. A window
// manager stays connected; a sender that hangs up right after its request can lose it (the X
// server drops the unread requests of a client that has gone), so this one waits for the
// server's answer first.
bool send_close_request(const std::string& display, std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return false;
    }
    auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    const auto cookie = xcb_send_event_checked(c, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&event));
    xcb_generic_error_t* error = xcb_request_check(c, cookie);
    const bool sent = error == nullptr;
    std::free(error);
    xcb_disconnect(c);
    return sent;
}

class WindowClose : public Program {
  protected:
    // curl through the local proxies: SOCKS5, plain HTTP twice over one kept-alive proxy
    // connection, and CONNECT.
    void browse() {
        const std::string page = "http://127.0.0.1:8811/connecttest.txt";
        const std::vector<std::vector<std::string>> ways = {
            {"--socks5-hostname", "127.0.0.1:17890", page},
            {"--proxy", "http://127.0.0.1:17891", page, page},
            {"--proxy", "http://127.0.0.1:17891", "--proxytunnel", page},
        };
        for (const auto& way : ways) {
            std::vector<std::string> argv{"curl", "-q", "-s", "-f", "--max-time", "10"};
            argv.insert(argv.end(), way.begin(), way.end());
            const auto out = scratch_.path() / ("curl-" + std::to_string(++x_calls_) + ".out");
            Child tool;
            tool.pid = spawn(argv, {"PATH=/usr/bin:/bin"}, out);
            EXPECT_EQ(tool.wait(30s), 0) << way.back() << " via " << way[1];
        }
    }
};

// Every time, the user's proxy comes back and the program ends.
TEST_F(WindowClose, AfterAReconnectAlwaysRestoresAndExits) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        set_settings(USERS_PROXY);
        ASSERT_NO_FATAL_FAILURE(start_connected());
        browse();
        click_ring();
        ASSERT_TRUE(eventually([&] { return !settings_hold_ours(); }, 20s)) << log("first.log");
        bool again = false;
        for (int attempt = 0; attempt < 3 && !again; ++attempt) {
            click_ring();
            again = eventually([&] { return settings_hold_ours(); }, 10s);
        }
        ASSERT_TRUE(again) << log("first.log");
        browse();

        ASSERT_TRUE(send_close_request(display_, std::stoul(window_)));
        EXPECT_EQ(first_.wait(20s), 0) << log("first.log");
        EXPECT_EQ(text_of(settings_file()), USERS_PROXY);
        EXPECT_FALSE(fs::exists(journal()));
        first_.stop();
    }
}

}  // namespace
