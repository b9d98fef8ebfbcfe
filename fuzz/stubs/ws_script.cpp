/*
 * Turns fuzz bytes into a script of WebSocket messages and plays it to clients from a local
 * server. A target sets the messages, runs its client with the short options, then waits for the
 * server to fall idle before the next input. The messages are kept under a mutex, because server
 * threads copy them while the target's thread may replace them.
 */
#include "stubs/ws_script.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace fuzz {

std::vector<ws_test::Message> ws_messages(Input& in) {
    std::vector<ws_test::Message> messages;
    while (!in.left().empty()) {
        const std::uint8_t flags = in.byte();
        std::size_t length = in.byte();
        // The low byte comes first: bytes 2C 01 give 0x2C + (0x01 << 8) = 300, which is then cut
        // to what is left of the input.
        length |= static_cast<std::size_t>(in.byte()) << 8;
        const std::string_view left = in.left();
        length = std::min(length, left.size());
        messages.push_back({(flags & 1) != 0, std::string(left.substr(0, length))});
        Input rest(reinterpret_cast<const std::uint8_t*>(left.data()) + length,
                   left.size() - length);
        in = rest;
    }
    return messages;
}

WsScript::WsScript()
    : server_([this](ws_test::ScriptConn& conn) {
          // Copied once per connection, so a later set() cannot change a script that is already
          // running.
          const std::vector<ws_test::Message> messages = current();
          auto write = [&conn](const ws_test::Message& m) {
              return m.binary ? conn.write_binary(m.data) : conn.write_text(m.data);
          };
          if (!conn.read() || messages.empty() || !write(messages.front())) return;
          if (conn.read()) {
              for (std::size_t i = 1; i < messages.size(); ++i) {
                  if (!write(messages[i])) return;
              }
          }
          conn.close();
      }) {}

void WsScript::set(std::vector<ws_test::Message> messages) {
    std::lock_guard lock(mutex_);
    messages_ = std::move(messages);
}

client::proxy::WsOptions short_ws_options() {
    client::proxy::WsOptions options;
    options.read_wait = 0.5;
    options.ready_grace = 0.2;
    options.max_message = 1 << 16;
    return options;
}

void request_and_read(client::proxy::StreamSocket& stream) {
    stream.sendall("GET / HTTP/1.1\r\n\r\n");
    char buf[4096];
    while (stream.recv(buf, sizeof buf) > 0) {
    }
    stream.close();
}

void WsScript::wait_idle() const {
    for (int i = 0; i < 1000 && server_.active() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::vector<ws_test::Message> WsScript::current() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace fuzz
