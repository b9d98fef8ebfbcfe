// A client of the local SOCKS5 proxy, its bytes sent through a socket pair; the upstream the
// handler dials is another pair that answers a few canned bytes.
#include <cstdint>

#include "client/proxy/socks_handler.h"
#include "stubs/fuzz_input.h"
#include "stubs/socket_pair.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    fuzz::serve_one_client(in, &client::proxy::handle_socks_client);
    return 0;
}
