/*
 * Provides the helpers that the service tests share: starting programs on a pipe, HTTP calls
 * through curl, login and a TCP echo server. http builds on run_curl, which builds on spawn_piped,
 * and login uses http to get a token from a running service. The echo server runs its io_context
 * on one background thread, and its destructor stops and joins that thread.
 */
#include "service_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>
#include <thread>

// POSIX leaves this declaration to the program; spawn_piped uses it to pass the test's own
// environment on to the child.
extern char** environ;

namespace dev_service_test {

namespace asio = boost::asio;
using asio::ip::tcp;

dev_service::Options test_options() {
    dev_service::Options o;
    o.api_port = 0;
    o.threads = 2;
    o.pbkdf2_iterations = 1000;
    o.demo_email = "demo@example.com";
    o.demo_password = "demo-password";
    return o;
}

Spawned spawn_piped(const std::string& program, std::vector<std::string> args, bool with_stderr) {
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn call
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 1);
    if (with_stderr) posix_spawn_file_actions_adddup2(&actions, pipe_fd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fd[0]);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to drop its write end, or reads on the pipe would never see the end of the
    // output, even after the child exits.
    close(pipe_fd[1]);
    if (rc != 0) {
        close(pipe_fd[0]);
        throw std::runtime_error("cannot start " + program);
    }
    return {pid, pipe_fd[0]};
}

CurlResult run_curl(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-s"};
    all.insert(all.end(), args.begin(), args.end());
    auto [pid, out] = spawn_piped("curl", std::move(all), false);
    CurlResult result;
    std::array<char, 65536> buf;
    // The pipe is drained before waitpid, because curl would block on a full pipe and never exit
    // if the wait came first.
    for (ssize_t n; (n = read(out, buf.data(), buf.size())) > 0;) result.out.append(buf.data(), n);
    close(out);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

HttpResult http(const std::string& method, const std::string& url, const std::string& body,
                const std::string& token) {
    // The -w format puts the status on a last line of its own, so the output {"a":1}, newline, 200
    // splits at the last newline into body and status. An empty "*" match list is not meant here:
    // --noproxy "*" turns off proxies set in the environment, and --max-time ends a stuck call
    // after 10 seconds.
    std::vector<std::string> args = {
        "--noproxy",      "*",          "-X", method, "-H", "Content-Type: application/json", "-w",
        "\n%{http_code}", "--max-time", "10"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    // curl takes a --data-binary value that starts with @ as a file name, so a body must not start
    // with that character.
    if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
    args.push_back(url);
    CurlResult r = run_curl(args);
    HttpResult out;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return out;
    out.status = std::atoi(r.out.c_str() + nl + 1);
    out.body = r.out.substr(0, nl);
    return out;
}

nlohmann::json login_body(const std::string& email, const std::string& password,
                          const std::string& device_id, const std::string& revoke) {
    nlohmann::json body = {{"email", email},
                           {"password", password},
                           {"device_id", device_id},
                           {"device_type", "pc"},
                           {"device_name", "电脑 " + device_id}};
    if (!revoke.empty()) body["revoke_session_id"] = revoke;
    return body;
}

std::string login(dev_service::Service& service, const std::string& email,
                  const std::string& device_id, const std::string& revoke) {
    auto body = login_body(email, "password1", device_id, revoke);
    auto r = http("POST", service.api_base() + "/auth/login", body.dump());
    // A 401 is taken to mean that the account does not exist yet, so the same body is sent again
    // as a registration, with the username added.
    if (r.status == 401) {
        body["username"] = "user";
        r = http("POST", service.api_base() + "/auth/register", body.dump());
    }
    // A body that is not JSON parses to a discarded value without a throw; contains() is then
    // false, and the error below shows the raw body.
    auto j = r.json();
    if (r.status != 200 || !j.contains("token"))
        throw std::runtime_error("login failed: " + r.body);
    return j["token"].get<std::string>();
}

struct EchoServer::Impl {
    explicit Impl(const std::string& address)
        : acceptor(io, tcp::endpoint(asio::ip::make_address(address), 0)) {}
    asio::io_context io;
    tcp::acceptor acceptor;
    std::atomic<int> accepted{0};
    std::thread thread;

    // The pending handler holds the shared pointer that keeps a connection alive. A new read
    // starts after the write has finished, so buf is never overwritten while it is being sent.
    struct Conn : std::enable_shared_from_this<Conn> {
        explicit Conn(tcp::socket s) : socket(std::move(s)) {}
        tcp::socket socket;
        std::array<char, 65536> buf;
        void read() {
            socket.async_read_some(
                asio::buffer(buf), [self = shared_from_this()](auto ec, std::size_t n) {
                    // The end of the peer's data arrives here as an error. Everything read before
                    // has been written back by then, so the shutdown tells the peer that the echo
                    // is complete.
                    if (ec) {
                        boost::system::error_code ignored;
                        self->socket.shutdown(tcp::socket::shutdown_send, ignored);
                        return;
                    }
                    asio::async_write(self->socket, asio::buffer(self->buf.data(), n),
                                      [self](auto ec2, std::size_t) {
                                          if (!ec2) self->read();
                                      });
                });
        }
    };

    void accept() {
        acceptor.async_accept([this](auto ec, tcp::socket s) {
            if (ec) return;
            // Counting comes before the first read, so a client that has received an echo is
            // already included in accepted().
            ++accepted;
            std::make_shared<Conn>(std::move(s))->read();
            accept();
        });
    }
};

EchoServer::EchoServer(const std::string& address) : impl_(std::make_unique<Impl>(address)) {
    // The first accept must be pending before the thread starts, because run() returns at once
    // when it has no work.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

EchoServer::~EchoServer() {
    // The thread must be joined before impl_ goes away, since it uses the io_context, and
    // destroying a joinable std::thread ends the process.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t EchoServer::port() const { return impl_->acceptor.local_endpoint().port(); }
int EchoServer::accepted() const { return impl_->accepted; }

// Nothing reserves the port after the return, so use it soon, before another program can bind it.
std::uint16_t closed_port() {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

}  // namespace dev_service_test
