#pragma once

// The real PeloraVPN program against the stand-in service on the product's own address and
// ports: each case enters a network namespace of its own, runs a private X server and gives the
// program a private HOME, where the settings stand-in file lives.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/api/operations.h"
#include "client/api/session_store.h"
#include "client/connect/system_proxy.h"
#include "client/paths.h"
#include "client/platform/internet_settings.h"
#include "client/platform/process_runner.h"
#include "client/ui/app.h"
#include "client/ui/home_frame.h"
#include "client/ui/widgets/connect_ring.h"
#include "support/scratch_dir.h"
#include "tools/dev_service/dev_service.h"

namespace program_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The user's own proxy with auto-detection and a PAC address, and a dial-up entry of its own:
// every way the program ends must give back exactly this file.
inline const std::string USERS_PROXY =
    R"({"ProxyEnable": 1, "ProxyServer": "corp-proxy:3128", "Connections": )"
    R"({"": {"flags": 15, "server": "corp-proxy:3128", "bypass": "", )"
    R"("autoconfig_url": "http://wpad.example/proxy.pac", "discovery": 1}, )"
    R"("Dial-up": {"flags": 1, "server": "", "bypass": "", "autoconfig_url": "", )"
    R"("discovery": 0}}})";

// A namespace with only a loopback interface, so the fixed ports are ours alone.
inline bool enter_network_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &req) == 0 &&
                    (req.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &req) == 0);
    if (fd >= 0) ::close(fd);
    return up;
}

inline std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A child program with its output in a file; killed at the end if still running.
struct Child {
    pid_t pid = -1;
    ~Child() { stop(); }
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    // The exit status, or -1 when it did not end by itself in time (or ended by a signal).
    int wait(std::chrono::milliseconds limit = 20s) {
        int status = 0;
        const bool ended =
            eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool running() { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const fs::path& log, int extra_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    if (extra_fd >= 0) ::dup2(extra_fd, 3);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
}

// The guards watching `client` (their command line names its pid).
inline std::vector<pid_t> guards_of(pid_t client) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = text_of(entry.path() / "cmdline");
        std::vector<std::string> args;
        for (std::size_t at = 0; at < line.size();) {
            const auto end = line.find('\0', at);
            args.push_back(line.substr(at, end - at));
            at = end == std::string::npos ? line.size() : end + 1;
        }
        if (args.size() >= 3 && args[1] == "--guard" && args[2] == std::to_string(client))
            found.push_back(std::stoi(name));
    }
    return found;
}

