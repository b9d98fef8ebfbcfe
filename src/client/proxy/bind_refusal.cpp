#include "client/proxy/bind_refusal.h"

#include "client/proxy/proxy_texts.h"

namespace client::proxy {

std::string bind_refused_text(int port, BindError error, bool port_has_listener) {
    if (error == BindError::access_denied && !port_has_listener)
        return "本地端口 " + std::to_string(port) +
               " 被系统保留（可能是 Hyper-V 或 WSL），请重启电脑或更换端口范围后重试";
    return port_taken_text(port);
}

}  // namespace client::proxy
