#include "api_server.h"
#include "dev_service.h"
#include "socks_server.h"
#include "state.h"
#include "tunnel_server.h"

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Service::Impl {
    explicit Impl(Options o) : state(std::move(o)) {}

    // Declared first so that it outlives every handler that refers to it.
    State state;
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<ApiServer> api;
    std::unique_ptr<SocksServer> socks;
    std::unique_ptr<TunnelServer> tunnel;
    std::vector<std::thread> threads;

    // Listeners go first; destroying the io_context then frees every connection it still holds.
    void release() {
        api.reset();
        socks.reset();
        tunnel.reset();
        io.reset();
    }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Service::~Service() { stop(); }

void Service::start() {
    if (impl_->io) return;
    auto& s = impl_->state;
    const Options& o = s.options();
    s.accounts().load();
    if (!o.demo_email.empty())
        s.accounts().ensure_user(o.demo_email, o.demo_username, o.demo_password);

    impl_->io = std::make_unique<asio::io_context>(std::max(1, o.threads));
    auto& io = *impl_->io;
    auto address = asio::ip::make_address(o.host);
    auto bind = [&](auto& slot, std::uint16_t port, const char* what) {
        using Server = typename std::decay_t<decltype(slot)>::element_type;
        try {
            slot = std::make_unique<Server>(io, s, tcp::endpoint(address, port));
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error(std::string("cannot listen for ") + what + " on " + o.host +
                                     ":" + std::to_string(port) + ": " + e.code().message());
        }
    };
    try {
        bind(impl_->api, o.api_port, "the API");
        bind(impl_->socks, o.socks_port, "SOCKS5");
        bind(impl_->tunnel, o.ws_port, "the tunnel");
    } catch (const std::exception& e) {
        impl_->release();
        throw std::runtime_error(e.what());
    }
    s.api_port = impl_->api->port();
    s.socks_port = impl_->socks->port();
    s.ws_port = impl_->tunnel->port();
    impl_->api->start();
    impl_->socks->start();
    impl_->tunnel->start();

    impl_->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
        io.get_executor());
    for (int i = 0; i < std::max(1, o.threads); ++i) {
        impl_->threads.emplace_back([&io] {
            // A handler that throws must not end the service: report it and go on.
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "dev_service: handler failed: %s\n", e.what());
                } catch (...) {
                    std::fprintf(stderr, "dev_service: handler failed\n");
                }
            }
        });
    }
}

void Service::stop() {
    if (!impl_ || !impl_->io) return;
    impl_->work.reset();
    impl_->io->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    impl_->release();
}

std::uint16_t Service::api_port() const { return impl_->state.api_port; }
std::uint16_t Service::socks_port() const { return impl_->state.socks_port; }
std::uint16_t Service::ws_port() const { return impl_->state.ws_port; }

std::string Service::api_base() const {
    std::string host = impl_->state.public_host();
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return "http://" + host + ":" + std::to_string(api_port()) + "/api";
}

std::string Service::ws_url() const { return impl_->state.ws_url(); }

std::string Service::add_tunnel_token() { return impl_->state.add_tunnel_token(); }

void Service::add_socks_user(const std::string& username, const std::string& password) {
    impl_->state.add_socks_user(username, password);
}

void Service::set_faults(const Faults& faults) { impl_->state.set_faults(faults); }

std::map<std::string, Service::Usage> Service::usage() const { return impl_->state.usage(); }

int Service::open_tunnel_streams() const { return impl_->state.open_streams; }

}  // namespace dev_service
