// Throughput of the stand-in service's relays on one loopback connection, next to a direct
// loopback connection measured in the same run.
#include "dev_service.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// 2 GiB is exactly 4096 chunks of 512 KiB. The send loops step by kChunk until they reach kTotal,
// so keep kTotal a multiple of kChunk if they are to send just what Sink waits for.
constexpr std::size_t kTotal = 2ull * 1024 * 1024 * 1024;
constexpr std::size_t kChunk = 512 * 1024;

// Accepts one connection and reads kTotal bytes; returns the seconds from accept to the last byte.
class Sink {
  public:
    // Port 0 lets the system pick a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the thread reaches accept.
    Sink() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            tcp::socket s(io_);
            acceptor_.accept(s, ec);
            std::vector<char> buf(kChunk);
            // read_some returns whatever has arrived, often less than a chunk, so the loop adds up
            // real counts instead of counting reads.
            std::size_t got = 0;
            while (got < kTotal && !ec) got += s.read_some(asio::buffer(buf), ec);
            // Written by the thread and read by finish() only after join, so it needs no lock.
            end_ = Clock::now();
        });
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Blocks until the reader thread is done. Call it once per Sink, because joining a second time
    // throws.
    Clock::time_point finish() {
        thread_.join();
        return end_;
    }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    Clock::time_point end_;
};

double mb_per_s(Clock::time_point start, Clock::time_point end) {
    // MB means 10^6 bytes here: kTotal is 2147.5 MB, so a run of 0.5 s gives about 4295 MB/s.
    return kTotal / 1e6 / std::chrono::duration<double>(end - start).count();
}

double direct() {
    Sink sink;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), sink.port()));
    std::vector<char> data(kChunk, 'd');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(s, asio::buffer(data));
    // The last write returns while bytes are still in socket buffers. Taking the end time from the
    // sink makes the figure cover their delivery too.
    return mb_per_s(start, sink.finish());
}

double through_socks(dev_service::Service& service) {
    Sink sink;
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.socks_port()));
    // Greeting, login and CONNECT go out in one write: method 2 is offered, then the user and
    // password with their length bytes, then an IPv4 CONNECT to the sink. The port goes high byte
    // first, so 40000 becomes 156, 64. The login must match the user that main adds.
    std::vector<std::uint8_t> hello = {5,
                                       1,
                                       2,
                                       1,
                                       5,
                                       'b',
                                       'e',
                                       'n',
                                       'c',
                                       'h',
                                       5,
                                       'b',
                                       'e',
                                       'n',
                                       'c',
                                       'h',
                                       5,
                                       1,
                                       0,
                                       1,
                                       127,
                                       0,
                                       0,
                                       1,
                                       static_cast<std::uint8_t>(sink.port() >> 8),
                                       static_cast<std::uint8_t>(sink.port() & 255)};
    asio::write(s, asio::buffer(hello));
    // Three answers back to back: 2 bytes for the method, 2 for the login, 10 for the CONNECT.
    // Their result bytes are therefore at 1, 3 and 5.
    std::uint8_t reply[14];
    asio::read(s, asio::buffer(reply));
    if (reply[1] != 2 || reply[3] != 0 || reply[5] != 0) throw std::runtime_error("SOCKS5 refused");
    std::vector<char> data(kChunk, 's');
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) asio::write(s, asio::buffer(data));
    return mb_per_s(start, sink.finish());
}

double through_session(dev_service::Service& service) {
    Sink sink;
    asio::io_context io;
    websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), service.ws_port()));
    // Beast masks client frames through its write buffer: a large one keeps that off the figure.
    ws.write_buffer_bytes(kChunk + 16);
    // Keeps each write in one WebSocket frame, so one chunk travels as one frame with one stream
    // id.
    ws.auto_fragment(false);
    ws.handshake("127.0.0.1", "/tunnel?token=" + service.add_tunnel_token());
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"op": "session"})")));
    boost::beast::flat_buffer buf;
    ws.read(buf);
    std::string open = R"({"op": "open", "id": 1, "host": "127.0.0.1", "port": )" +
                       std::to_string(sink.port()) + "}";
    ws.write(asio::buffer(open));
    // A read appends to the buffer, so without this the answer to the session request would still
    // stand before the answer to the open.
    buf.clear();
    ws.read(buf);
    if (boost::beast::buffers_to_string(buf.data()).find("opened") == std::string::npos)
        throw std::runtime_error("stream refused");
    // Each binary message starts with the stream id in 4 bytes, high byte first. The bytes 0, 0,
    // 0, 1 match the id 1 in the open message.
    std::vector<char> frame(4 + kChunk, 'w');
    frame[0] = frame[1] = frame[2] = 0;
    frame[3] = 1;
    ws.binary(true);
    auto start = Clock::now();
    for (std::size_t sent = 0; sent < kTotal; sent += kChunk) ws.write(asio::buffer(frame));
    return mb_per_s(start, sink.finish());
}

}  // namespace

int main() {
    try {
        dev_service::Options o;
        o.api_port = 0;
        dev_service::Service service(o);
        service.start();
        // Has to come before through_socks, which logs in with this name and password.
        service.add_socks_user("bench", "bench");
        double reference = direct();
        double socks = through_socks(service);
        double session = through_session(service);
        std::printf("direct loopback   %8.0f MB/s\n", reference);
        std::printf("SOCKS5 relay      %8.0f MB/s\n", socks);
        std::printf("tunnel session    %8.0f MB/s\n", session);
        std::printf(
            "RESULT dev_service direct_mb_s=%.0f socks_mb_s=%.0f session_mb_s=%.0f "
            "socks_ratio=%.2f "
            "session_ratio=%.2f\n",
            reference, socks, session, socks / reference, session / reference);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_dev_service: %s\n", e.what());
        return 1;
    }
}
