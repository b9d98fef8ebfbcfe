#include "client/guard/guard_watch.h"

#include <cstdio>

#include "client/guard/modes.h"
#include "client/log/log.h"
#include "client/platform/system.h"

namespace client::guard {
namespace {

std::string utf8_path(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

constexpr int MAX_RESTARTS = 5;

void warn(const char* what, const std::exception& e) {
    std::fprintf(stderr, "PeloraVPN: %s：%s\n", what, e.what());
    std::fflush(stderr);
    log::error(std::string("guard: ") + what + "：" + e.what());
}

}  // namespace

GuardWatch::GuardWatch(std::unique_ptr<platform::LogonTask> logon, std::filesystem::path exe,
                       std::chrono::milliseconds look_every)
    : logon_(std::move(logon)),
      exe_(std::move(exe)),
      look_every_(look_every),
      minder_([this] { mind(); }) {}

GuardWatch::~GuardWatch() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    minder_.join();
}

void GuardWatch::start_guard() {
    try {
        child_ = platform::GuardChild::start(exe_, guard_arguments(platform::current_process_id()));
        log::info("guard started, process " + std::to_string(child_->pid()));
    } catch (const std::exception& e) {
        warn("无法启动代理守护进程", e);
    }
}

void GuardWatch::mind() {
    try {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Asleep while not connected: only a connection has a guard to mind.
            wake_.wait(lock, [this] { return quit_ || armed_; });
            if (wake_.wait_for(lock, look_every_, [this] { return quit_; })) return;
            if (!armed_ || restarts_ >= MAX_RESTARTS || (child_ && child_->running())) continue;
            if (++restarts_ == MAX_RESTARTS) {
                log::error("guard: it keeps ending; not started again until the next connect");
                continue;
            }
            log::warn("guard: it ended while connected; starting it again");
            start_guard();
        }
    } catch (...) {
        // Without the minder a guard that ends stays gone; the connection is unharmed.
    }
}

void GuardWatch::armed() noexcept {
    std::lock_guard lock(mutex_);
    armed_ = true;
    restarts_ = 0;
    try {
        logon_->set(restore_command_line(utf8_path(exe_)));
    } catch (const std::exception& e) {
        warn("无法设置登录时恢复代理", e);
    }
    if (!child_ || !child_->running()) start_guard();
    wake_.notify_all();
}

void GuardWatch::disarmed() noexcept {
    std::lock_guard lock(mutex_);
    armed_ = false;
    if (child_) {
        child_->stop();
        child_.reset();
    }
    try {
        logon_->clear();
    } catch (const std::exception& e) {
        warn("无法删除登录时恢复代理", e);
    }
}

std::shared_ptr<ProxyWatch> make_guard_watch() {
    return std::make_shared<GuardWatch>(platform::make_logon_task(), platform::own_executable());
}

}  // namespace client::guard
