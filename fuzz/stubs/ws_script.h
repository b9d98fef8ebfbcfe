#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/proxy/stream_socket.h"
#include "client/tunnel/connection.h"
#include "script_server.h"
#include "stubs/fuzz_input.h"

namespace fuzz {

// The tunnel server's messages from a fuzz input: each one a flags byte (bit 0: binary), a
// 16-bit little-endian length and that many bytes, cut short at the end of the input.
std::vector<ws_test::Message> ws_messages(Input& in);

// One server for the whole run, whose every new connection answers with the messages last set:
// the client's first message gets the first of them, its second all the others, then the server
// closes (one answer for the set-up, the rest once a stream is under way).
// Short waits and a small message limit: one input must never wait long on the server.
client::proxy::WsOptions short_ws_options();
// Sends a request on the stream, reads it to its end and closes it; errors are the input's.
void request_and_read(client::proxy::StreamSocket& stream);

class WsScript {
  public:
    WsScript();
    void set(std::vector<ws_test::Message> messages);
    std::string url() const { return server_.url(); }
    // Waits (at most a second) until every connection's script has returned, so that no
    // server thread of one input still runs, with its memory, when the next one starts.
    void wait_idle() const;

  private:
    std::vector<ws_test::Message> current() const;
    mutable std::mutex mutex_;
    std::vector<ws_test::Message> messages_;
    ws_test::ScriptServer server_;
};

}  // namespace fuzz
