/*
 * Serves SOCKS5 clients as a chain of steps: each step asks for an exact number of bytes in one
 * shared buffer and names the step that interprets them. The path runs from greeting through
 * method choice, password check and request to the upstream connect, then hands both sockets to
 * the relay. Pending handlers hold a shared pointer to the connection, which lives only as long as
 * one of them remains. One timer bounds first the handshake, then lookup and connect, and three
 * flags tell its handler which phase it interrupted.
 */
#include "socks_server.h"

#include "state.h"
#include "tcp_relay.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

enum Reply : std::uint8_t {
    kSucceeded = 0,
    kGeneralFailure = 1,
    kNotAllowed = 2,
    kNetworkUnreachable = 3,
    kHostUnreachable = 4,
    kConnectionRefused = 5,
    kCommandNotSupported = 7,
    kAddressTypeNotSupported = 8,
};

// Lookup failures are reported as host unreachable because SOCKS5 has no code for them. An error
// not listed here, such as operation_aborted, becomes the general failure.
std::uint8_t reply_for(const error_code& ec) {
    if (ec == asio::error::connection_refused) return kConnectionRefused;
    if (ec == asio::error::network_unreachable) return kNetworkUnreachable;
    if (ec == asio::error::host_unreachable || ec == asio::error::timed_out ||
        ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data)
        return kHostUnreachable;
    return kGeneralFailure;
}

// One client connection from the greeting to the start of the relay; all on one strand.
class SocksConnection : public std::enable_shared_from_this<SocksConnection> {
  public:
    // The other I/O objects take the client's executor, which puts their handlers on its strand,
    // as relay_tcp() needs later. client_ must stay declared before them, since its executor is
    // read from the member after the move.
    SocksConnection(tcp::socket client, State& state)
        : state_(state),
          client_(std::move(client)),
          upstream_(client_.get_executor()),
          resolver_(client_.get_executor()),
          timer_(client_.get_executor()) {}

    void start() {
        // One limit runs from here until finish_request() arms the connect limit; the reads in
        // between do not extend it.
        arm_timer(state_.options().handshake_timeout_ms);
        read(2, &SocksConnection::on_greeting);
    }

  private:
    using Step = void (SocksConnection::*)();

