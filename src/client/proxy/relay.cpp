#include "client/proxy/relay.h"

#include <future>
#include <memory>

#include "client/proxy/proxy_error.h"
#include "client/proxy/socket_os.h"

namespace client::proxy {

namespace {

void copy_loop(StreamSocket& from, StreamSocket& to, Meter& meter) {
    // Uninitialised on purpose: an idle relay should not touch its half megabyte.
    std::unique_ptr<char[]> buf(new char[WS_IO_SIZE]);
    for (;;) {
        std::size_t n = from.recv(buf.get(), WS_IO_SIZE);
        if (n == 0) return;
        meter.add(n);
        to.sendall(std::string_view(buf.get(), n));
    }
}

void pump(StreamSocket& from, StreamSocket& to) noexcept {
    Meter meter;
    try {
        if (!from.forward_to(to, meter) && !to.fill_from(from, meter)) copy_loop(from, to, meter);
    } catch (...) {
        // End of this direction, whatever the cause; the other one carries on.
    }
    to.shutdown_write();
}

}  // namespace

void relay(StreamSocket& a, StreamSocket& b) noexcept {
    try {
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        os::start_thread([&a, &b, done] {
            pump(b, a);
            done->set_value();
        });
        pump(a, b);
        finished.wait();
    } catch (...) {
        // No thread for the second direction: give the connection up rather than run half.
    }
    a.close();
    b.close();
}

}  // namespace client::proxy
