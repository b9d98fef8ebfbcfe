// The connect button's controller: the worker, the watchdog and the two ticks.
#include <QLabel>
#include <algorithm>
#include <exception>

#include "client/api/api_error.h"
#include "client/api/operations.h"
#include "client/api/session_store.h"
#include "client/ui/app.h"
#include "client/ui/home_frame.h"
#include "client/ui/login_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/vpn/format_speed.h"

namespace client::ui {
namespace {

const QColor PROGRESS_COLOR("#94a3b8");
const QColor ERROR_COLOR("#ef4444");
// Doubles as a marker: follow_session() compares the notice with this text to tell its own message
// from others.
const char* const HEALING_TEXT = "连接中断，正在重新连接...";

}  // namespace

// Starts a connect or disconnect, provided no press is under way, the user is logged in and no
// earlier worker is still running. The state is set before the worker starts, and finish_toggle()
// clears it again on the UI thread.
void HomeFrame::toggle() {
    if (connecting_) return;
    if (!api::is_logged_in()) {
        app_.show(QStringLiteral("register"));
        return;
    }
    // The watchdog gave up on a worker that still drives the managers.
    if (workers_running_ > 0) {
        set_notice(QStringLiteral("上一次操作仍在进行，请稍候再试"), PROGRESS_COLOR);
        return;
    }
    connecting_ = true;
    busy_action_ = is_connected() ? QStringLiteral("disconnect") : QStringLiteral("connect");
    set_notice(QString());
    if (busy_action_ == "connect") {
        collapse_channel_panels();
        render_regions();
    }
    update_ui();
    // Copied here, so a region picked while the worker runs does not affect this attempt.
    const std::string region_id = selected_region_id_;
    start_worker([region_id](const std::shared_ptr<HomeCore>& core) {
        // Called on the worker's thread, so it posts the text to the UI thread and looks there
        // whether the frame still exists.
        const auto progress = [core](const std::string& text) {
            post_to_ui([core, text] {
                if (core->frame)
                    core->frame->set_notice(QString::fromStdString(text), PROGRESS_COLOR);
            });
        };
        return core->run_toggle(region_id, progress);
    });
}

// Callers set connecting_ and busy_action_ first. The work runs on a background thread that shares
// ownership of the core, so the core outlives a frame that closes meanwhile; the outcome returns
// as a posted call.
void HomeFrame::start_worker(std::function<ToggleOutcome(const std::shared_ptr<HomeCore>&)> work) {
    watchdog_.start(options_.watchdog);
    ++workers_running_;
    try {
        HomeCore::run_detached(core_, [core = core_, work = std::move(work)] {
            // Lets one operation at a time drive the managers, even when workers overlap.
            std::lock_guard lock(core->operation_mutex());
            const ToggleOutcome outcome = work(core);
            // The watchdog is a UI-thread timer: it is cancelled there, right before the result.
            post_to_ui([core, outcome] {
                HomeFrame* frame = core->frame;
                if (!frame) return;
                frame->watchdog_.stop();
                // Also reached by a worker the watchdog gave up on. Its late outcome still counts:
                // a connection that came up after the timeout starts the meters here, and the
                // button accepts presses again.
                if (frame->workers_running_ > 0) --frame->workers_running_;
                frame->finish_toggle(outcome.error, outcome.started, outcome.stopped);
                if (outcome.login_expired) frame->end_expired_login(outcome.error);
            });
        });
    } catch (const std::exception& e) {
        // No thread means no posted result, so the count and the watchdog are undone here; a
        // leftover count would make toggle() refuse every later press.
        --workers_running_;
        watchdog_.stop();
        finish_toggle(std::string("无法启动后台任务：") + e.what(), false, false);
    }
}

void HomeFrame::finish_toggle(const std::string& error, bool started, bool stopped) {
    connecting_ = false;
    busy_action_.clear();
    // The user's own press, or its outcome, decides from here on.
    if (started || stopped) dropped_ = false;
    if (stopped) stop_stats();
    if (started) start_stats();
    if (!error.empty()) {
        set_notice(QString::fromStdString(error), ERROR_COLOR);
    } else if (started) {
        // A progress text left under a connected ring would read as still connecting.
        set_notice(QString());
    }
    update_ui();
}

void HomeFrame::end_expired_login(const std::string& message) {
    // Kept for the login screen: the user only has to type the password again.
    std::string email;
    try {
        email = api::load_email();
        api::forget_login();
    } catch (const std::exception& e) {
        set_notice(QString::fromUtf8(e.what()), ERROR_COLOR);
        return;
    }
    update_ui();
    if (auto* login = qobject_cast<LoginFrame*>(app_.frame(QStringLiteral("login"))))
        login->show_with_error(QString::fromStdString(message), QString::fromStdString(email));
}

void HomeFrame::check_login_async() {
    login_checked_ = true;
    const std::optional<std::string> token = api::load_token();
    if (!token) return;
    HomeCore::run_detached(core_, [core = core_, expected = *token] {
        if (!service_refuses_login()) return;
        post_to_ui([core, expected] {
            HomeFrame* frame = core->frame;
            // A login since, or a press under way that will meet the refusal itself.
            if (!frame || api::load_token() != expected || frame->connecting_ ||
                frame->workers_running_ > 0)
                return;
            frame->end_expired_login(LOGIN_EXPIRED_TEXT);
        });
    });
}

// Gives the button back without cancelling the worker, which stays counted in workers_running_;
// that count is what makes toggle() ask for patience until the result arrives.
void HomeFrame::connect_watchdog() {
    if (!connecting_) return;
    connecting_ = false;
    busy_action_.clear();
    set_notice(QStringLiteral("连接超时，请检查网络或换手机热点后重试"), ERROR_COLOR);
    update_ui();
}

void HomeFrame::start_stats() {
    stop_stats();
    last_report_up_ = 0;
    last_report_down_ = 0;
    session_seconds_ = 0;
    ticks_to_tunnel_check_ = options_.tunnel_check_ticks;
    // Called directly so that the speeds appear at once instead of after the first interval. The
    // counters above must be reset before it, since it already advances them.
    tick();
    usage_job_.start(options_.usage_interval);
}

void HomeFrame::stop_stats() {
    stats_job_.stop();
    usage_job_.stop();
}

void HomeFrame::tick() {
    if (!is_connected()) return;
    const TrafficStats stats = core_->active_mode() == ActiveMode::wireguard
                                   ? core_->vpn.get_stats()
                                   : core_->proxy.get_stats();
    up_speed_->setText(QString::fromStdString(vpn::format_speed(double(stats.upload_speed))));
    down_speed_->setText(QString::fromStdString(vpn::format_speed(double(stats.download_speed))));
    ++session_seconds_;
    follow_session();
    check_tunnel();
    // The interval is counted anew from here, after the work is done; a pass that finds no
    // connection returns before reaching this line.
    stats_job_.start(options_.stats_interval);
    emit connection_changed();
}

// Signals only a change: true, true, false emits connection_dropped once and then
// connection_restored. finish_toggle() writes dropped_ itself and so emits neither.
void HomeFrame::set_dropped(bool dropped) {
    if (dropped == dropped_) return;
    dropped_ = dropped;
    if (dropped)
        emit connection_dropped();
    else
        emit connection_restored();
}

void HomeFrame::check_tunnel() {
    if (core_->active_mode() != ActiveMode::wireguard || tunnel_check_running_) return;
    // With tunnel_check_ticks at 3, two ticks return here and the third starts a check. The
    // countdown stands still while a check is running.
    if (--ticks_to_tunnel_check_ > 0) return;
    ticks_to_tunnel_check_ = options_.tunnel_check_ticks;
    tunnel_check_running_ = true;
    try {
        // The query runs without the operation mutex, so a press can overtake it;
        // apply_tunnel_check() therefore looks at the state again before using the answer.
        HomeCore::run_detached(core_, [core = core_] {
            // Starts as true so that a failed query does not count as a drop.
            bool running = true;
            try {
                running = core->vpn.is_tunnel_running();
            } catch (...) {
                // A query that failed says nothing of the tunnel; the answer still frees the check.
            }
            post_to_ui([core, running] {
                if (core->frame) core->frame->apply_tunnel_check(running);
            });
        });
    } catch (const std::exception&) {
        tunnel_check_running_ = false;  // no thread now: the next round tries again
    }
}

void HomeFrame::apply_tunnel_check(bool running) {
    // Cleared ahead of the early return, or a discarded answer would block all later checks.
    tunnel_check_running_ = false;
    // A press under way, or one that ended the tunnel while the check ran, owns the outcome.
    if (connecting_ || workers_running_ > 0 || !core_->vpn.connected() ||
        core_->active_mode() != ActiveMode::wireguard)
        return;
    set_dropped(!running);
}

void HomeFrame::follow_session() {
    // A press under way owns the notice, and decides for itself; the next tick looks again.
    if (connecting_ || workers_running_ > 0) return;
    const QString healing = QString::fromUtf8(HEALING_TEXT);
    switch (core_->proxy.session_health()) {
        case proxy::SessionHealth::healing:
            // The comparison avoids setting the same notice again on each tick.
            if (notice_->text() != healing) set_notice(healing, PROGRESS_COLOR);
            set_dropped(true);
            return;
        case proxy::SessionHealth::refused:
            // Takes the same route as a press to disconnect. With connecting_ set, the following
            // ticks return early instead of starting a second worker.
            connecting_ = true;
            busy_action_ = QStringLiteral("disconnect");
            update_ui();
            start_worker(
                [](const std::shared_ptr<HomeCore>& core) { return core->end_refused_login(); });
            return;
        case proxy::SessionHealth::up:
            // Only a session that is up ends the dropped state; the states under default just
            // remove the reconnect notice.
            set_dropped(false);
            [[fallthrough]];
        default:
            if (notice_->text() == healing) set_notice(QString());
    }
}

void HomeFrame::usage_tick() {
    if (!is_connected() || !api::is_logged_in() || core_->active_mode() != ActiveMode::wireguard)
        return;
    const TrafficStats stats = core_->vpn.get_stats();
    // Sends the growth since the last report: totals of 1000 and then 1500 give 500. If the
    // counter restarts and reads 200, the result is 0 rather than -1300, and 200 becomes the new
    // baseline.
    const std::int64_t up = std::max<std::int64_t>(0, stats.total_up - last_report_up_);
    const std::int64_t down = std::max<std::int64_t>(0, stats.total_down - last_report_down_);
    last_report_up_ = stats.total_up;
    last_report_down_ = stats.total_down;
    // Time above the limit is carried over: with a limit of 300, a count of 400 sends 300 and
    // keeps 100 for the next report.
    const int seconds = std::clamp(session_seconds_, 0, options_.usage_max_seconds);
    session_seconds_ = std::max(0, session_seconds_ - seconds);
    HomeCore::run_detached(core_, [up, down, seconds] {
        try {
            api::report_usage(up, down, seconds);
        } catch (const api::ApiError&) {
            // A lost report is not sent again; the next one starts from the totals just taken.
        }
    });
    if (is_connected()) usage_job_.start(options_.usage_interval);
}

}  // namespace client::ui
