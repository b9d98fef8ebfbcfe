/*
 * Assembles the HTTP API, the SOCKS5 server and the tunnel endpoint around one shared State and
 * runs them on threads of its own. The API and SOCKS5 share a loop while the tunnel listener has
 * another, so that it can be taken down alone. Starting goes bind, record ports, start servers,
 * run threads; stopping halts the threads before anything they use is freed. The remaining methods
 * pass through to State.
 */
#include "api_server.h"
#include "dev_service.h"
#include "socks_server.h"
#include "state.h"
#include "tunnel_server.h"

#include <boost/asio/executor_work_guard.hpp>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One io_context and the threads that run it.
struct Loop {
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;

    // Separate from run() so that servers can be bound and started on the context before a thread
    // handles its events.
    asio::io_context& make(int threads_wanted) {
        io = std::make_unique<asio::io_context>(threads_wanted);
        return *io;
    }

    void run(int count) {
        // The guard keeps the threads running at moments when the context has nothing queued.
        work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
            io->get_executor());
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([io = io.get()] { run_until_stopped(*io); });
        }
    }

    // Joins the threads but keeps the io_context, whose unfinished handlers live until it is
    // reset. It must not be called from one of those threads, which would wait for itself. Before
    // make() it does nothing.
    void halt() {
        if (!io) return;
        work.reset();
        io->stop();
        for (auto& t : threads) t.join();
        threads.clear();
    }
};

}  // namespace

struct Service::Impl {
    explicit Impl(Options o) : state(std::move(o)) {}

    // Declared first so that it outlives every handler that refers to it.
    State state;
    // The tunnel listens on a loop of its own, so that it can go down and come back alone; its
    // connections run on loops of theirs, which outlive the listener's.
    std::unique_ptr<TunnelLoops> tunnel_loops;
    Loop main, tunnel_loop;
    std::unique_ptr<ApiServer> api;
    std::unique_ptr<SocksServer> socks;
    std::unique_ptr<TunnelServer> tunnel;
    // Tests stop and restart the tunnel from different threads.
    std::mutex tunnel_mutex;

    // Zero or negative settings become 1, as a loop without threads would handle nothing.
    int thread_count() const { return std::max(1, state.options().threads); }

    // The listener goes first; destroying the io_context then frees every connection it still
    // holds, which the clients see as the server going away.
    void release_tunnel() {
        tunnel.reset();
        tunnel_loop.io.reset();
        tunnel_loops.reset();
    }
    // Needs both loops halted or not yet run. Servers go before the io_context they were built on.
    // Clearing main.io also marks the service as stopped for start, stop and restart_tunnel.
    void release() {
        api.reset();
        socks.reset();
        main.io.reset();
        release_tunnel();
    }
};

Service::Service(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Destroying a std::thread that has not been joined ends the program, so the loops are halted here
// if the caller has not done it.
Service::~Service() { stop(); }

void Service::start() {
    if (impl_->main.io) return;
    auto& s = impl_->state;
    const Options& o = s.options();
    s.accounts().load();
    if (!o.demo_email.empty())
        s.accounts().ensure_user(o.demo_email, o.demo_username, o.demo_password);

    auto& io = impl_->main.make(impl_->thread_count());
    auto& tunnel_io = impl_->tunnel_loop.make(impl_->thread_count());
    // Takes a literal IPv4 or IPv6 address; make_address does not resolve host names.
    auto address = asio::ip::make_address(o.host);
    // Builds the server type that slot points to. The extra arguments are there for the tunnel,
    // which also needs its connection loops. A failed bind is rethrown with the listener's name
    // and port, which the system error alone lacks.
    auto bind = [&](auto& slot, asio::io_context& on, std::uint16_t port, const char* what,
                    auto&... more) {
        using Server = typename std::decay_t<decltype(slot)>::element_type;
        try {
            slot = std::make_unique<Server>(on, s, tcp::endpoint(address, port), more...);
        } catch (const boost::system::system_error& e) {
            throw std::runtime_error(std::string("cannot listen for ") + what + " on " + o.host +
                                     ":" + std::to_string(port) + ": " + e.code().message());
        }
    };
    try {
        bind(impl_->api, io, o.api_port, "the API");
        bind(impl_->socks, io, o.socks_port, "SOCKS5");
        impl_->tunnel_loops = std::make_unique<TunnelLoops>(impl_->thread_count());
        bind(impl_->tunnel, tunnel_io, o.ws_port, "the tunnel", *impl_->tunnel_loops);
    } catch (const std::exception& e) {
        // If a later listener fails, the earlier ones are closed too, which frees their ports and
        // lets start() be tried again.
        impl_->release();
        throw std::runtime_error(e.what());
    }
    // Real port numbers, also where 0 was asked for. They are stored before the threads run, so
    // that handlers find them set.
    s.api_port = impl_->api->port();
    s.socks_port = impl_->socks->port();
    s.ws_port = impl_->tunnel->port();
    impl_->api->start();
    impl_->socks->start();
    impl_->tunnel->start();
    impl_->main.run(impl_->thread_count());
    impl_->tunnel_loop.run(impl_->thread_count());
}

void Service::stop() {
    if (!impl_) return;
    std::lock_guard lock(impl_->tunnel_mutex);
    if (!impl_->main.io) return;
    // Both loops are halted before release(), since the threads still use the servers and contexts
    // it frees.
    impl_->main.halt();
    impl_->tunnel_loop.halt();
    impl_->release();
}

void Service::stop_tunnel() {
    std::lock_guard lock(impl_->tunnel_mutex);
    if (!impl_->tunnel) return;
    impl_->tunnel_loop.halt();
    impl_->release_tunnel();
}

void Service::restart_tunnel() {
    std::lock_guard lock(impl_->tunnel_mutex);
    // Does nothing while the tunnel is up or the service is stopped.
    if (impl_->tunnel || !impl_->main.io) return;
    auto& s = impl_->state;
    auto& io = impl_->tunnel_loop.make(impl_->thread_count());
    // Uses the port recorded by start(), not the option, which may be 0 and would yield a
    // different port.
    const tcp::endpoint where(asio::ip::make_address(s.options().host), s.ws_port);
    try {
        impl_->tunnel_loops = std::make_unique<TunnelLoops>(impl_->thread_count());
        impl_->tunnel = std::make_unique<TunnelServer>(io, s, where, *impl_->tunnel_loops);
    } catch (const boost::system::system_error& e) {
        // Puts the tunnel back to its stopped state, so another restart can be tried.
        impl_->release_tunnel();
        throw std::runtime_error("cannot listen for the tunnel again: " + e.code().message());
    }
    impl_->tunnel->start();
    impl_->tunnel_loop.run(impl_->thread_count());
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

int Service::tunnel_connections() const { return impl_->state.tunnel_connections; }

}  // namespace dev_service
