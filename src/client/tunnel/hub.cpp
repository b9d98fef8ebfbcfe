#include "client/tunnel/hub.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "client/proxy/proxy_error.h"
#include "client/tunnel/bytes.h"
#include "client/tunnel/queues.h"

namespace client::proxy {
namespace {

constexpr double HUB_START_WAIT = 10.0;
constexpr double HUB_STOP_WAIT = 2.0;

std::atomic<void (*)()> thread_end_hook{nullptr};

struct HubState {
    std::mutex mutex;
    bool started = false;
    boost::asio::io_context* event_loop = nullptr;
    WsEvent ready;
    WsEvent ended;
};

// Never destroyed: the detached loop thread may outlive static destruction.
HubState& hub() {
    static auto* state = new HubState;
    return *state;
}

// Once a second on the loop: memory of a burst that has ended goes back to the system.
void arm_release(boost::asio::steady_timer& timer) {
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait([&timer](boost::system::error_code ec) {
        if (ec) return;
        detail::release_after_burst();
        arm_release(timer);
    });
}

void run_hub(HubState* state) {
    struct EndMark {
        HubState* state;
        ~EndMark() {
            if (auto release = thread_end_hook.load()) release();
            state->ended.set();
        }
    } end_mark{state};
    try {
        // The hub starts with the first relay, before the relays' threads multiply.
        detail::share_allocator_heaps();
        auto* loop = new boost::asio::io_context(1);
        // Keeps run() going while no WebSocket is open.
        auto work = boost::asio::make_work_guard(*loop);
        {
            // Name look-ups run on a thread of Asio's own, started by the first one; starting
            // it before the hub is named keeps the name for the hub alone.
            boost::asio::ip::tcp::resolver resolver(*loop);
            resolver.async_resolve("127.0.0.1", "0", [](auto&&...) {});
        }
        set_current_thread_name("ws-bridge-hub");
        // Lives as long as the loop, which is never destroyed.
        auto* release_timer = new boost::asio::steady_timer(*loop);
        arm_release(*release_timer);
        {
            std::lock_guard lock(state->mutex);
            state->event_loop = loop;
        }
        state->ready.set();
        for (;;) {
            try {
                loop->run();
                return;
            } catch (...) {
                // A handler that threw must not take every other WebSocket with it.
            }
        }
    } catch (...) {
        // Without a loop, loop() reports the start failure to every caller.
    }
}

}  // namespace

boost::asio::io_context& AsyncLoopHub::loop() {
    HubState& state = hub();
    {
        std::lock_guard lock(state.mutex);
        if (state.event_loop) return *state.event_loop;
        if (!state.started) {
            try {
                std::thread(run_hub, &state).detach();
                state.started = true;
                // Runs before the destructors of every static that exists by now.
                std::atexit(AsyncLoopHub::stop_for_exit);
            } catch (...) {
                throw ProxyError("WebSocket 事件循环启动失败");
            }
        }
    }
    state.ready.wait_for(HUB_START_WAIT);
    std::lock_guard lock(state.mutex);
    if (!state.event_loop) throw ProxyError("WebSocket 事件循环启动失败");
    return *state.event_loop;
}

void AsyncLoopHub::at_thread_end(void (*release)()) noexcept { thread_end_hook = release; }

void AsyncLoopHub::stop_for_exit() noexcept {
    HubState& state = hub();
    boost::asio::io_context* loop;
    {
        std::lock_guard lock(state.mutex);
        loop = state.event_loop;
    }
    if (!loop) return;
    // Behind what is already queued, so that connections being torn down finish first.
    try {
        boost::asio::post(*loop, [loop] { loop->stop(); });
    } catch (...) {
        loop->stop();
    }
    state.ended.wait_for(HUB_STOP_WAIT);
}

}  // namespace client::proxy
