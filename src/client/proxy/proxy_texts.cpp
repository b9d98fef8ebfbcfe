/*
 * Turns exceptions into the texts a user reads. format_proxy_error builds on humanize_proxy_error,
 * then asks is_timeout about the original error again, since the humanized text no longer shows
 * that it was a time-out.
 */
#include "client/proxy/proxy_texts.h"

#include <boost/core/demangle.hpp>
#include <typeinfo>
#include "client/proxy/ascii_text.h"

namespace client::proxy {

namespace {

// "client::proxy::ProxyError" (or MSVC's "class client::proxy::ProxyError") -> "ProxyError".
std::string kind_name(const std::exception& error) {
    std::string name = boost::core::demangle(typeid(error).name());
    // For a namespaced type this cut also removes MSVC's "class " prefix; the cut at a space
    // serves global types, so "class Foo" becomes "Foo".
    if (auto pos = name.rfind("::"); pos != std::string::npos) name = name.substr(pos + 2);
    if (auto pos = name.rfind(' '); pos != std::string::npos) name = name.substr(pos + 1);
    return name;
}

}  // namespace

std::string port_taken_text(int port) {
    return "本地端口 " + std::to_string(port) + " 已被其他程序占用，请关闭占用该端口的程序后重试";
}

std::string humanize_proxy_error(const std::exception& error) {
    std::string message(trim_ascii(error.what()));
    if (message.empty()) message = kind_name(error);
    if (is_timeout(error)) return TIMEOUT_TEXT;
    return message;
}

ProxyError format_proxy_error(const std::string& host, int port, const std::exception& error) {
    std::string msg = humanize_proxy_error(error);
    if (is_timeout(error)) {
        // Without a host or with port 0 there is no endpoint to name, so the general time-out text
        // stands alone.
        if (!host.empty() && port != 0)
            return ProxyError("连接代理隧道 " + host + ":" + std::to_string(port) +
                              " 超时，请稍后重试");
        return ProxyError(msg);
    }
    return ProxyError("代理隧道 " + host + ":" + std::to_string(port) + " 不可用：" + msg);
}

}  // namespace client::proxy
