/*
 * Runs one HttpSession per accepted connection, which loops through header, optional 100 Continue,
 * body and answer, and starts again while the connection is kept alive. A session has one read or
 * write pending at a time, and the handler of that operation keeps it alive through a shared
 * pointer; when no further step is started, the session is freed. Faults read from State can
 * replace or withhold an /api answer before ApiRoutes sees the request. State and ApiRoutes are
 * shared by the sessions and must outlive them.
 */
#include "api_server.h"

#include "api_routes.h"
#include "api_types.h"
#include "state.h"
#include "url_query.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <optional>

namespace dev_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t kBodyLimit = 1024 * 1024;

class HttpSession : public std::enable_shared_from_this<HttpSession> {
  public:
    HttpSession(tcp::socket socket, State& state, ApiRoutes& routes)
        : stream_(std::move(socket)), state_(state), routes_(routes) {}

    void start() { read(); }

  private:
    void read() {
        // A parser serves one message only, so each request gets a new one. The buffer stays,
        // because it may already hold the start of the next request.
        parser_.emplace();
        parser_->body_limit(kBodyLimit);
        // This deadline covers header, body and the writing of the answer, until the next read()
        // renews it or stall() lifts it.
        stream_.expires_after(std::chrono::milliseconds(state_.options().api_idle_timeout_ms));
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_header(ec); });
    }

    // curl waits a second for "100 Continue" before it sends a larger body unasked.
    void on_header(error_code ec) {
        if (ec) return on_read(ec);
        if (!beast::iequals(parser_->get()[http::field::expect], "100-continue"))
            return read_body();
        auto res = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        // The write refers to *res without copying it, so the handler holds res until the write
        // completes.
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res](error_code ec2, std::size_t) {
                              if (ec2) return self->close();
                              self->read_body();
                          });
    }

    void read_body() {
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(error_code ec) {
        // Header errors arrive here too. The unread rest of the body would be taken for the next
        // request, so the connection is not kept.
        if (ec == http::error::body_limit) return reply(detail_reply(413, "请求体过大"), 11, false);
        // Other parser errors mean malformed HTTP and get a 400, while a connection that ended,
        // timed out or broke is closed without an answer.
        if (ec && ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return reply(detail_reply(400, "无效的 HTTP 请求"), 11, false);
        if (ec) return close();

        auto req = parser_->release();
        ApiRequest request;
        request.method = std::string(req.method_string());
        split_target(req.target(), request.path, request.query);
        std::string_view auth = req[http::field::authorization];
        // "Bearer " is 7 characters long, so a longer value has at least one character of token.
        if (auth.size() > 7 && beast::iequals(auth.substr(0, 7), "Bearer "))
            request.bearer_token = std::string(auth.substr(7));
        request.body = std::move(req.body());

        if (request.path.rfind("/api", 0) == 0) {
            // Faults are fetched for each request, so a change also reaches connections already
            // open. /connecttest.txt stays outside them.
            Faults faults = state_.faults();
            switch (faults.api) {
                case Faults::Api::healthy:
                    break;
                case Faults::Api::html_502:
                    return reply(
                        ApiReply{502, "text/html",
                                 "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n"
                                 "<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n"
                                 "<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n"},
                        req.version(), req.keep_alive());
                case Faults::Api::empty_body:
                    return reply(ApiReply{faults.empty_body_status, "application/json", ""},
                                 req.version(), req.keep_alive());
                case Faults::Api::stall:
                    return stall();
            }
        }
        ApiReply answer;
        // An exception that left this handler would come out of the io_context's run call, so it
        // becomes a 500 here.
        try {
            answer = routes_.handle(request);
        } catch (const std::exception&) {
            answer = detail_reply(500, "服务器内部错误");
        }
        reply(answer, req.version(), req.keep_alive());
    }

    void reply(const ApiReply& answer, unsigned version, bool keep_alive) {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(answer.status), version);
        res->set(http::field::server, "pelora-dev-service");
        res->set(http::field::content_type, answer.content_type);
        res->keep_alive(keep_alive);
        res->body() = answer.body;
        // Derives the length header from the body, so the body must be set before.
        res->prepare_payload();
        http::async_write(stream_, *res,
                          [self = shared_from_this(), res, keep_alive](error_code ec, std::size_t) {
                              if (ec || !keep_alive) return self->close();
                              self->read();
                          });
    }

    // Holds the request unanswered until the client gives up.
    void stall() {
        // Without this the request deadline would end the stall. Bytes that arrive are read and
        // dropped; the read is there to notice the client closing.
        stream_.expires_never();
        stream_.async_read_some(asio::buffer(sink_),
                                [self = shared_from_this()](error_code ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->stall();
                                });
    }

    void close() {
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.close();
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::array<char, 1024> sink_{};
    State& state_;
    ApiRoutes& routes_;
};

}  // namespace

ApiServer::ApiServer(asio::io_context& io, State& state, const tcp::endpoint& where)
    : TcpListener(io, where,
                  [this, &state](tcp::socket socket) {
                      std::make_shared<HttpSession>(std::move(socket), state, *routes_)->start();
                  }),
      routes_(std::make_unique<ApiRoutes>(state)) {}

// Defined here because unique_ptr needs the complete ApiRoutes type to delete it, and the header
// only declares it.
ApiServer::~ApiServer() = default;

}  // namespace dev_service
