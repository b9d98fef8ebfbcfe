#include "client/guard/guard_watch.h"

#include <cstdio>

#include "client/guard/modes.h"
#include "client/platform/system.h"

namespace client::guard {
namespace {

std::string utf8_path(const std::filesystem::path& p) {
    const std::u8string text = p.u8string();
    return std::string(text.begin(), text.end());
}

void warn(const char* what, const std::exception& e) {
    std::fprintf(stderr, "PeloraVPN: %s：%s\n", what, e.what());
    std::fflush(stderr);
}

}  // namespace

GuardWatch::GuardWatch(std::unique_ptr<platform::LogonTask> logon, std::filesystem::path exe)
    : logon_(std::move(logon)), exe_(std::move(exe)) {}

GuardWatch::~GuardWatch() = default;

void GuardWatch::armed() noexcept {
    std::lock_guard lock(mutex_);
    try {
        logon_->set(restore_command_line(utf8_path(exe_)));
    } catch (const std::exception& e) {
        warn("无法设置登录时恢复代理", e);
    }
    try {
        if (!child_ || !child_->running())
            child_ =
                platform::GuardChild::start(exe_, guard_arguments(platform::current_process_id()));
    } catch (const std::exception& e) {
        warn("无法启动代理守护进程", e);
    }
}

void GuardWatch::disarmed() noexcept {
    std::lock_guard lock(mutex_);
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