    // A new expiry cancels the pending wait, whose handler then gets an error and returns, so
    // arming again replaces the earlier limit.
    void arm_timer(int ms) {
        timer_.expires_after(std::chrono::milliseconds(ms));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->relaying_) return;
            self->timed_out_ = true;
            error_code ignored;
            self->resolver_.cancel();
            self->upstream_.close(ignored);
            // While connecting, the client stays open so that the aborted lookup or connect can
            // still send a failure reply. Before that, closing it ends the pending read.
            if (!self->connecting_) self->client_.close(ignored);
        });
    }

    // Each read overwrites buf_ from its start, so a step must save what it needs before reading
    // on. With n = 0 the next step runs without new bytes.
    void read(std::size_t n, Step next) {
        asio::async_read(client_, asio::buffer(buf_.data(), n),
                         [self = shared_from_this(), next](error_code ec, std::size_t) {
                             if (ec) return self->close();
                             ((*self).*next)();
                         });
    }

    // Sends the bytes; then either goes on or closes the connection.
    void send(std::vector<std::uint8_t> bytes, Step next) {
        // Kept in a member because the asynchronous write only refers to the bytes until it
        // completes.
        out_ = std::move(bytes);
        asio::async_write(client_, asio::buffer(out_),
                          [self = shared_from_this(), next](error_code ec, std::size_t) {
                              if (ec || !next) return self->close();
                              ((*self).*next)();
                          });
    }

    void close() {
        error_code ignored;
        timer_.cancel();
        resolver_.cancel();
        upstream_.close(ignored);
        client_.shutdown(tcp::socket::shutdown_both, ignored);
        client_.close(ignored);
    }

    void on_greeting() {
        if (buf_[0] != 5) return send({5, 0xFF}, nullptr);  // not SOCKS5: refuse
        methods_ = buf_[1];
        read(methods_, &SocksConnection::on_methods);
    }

    void on_methods() {
        // Only the first methods_ bytes belong to this list; what follows is left from before. {0,
        // 2} contains method 2, user name and password, and goes on; {0} or an empty list is
        // refused.
        bool has_password =
            std::find(buf_.begin(), buf_.begin() + methods_, 2) != buf_.begin() + methods_;
        if (!has_password) return send({5, 0xFF}, nullptr);
        send({5, 2}, &SocksConnection::read_auth_head);
    }

    void read_auth_head() { read(2, &SocksConnection::on_auth_head); }

    void on_auth_head() {
        if (buf_[0] != 1) return send({1, 1}, nullptr);
        user_len_ = buf_[1];
        // The extra byte is the password length: a head of {1, 3} reads 4 bytes, three of name and
        // the length in buf_[3].
        read(user_len_ + 1u, &SocksConnection::on_user);
    }

    void on_user() {
        // Copied out now, because reading the password reuses buf_.
        username_.assign(reinterpret_cast<const char*>(buf_.data()), user_len_);
        pass_len_ = buf_[user_len_];
        read(pass_len_, &SocksConnection::on_password);
    }

    void on_password() {
        std::string password(reinterpret_cast<const char*>(buf_.data()), pass_len_);
        if (!state_.socks_user_ok(username_, password)) return send({1, 1}, nullptr);
        send({1, 0}, &SocksConnection::read_request);
    }

    void read_request() { read(4, &SocksConnection::on_request); }

    void on_request() {
        if (buf_[0] != 5) return fail(kGeneralFailure);
        if (buf_[1] != 1) return fail(kCommandNotSupported);
        // The sizes include two port bytes: 4 + 2 for IPv4 and 16 + 2 for IPv6. A domain sends its
        // length first.
        switch (buf_[3]) {
            case 1:
                return read(6, &SocksConnection::on_ipv4);
            case 3:
                return read(1, &SocksConnection::on_domain_length);
            case 4:
                return read(18, &SocksConnection::on_ipv6);
            default:
                return fail(kAddressTypeNotSupported);
        }
    }

    void on_ipv4() {
        asio::ip::address_v4::bytes_type b;
        std::copy_n(buf_.begin(), 4, b.begin());
        literal_ = asio::ip::address_v4(b);
        finish_request(4);
    }

    void on_ipv6() {
        asio::ip::address_v6::bytes_type b;
        std::copy_n(buf_.begin(), 16, b.begin());
        literal_ = asio::ip::address_v6(b);
        finish_request(16);
    }

    void on_domain_length() {
        domain_len_ = buf_[0];
        read(domain_len_ + 2u, &SocksConnection::on_domain);
    }

    void on_domain() {
        host_.assign(reinterpret_cast<const char*>(buf_.data()), domain_len_);
        literal_.reset();
        finish_request(domain_len_);
    }

    void finish_request(std::size_t addr_len) {
        // The port arrives high byte first: 1 and 187 give 1 * 256 + 187 = 443.
        port_ = static_cast<std::uint16_t>(buf_[addr_len] << 8 | buf_[addr_len + 1]);
        // As text, a literal address goes through the same exact comparison with the denied list
        // as a name.
        if (literal_) host_ = literal_->to_string();
        const auto& denied = state_.options().socks_denied_hosts;
        if (port_ == 0 || std::find(denied.begin(), denied.end(), host_) != denied.end())
            return fail(kNotAllowed);
        if (host_.empty()) return fail(kHostUnreachable);
        // From here a time-out is answered with a reply instead of dropping the client.
        connecting_ = true;
        arm_timer(state_.options().connect_timeout_ms);
        auto self = shared_from_this();
        if (literal_) {
            upstream_.async_connect(tcp::endpoint(*literal_, port_),
                                    [self](error_code ec) { self->on_connected(ec); });
            return;
        }
        resolver_.async_resolve(
            host_, std::to_string(port_),
            [self](error_code ec, tcp::resolver::results_type results) {
                // A time-out cancels the lookup, and the abort error would map to a general
                // failure, so timed_out_ decides first.
                if (ec)
                    return self->fail(self->timed_out_ ? std::uint8_t{kHostUnreachable}
                                                       : reply_for(ec));
                // Tries the resolved endpoints in turn until one connects, all within the limit
                // that already covered the lookup.
                asio::async_connect(
                    self->upstream_, results,
                    [self](error_code ec2, const tcp::endpoint&) { self->on_connected(ec2); });
            });
    }

    void on_connected(error_code ec) {
        // Comes before ec because the time-out closed upstream_: even a connect that succeeded at
        // the same moment has no socket left to relay.
        if (timed_out_) return fail(kHostUnreachable);
        if (ec) return fail(reply_for(ec));
        // cancel() cannot recall a timer handler that is already queued; this flag makes such a
        // handler return without closing anything.
        relaying_ = true;  // the connect time-out no longer applies
        timer_.cancel();
        error_code ep_ec;
        tcp::endpoint bound = upstream_.local_endpoint(ep_ec);
        std::vector<std::uint8_t> reply{5, kSucceeded, 0};
        if (bound.address().is_v6()) {
            reply.push_back(4);
            auto b = bound.address().to_v6().to_bytes();
            reply.insert(reply.end(), b.begin(), b.end());
        } else {
            reply.push_back(1);
            auto b = bound.address().to_v4().to_bytes();
            reply.insert(reply.end(), b.begin(), b.end());
        }
        reply.push_back(static_cast<std::uint8_t>(bound.port() >> 8));
        reply.push_back(static_cast<std::uint8_t>(bound.port() & 255));
        send(std::move(reply), &SocksConnection::start_relay);
    }

    void start_relay() {
        tune_socket(client_);
        tune_socket(upstream_);
        relay_tcp(std::move(client_), std::move(upstream_));
    }

    // The bound address is sent as IPv4 zeros, since a failed request has none to report.
    void fail(std::uint8_t code) { send({5, code, 0, 1, 0, 0, 0, 0, 0, 0}, nullptr); }

    State& state_;
    tcp::socket client_, upstream_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    // The longest read is 257 bytes, a domain of 255 and its port, so the one-byte lengths cannot
    // overrun this.
    std::array<std::uint8_t, 520> buf_{};
    std::vector<std::uint8_t> out_;
    std::size_t methods_ = 0, user_len_ = 0, pass_len_ = 0, domain_len_ = 0;
    std::string username_, host_;
    std::optional<asio::ip::address> literal_;
    std::uint16_t port_ = 0;
    bool connecting_ = false, timed_out_ = false, relaying_ = false;
};

}  // namespace

// state is captured by reference and must outlive the connections. The shared pointer has to exist
// before start(), which calls shared_from_this().
SocksServer::SocksServer(asio::io_context& io, State& state, const tcp::endpoint& where)
    : TcpListener(io, where, [&state](tcp::socket socket) {
          tune_socket(socket);
          std::make_shared<SocksConnection>(std::move(socket), state)->start();
      }) {}

}  // namespace dev_service
