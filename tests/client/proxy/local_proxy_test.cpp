/*
 * Checks that a LocalProxy with one occupied port reports that listener's error, while its other
 * listener accepts connections until stop().
 */
#include <gtest/gtest.h>

#include "client/proxy/local_proxy.h"
#include "client/proxy/proxy_error.h"
#include "local_proxy_options.h"
#include "loopback_peer.h"

using namespace client::proxy;
using namespace proxy_test;

TEST(LocalProxy, TakenPortIsTheListenersErrorAndStopClosesTheOther) {
    // Stays bound for the whole test, so the HTTP listener cannot get this port.
    TcpListener taken("127.0.0.1", 0, 4);
    LocalProxyOptions o = local_proxy_options();
    o.http_port = taken.port();
    LocalProxy proxy("127.0.0.1", 1, "u", "p", std::nullopt, std::nullopt, nullptr, o);
    proxy.start();
    EXPECT_EQ(proxy.error(), "本地端口 " + std::to_string(taken.port()) +
                                 " 已被其他程序占用，请关闭占用该端口的程序后重试");
    int socks = proxy.socks_port();
    ASSERT_NE(socks, 0);
    EXPECT_NO_THROW(connect_local(socks));
    proxy.stop();
    EXPECT_THROW(connect_local(socks), ProxyError);
}
