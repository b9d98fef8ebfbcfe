// Per-connection tunnel mode: one WebSocket carries one TCP connection.
#include "client/json_text.h"
#include "random_text.h"
#include "state.h"
#include "tcp_relay.h"
#include "tunnel_internal.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <chrono>
#include <deque>
#include <vector>

namespace dev_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using nlohmann::json;

namespace {

// Bound to the WebSocket's strand; lives as long as a handler holds it.
class SingleStream : public std::enable_shared_from_this<SingleStream> {
  public:
    SingleStream(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults,
                 std::string host, std::uint16_t port, bool b64, bool end)
        : end_(end),
          ws_(std::move(ws)),
          state_(state),
          faults_(faults),
          host_(std::move(host)),
          port_(port),
          b64_(b64),
          tcp_(ws_->get_executor()),
          resolver_(ws_->get_executor()),
          timer_(ws_->get_executor()),
          early_close_(faults, ws_->get_executor()),
          up_{std::vector<char>(kChunk), std::vector<char>(kChunk)} {}

    // The stream leaves the count when the last handler lets go of it, which can be later than
    // abort(). One that never connected was not counted.
    ~SingleStream() {
        if (counted_) --state_.open_streams;
    }

    // Needs the object to be owned by a shared_ptr already. The early close is armed first, so it
    // also covers the delay and the connect.
    void start() {
        early_close_.arm([self = shared_from_this()] { self->abort(); });
        if (faults_.delay_open_ms <= 0) return open();
        timer_.expires_after(std::chrono::milliseconds(faults_.delay_open_ms));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            // When abort() cancels the delay, ec is set and no connect begins.
            if (!ec) self->open();
        });
    }

  private:
    void open() {
        if (faults_.refuse_open) return refuse(kTextOpenRefused);
        // One deadline covers name lookup and connect together, reusing the timer of the delay.
        timer_.expires_after(std::chrono::milliseconds(state_.options().connect_timeout_ms));
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec) return;
            // Set before the cancels, so that connect_failed() can tell a timeout from other
            // errors. Either step may be under way, hence both the resolver and the socket are
            // stopped.
            self->timed_out_ = true;
            self->resolver_.cancel();
            error_code ignored;
            self->tcp_.close(ignored);
        });
        resolver_.async_resolve(
            host_, std::to_string(port_),
            [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
                if (ec) return self->connect_failed(ec);
                asio::async_connect(self->tcp_, r, [self](error_code ec2, const tcp::endpoint&) {
                    if (ec2) return self->connect_failed(ec2);
                    self->connected();
                });
            });
    }

    void connect_failed(error_code ec) {
        timer_.cancel();
        refuse(connect_failure_text(timed_out_, ec));
    }

    // The close waits until the error text is written. Its empty handler holds self, which keeps
    // the WebSocket alive until the close completes.
    void refuse(const std::string& message) {
        send_text(client::to_json_text({{"op", "error"}, {"message", message}}),
                  [self = shared_from_this()] {
                      self->ws_->async_close(websocket::close_code::normal, [self](error_code) {});
                  });
    }

    void connected() {
        timer_.cancel();
        tune_socket(tcp_);
        counted_ = true;
        ++state_.open_streams;
        nlohmann::ordered_json ok = {{"op", "ok"}};
        if (end_) ok["end"] = true;
        send_text(client::to_json_text(ok), [self = shared_from_this()] {
            self->read_ws();
            self->read_tcp();
        });
    }

    template <class Then>
    void send_text(std::string text, Then then) {
        // The write refers to this text until it completes, so it lives in a member. A failed
        // write aborts and never runs then.
        out_ = std::move(text);
        ws_->text(true);
        ws_->async_write(asio::buffer(out_),
                         [self = shared_from_this(), then](error_code ec, std::size_t) {
                             if (ec) return self->abort();
                             then();
                         });
    }

    // WebSocket to destination.
    void read_ws() {
        // The next read starts only once the last message has been handled, so a slow destination
        // holds back the client.
        ws_->async_read(in_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->abort();
            self->on_ws_message();
        });
    }

    void on_ws_message() {
        asio::const_buffer bytes = in_.data();
        if ((b64_ || end_) && !ws_->got_binary()) {
            json msg = json::parse(beast::buffers_to_string(in_.data()), nullptr, false);
            in_.consume(in_.size());
            if (!msg.is_object()) return abort();  // corrupt input would corrupt the stream
            if (end_ && msg.value("op", json()) == "end") return client_ended();
            if (!b64_ || msg.value("op", json()) != "data") return read_ws();
            std::string text = json_text(msg, "data");
            if (!base64_decode(text, down_)) return abort();
            bytes = asio::buffer(down_);
        }
        if (bytes.size() == 0) return read_ws();
        // Written from where it was read; the buffer is emptied once the write is done.
        asio::async_write(tcp_, bytes, [self = shared_from_this()](error_code ec, std::size_t n) {
            self->in_.consume(self->in_.size());
            if (ec || self->early_close_.count(n)) return self->abort();
            self->read_ws();
        });
    }

    // Destination to WebSocket; the only writer once the stream is up. Two buffers, so the
    // next read overlaps the write of the last one.
    void read_tcp() {
        if (reading_ || ended_ || filled_.size() >= up_.size()) return;
        std::size_t i = next_;
        next_ = (next_ + 1) % up_.size();
        reading_ = true;
        tcp_.async_read_some(asio::buffer(up_[i]),
                             [self = shared_from_this(), i](error_code ec, std::size_t n) {
                                 self->reading_ = false;
                                 if (ec && ec != asio::error::eof) {
                                     // A destination that failed: the link goes without a
                                     // closing handshake, which the client takes as a break.
                                     return self->abort();
                                 }
                                 if (ec) {
                                     self->ended_ = true;
                                 } else {
                                     self->filled_.emplace_back(i, n);
                                     self->read_tcp();
                                 }
                                 self->send_up();
                             });
    }

    void send_up() {
        if (writing_) return;
        if (filled_.empty()) {
            if (ended_ && !reading_) destination_ended();
            return;
        }
        auto [i, n] = filled_.front();
        if (b64_) {
            out_ = client::to_json_text(
                {{"op", "data"}, {"data", base64_encode(std::string_view(up_[i].data(), n))}});
            ws_->text(true);
        } else {
            ws_->binary(true);
        }
        writing_ = true;
        // Binary bytes go out from the read buffer, which is not read into again before then.
        ws_->async_write(b64_ ? asio::buffer(out_) : asio::buffer(up_[i].data(), n),
                         [self = shared_from_this(), n](error_code ec, std::size_t) {
                             self->writing_ = false;
                             if (ec || self->early_close_.count(n)) return self->abort();
                             self->filled_.pop_front();
                             self->read_tcp();
                             self->send_up();
                         });
    }

    // Without "end" the WebSocket's close ends the stream. With it, the destination's end is
    // passed on and the stream stays for the client's bytes until it ends its side too.
    void destination_ended() {
        if (!end_) return close_ws();
        if (destination_done_) return;
        destination_done_ = true;
        writing_ = true;
        send_text(client::to_json_text({{"op", "end"}}), [self = shared_from_this()] {
            if (self->client_done_) self->close_ws();
        });
    }

    void client_ended() {
        client_done_ = true;
        error_code ignored;
        tcp_.shutdown(tcp::socket::shutdown_send, ignored);
        if (destination_done_) return close_ws();
        read_ws();
    }

    void close_ws() {
        ws_->async_close(websocket::close_code::normal,
                         [self = shared_from_this()](error_code) { self->abort(); });
    }

    // Pending handlers then finish with errors and release their hold on the object. Some call
    // this again: a cancelled lookup goes through refuse(), whose write fails. Repeating it
    // changes nothing.
    void abort() {
        error_code ignored;
        timer_.cancel();
        early_close_.cancel();
        resolver_.cancel();
        tcp_.close(ignored);
        beast::get_lowest_layer(*ws_).close();
    }

    const bool end_;
    bool destination_done_ = false, client_done_ = false;
    std::unique_ptr<WebSocket> ws_;
    State& state_;
    Faults faults_;
    std::string host_;
    std::uint16_t port_;
    bool b64_;
    tcp::socket tcp_;
    tcp::resolver resolver_;
    asio::steady_timer timer_;
    EarlyClose early_close_;
    beast::flat_buffer in_;
    std::array<std::vector<char>, 2> up_;
    std::deque<std::pair<std::size_t, std::size_t>> filled_;  // buffer, bytes read into it
    std::size_t next_ = 0;
    bool reading_ = false, writing_ = false, ended_ = false;
    // down_ holds decoded bytes until the destination has taken them, out_ the text being sent to
    // the client.
    std::string out_, down_;
    bool counted_ = false, timed_out_ = false;
};

}  // namespace

void run_single_stream(std::unique_ptr<WebSocket> ws, State& state, const Faults& faults,
                       std::string host, std::uint16_t port, bool b64, bool end) {
    std::make_shared<SingleStream>(std::move(ws), state, faults, std::move(host), port, b64, end)
        ->start();
}

}  // namespace dev_service
