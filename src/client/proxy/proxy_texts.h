#pragma once

#include <exception>
#include <string>

#include "client/proxy/proxy_error.h"

namespace client::proxy {

// What the user sees for any time-out of the tunnel.
inline constexpr const char* TIMEOUT_TEXT = "连接代理隧道超时，请确认运行的是最新版客户端后重试";

// A local listening port that another program holds.
std::string port_taken_text(int port);

// The error's text, trimmed (its kind's name when empty), or TIMEOUT_TEXT for a time-out.
std::string humanize_proxy_error(const std::exception& error);

// The failure of one tunnel endpoint, for the caller to throw. Never carries the time-out mark.
ProxyError format_proxy_error(const std::string& host, int port, const std::exception& error);

}  // namespace client::proxy
