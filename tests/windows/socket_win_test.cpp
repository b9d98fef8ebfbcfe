#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "client/platform/process_runner.h"
#include "client/platform/system.h"
#include "client/platform/wide_text_win.h"
#include "client/proxy/proxy_error.h"
#include "client/proxy/tcp_socket.h"

namespace client::proxy {
namespace {

using namespace std::chrono_literals;

// A program the client starts must not inherit its sockets: a listener held by a child
// would keep the port taken after the client closed it.
TEST(SocketWin, ChildProgramsDoNotInheritSockets) {
    auto listener = std::make_unique<TcpListener>("127.0.0.1", 0, 4);
    const int port = listener->port();
    const std::string probe =
        platform::to_utf8((platform::executable_dir() / "argv_probe.exe").wstring());
    auto child = std::async(std::launch::async, [&] {
        return platform::make_process_runner()->run({probe, "sleep", "3000"}).exit_code;
    });
    std::this_thread::sleep_for(500ms);
    listener->close();
    listener.reset();
    EXPECT_NO_THROW(TcpListener("127.0.0.1", port, 4));
    EXPECT_EQ(child.get(), 0);
}

// A reconnect opens new listeners on the same ports while relays accepted by the old ones may
// still run; a second listener beside a live one is refused.
TEST(SocketWin, PortBindsAgainBesideAcceptedConnectionsButNotTwice) {
    auto listener = std::make_unique<TcpListener>("127.0.0.1", 0, 4);
    const int port = listener->port();
    auto client = TcpSocket::connect("127.0.0.1", port, 5.0);
    auto accepted = listener->accept(5.0);
    ASSERT_TRUE(accepted);
    EXPECT_THROW(TcpListener("127.0.0.1", port, 4), ProxyError);
    listener->close();
    listener.reset();
    std::unique_ptr<TcpListener> again;
    EXPECT_NO_THROW(again = std::make_unique<TcpListener>("127.0.0.1", port, 4));
    accepted->sendall("x");
    char byte = 0;
    EXPECT_EQ(client->recv(&byte, 1), 1u);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
}  // namespace client::proxy
