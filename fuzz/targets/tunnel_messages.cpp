// Messages of the WebSocket tunnels as both tunnels read them: control messages as JSON text or
// binary, their stream ids and texts, base64 payloads, binary session frames and tunnel URLs.
#include <cstdint>
#include <string>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/codec.h"
#include "client/tunnel/url.h"
#include "stubs/fuzz_input.h"

namespace {

using namespace client::proxy;

void read_message(std::string_view data, bool binary) {
    try {
        const auto message = parse_ws_json(data, binary);
        for (const char* key : {"op", "type", "status", "error", "message", "data"}) {
            (void)json_text_field(message, key);
        }
        (void)json_stream_id(message);
        const std::string payload = json_text_field(message, "data");
        (void)base64_decode(payload);
    } catch (const ProxyError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    const std::string_view bytes = in.rest();
    switch (mode % 4) {
        case 0:
            read_message(bytes, false);
            break;
        case 1:
            read_message(bytes, true);
            break;
        case 2: {
            // A binary session frame: the stream id, then the payload.
            if (bytes.size() >= 4) {
                const std::uint32_t id = get_stream_id(bytes.data());
                char again[4];
                put_stream_id(again, id);
                if (std::string_view(again, 4) != bytes.substr(0, 4)) __builtin_trap();
            }
            (void)latin1_from_utf8(utf8_drop_invalid(bytes));
            try {
                const std::string decoded = base64_decode(bytes);
                if (base64_decode(base64_encode(decoded)) != decoded) __builtin_trap();
            } catch (const ProxyError&) {
            }
            break;
        }
        default:
            try {
                const WsUrl url = parse_ws_url(bytes);
                const WsUrl with_token = parse_ws_url(ws_connect_url(bytes, "t&k"));
                // The token always reaches the server.
                if (with_token.path.find("token=t%26k") == std::string::npos) __builtin_trap();
                (void)url;
            } catch (const ProxyError&) {
            }
    }
    return 0;
}
