#pragma once

namespace boost::asio {
class io_context;
}

namespace client::proxy {

// The one event loop that carries every WebSocket of the process, on one background thread
// named "ws-bridge-hub", started on first use and never stopped. Nothing may block it: code on
// other threads reaches a WebSocket only by posting to its strand.
class AsyncLoopHub {
  public:
    // Throws ProxyError "WebSocket 事件循环启动失败" when the loop thread is not running
    // within 10 s.
    static boost::asio::io_context& loop();

    // Ends the loop once what is queued has run and waits up to 2 s for its thread. Runs at
    // exit, before the libraries' own clean-up (OpenSSL's above all), which must not run while
    // the loop still tears down a connection.
    static void stop_for_exit() noexcept;

    // Runs on the loop thread as it ends, before it reports its end: the TLS layer frees its
    // per-thread state there, not at the thread's exit, which may come after the library's
    // own clean-up at exit.
    static void at_thread_end(void (*release)()) noexcept;
};

// Names the calling thread where the platform allows; best effort.
void set_current_thread_name(const char* name) noexcept;

}  // namespace client::proxy
