#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "client/platform/tcp_listeners.h"

namespace client::platform {
namespace {

// A listener is seen on its port and gone once closed: a refused bind with no listener is a
// port the system reserves.
TEST(TcpListenersWin, ListenerIsSeenOnItsPortOnly) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(s, 1), 0);
    int size = sizeof addr;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    const int port = ntohs(addr.sin_port);
    EXPECT_TRUE(tcp_port_has_listener(port));
    closesocket(s);
    EXPECT_FALSE(tcp_port_has_listener(port));
    WSACleanup();
}

}  // namespace
}  // namespace client::platform
