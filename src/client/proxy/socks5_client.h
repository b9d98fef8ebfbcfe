#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "client/proxy/stream_socket.h"
#include "client/proxy/tcp_socket.h"

namespace client::proxy {

// Exactly n bytes; throws ProxyError "连接中断" when the peer closes first. Time-outs and
// socket errors pass through unchanged.
std::string read_exact(StreamSocket& sock, std::size_t n);

// Connects through an upstream SOCKS5 server with user name and password (RFC 1928/1929),
// always naming the destination as a domain (address type 3). Returns a blocking socket with
// no time-out. A connect time-out is formatted with format_proxy_error; the socket is closed
// on every failure after connecting.
std::unique_ptr<TcpSocket> socks5_connect(const std::string& proxy_host, int proxy_port,
                                          const std::string& username, const std::string& password,
                                          const std::string& dest_host, int dest_port,
                                          double timeout = 15.0);

// Up to two CONNECTs to the fixed probe destination; refusals of the credentials or the method
// are thrown at once, anything else after the second failure as an endpoint error.
void probe_upstream(const std::string& host, int port, const std::string& username,
                    const std::string& password, double timeout = 10.0);

}  // namespace client::proxy