class Program : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!enter_network_namespace()) GTEST_SKIP() << "needs a network namespace (root)";
        home_ = scratch_.path() / "home";
        fs::create_directories(home_);
        fs::create_directories(scratch_.path() / "run");
        fs::permissions(scratch_.path() / "run", fs::perms::owner_all);
        client::testing::set_data_dir_override(home_ / ".tarnvale");

        dev_service::Options o;
        o.api_port = 8811;  // the address the program is built for
        o.pbkdf2_iterations = 1000;
        o.demo_email = "user@example.com";
        o.demo_password = "user password";
        service_ = std::make_unique<dev_service::Service>(o);
        service_->start();
        const auto answer = client::api::login(o.demo_email, o.demo_password);
        client::api::save_session(answer.at("token").get<std::string>(),
                                  answer.at("username").get<std::string>(), o.demo_email);
        set_settings(USERS_PROXY);
    }

    void TearDown() override {
        for (Child* c : {&second_, &first_, &xvfb_}) c->stop();
        if (service_) service_->stop();
        client::testing::set_data_dir_override({});
    }

    fs::path settings_file() const {
        return home_ / ".config" / "PeloraVPN" / "internet-settings.json";
    }
    fs::path journal() const { return home_ / ".tarnvale" / "proxy-journal.json"; }
    void set_settings(const std::string& text) {
        fs::create_directories(settings_file().parent_path());
        std::ofstream(settings_file(), std::ios::binary | std::ios::trunc) << text;
    }
    bool settings_hold_ours() {
        return text_of(settings_file()).find(client::proxy::PROXY_SERVER) != std::string::npos;
    }

    // A private X server: the connect ring gets a real click there.
    void start_x() {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        xvfb_.pid =
            spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "800x800x24", "-nolisten", "tcp"},
                  {"PATH=/usr/bin:/bin"}, scratch_.path() / "xvfb.log", fds[1]);
        ::close(fds[1]);
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << text_of(scratch_.path() / "xvfb.log");
        display_ = ":" + number;
    }

    std::vector<std::string> env(bool on_x) const {
        std::vector<std::string> e{"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                   "XDG_RUNTIME_DIR=" + (scratch_.path() / "run").string()};
        if (on_x) {
            e.push_back("DISPLAY=" + display_);
            e.push_back("QT_QPA_PLATFORM=xcb");
        } else {
            e.push_back("QT_QPA_PLATFORM=offscreen");
        }
        return e;
    }

    void start(Child& child, const std::string& log, bool on_x = false,
               const std::string& exe = PELORA_EXE) {
        child.pid = spawn({exe}, env(on_x), scratch_.path() / log);
    }
    std::string log(const std::string& name) { return text_of(scratch_.path() / name); }

    std::string x(const std::vector<std::string>& args) {
        std::vector<std::string> argv{"timeout", "20", "xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto out = scratch_.path() / ("xdotool-" + std::to_string(++x_calls_) + ".out");
        Child tool;
        tool.pid = spawn(argv, {"DISPLAY=" + display_, "PATH=/usr/bin:/bin"}, out);
        tool.wait(30s);
        return text_of(out);
    }

    // Where the ring's centre sits in the fixed window, as the same widgets lay it out here.
    QPoint ring_centre() {
        ::setenv("XDG_RUNTIME_DIR", (scratch_.path() / "run").c_str(), 1);
        static int argc = 1;
        static char name[] = "program_tests";
        static char* argv[] = {name, nullptr};
        static QApplication* qt = new QApplication(argc, argv);
        (void)qt;
        client::ui::AppParts parts;
        parts.internet_settings = std::make_unique<client::platform::MemoryInternetSettings>();
        parts.process_runner = client::platform::make_process_runner();
        client::ui::App app(std::move(parts));
        app.QWidget::show();
        QApplication::processEvents();
        auto* ring = app.home()->ring();
        return ring->mapTo(&app, ring->rect().center());
    }

    // The first start on the X server, connected by a click on its ring.
    void start_connected(const std::string& exe = PELORA_EXE) {
        if (display_.empty()) {
            ASSERT_NO_FATAL_FAILURE(start_x());
        }
        // Once, before any program runs: the window built here recovers from the data folder.
        if (!centre_) centre_ = ring_centre();
        const QPoint centre = *centre_;
        start(first_, "first.log", true, exe);
        const std::string window =
            x({"search", "--sync", "--onlyvisible", "--name", "^PeloraVPN$"});
        ASSERT_FALSE(window.empty()) << log("first.log");
        const std::string id = window.substr(0, window.find('\n'));
        window_ = id;
        // A click that reaches a window still settling in is lost; presses while connecting are
        // ignored, so clicking again is harmless.
        bool connected = false;
        for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
            x({"mousemove", "--window", id, std::to_string(centre.x()), std::to_string(centre.y()),
               "click", "1"});
            connected = eventually([&] { return settings_hold_ours(); }, 10s);
        }
        ASSERT_TRUE(connected) << text_of(settings_file()) << "\n" << log("first.log");
        ASSERT_TRUE(fs::exists(journal()));
        EXPECT_EQ(
            fs::status(journal()).permissions() & (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);
    }

    // A click on the ring of the window start_connected found.
    void click_ring() {
        const QPoint centre = *centre_;
        x({"mousemove", "--window", window_, std::to_string(centre.x()), std::to_string(centre.y()),
           "click", "1"});
    }

    test_support::ScratchDir scratch_;
    fs::path home_;
    std::string display_;
    std::string window_;
    std::optional<QPoint> centre_;
    int x_calls_ = 0;
    std::unique_ptr<dev_service::Service> service_;
    Child xvfb_, first_, second_;
};

}  // namespace program_test
