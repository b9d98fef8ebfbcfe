// A client of the local HTTP proxy, its bytes sent through a socket pair; the upstream the
// handler dials is another pair that answers a few canned bytes.
#include <cstdint>

#include "client/proxy/http_handler.h"
#include "stubs/fuzz_input.h"
#include "stubs/socket_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    fuzz::serve_one_client(in, &client::proxy::handle_http_client);
    return 0;
}
