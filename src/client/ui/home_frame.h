#pragma once

#include <QColor>
#include <QString>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "client/banner/picture.h"
#include "client/home/home_core.h"
#include "client/home/home_options.h"
#include "client/ui/channel_list.h"
#include "client/ui/screen.h"

class QLabel;
class QVBoxLayout;

namespace client::ui {

class AdBannerWidget;
class AppHeader;
class ConnectRing;

// The screen "home": the connect ring, the channel list and the connection controller, the only
// place that connects and disconnects the two managers. UI thread only; workers reach it solely
// through results posted to the UI thread.
//
// Two workers never drive the managers at once: a press while an earlier connect, disconnect or
// logout worker still runs (after the watchdog gave up on it) is refused with a notice.
class HomeFrame : public Screen {
    Q_OBJECT
  public:
    HomeFrame(QWidget* container, App& app, HomeDeps deps);
    ~HomeFrame() override;

    void on_show() override;

    bool is_connected();
    // Header menu: the profile screen for a logged-in user, else the pop-up menu.
    void open_menu();

    // The ring's command: starts a connect or a disconnect.
    void toggle();
    void connect_watchdog();
    void finish_toggle(const std::string& error, bool started, bool stopped);
    // The service no longer accepts the stored login: forget it (keeping the chosen channel)
    // and open the login screen with `message` in its error label.
    void end_expired_login(const std::string& message);
    // Once, when the screen is first shown to a logged-in user: a stored login the service no
    // longer accepts ends as an expired one would, instead of at the first press of the ring.
    void check_login_async();

    QColor hero_bg_for_state();
    void apply_hero_theme(const QColor& color);
    void update_ui();

    void start_stats();
    void stop_stats();
    void tick();
    void usage_tick();
    // Part of the tick: the notice follows the multiplexed session while it heals, and a
    // refused login takes the connection down.
    void follow_session();
    // Part of the tick in WireGuard mode: a tunnel service that stopped (or came back) on its
    // own, from a check on a worker.
    void check_tunnel();
    void apply_tunnel_check(bool running);

    // Takes any connection down, logs out and clears the session, then calls `done`.
    void logout(std::function<void()> done);
    void complete_logout(const std::function<void()>& done);

    // The window is closing: a proxy connection gives the user's proxy settings back within
    // `budget` (best effort). A WireGuard tunnel stays up.
    void shutdown_for_exit(std::chrono::milliseconds budget);

    // Banner glue: loads on a worker, shows or hides the banner, opens its link.
    void refresh_ad_banner();
    void apply_ad_banner(std::optional<DecodedPicture> picture, const std::string& link);
    void open_ad_link();

    // The channel list. fetch_regions_async starts the worker that asks the service.
    std::vector<ChannelRecord> overseas_subregions() const;
    std::vector<ChannelRecord> mainland_subregions() const;
    bool overseas_configured() const;
    bool mainland_configured() const;
    int expanded_sub_count() const;
    void fetch_regions_async();
    void apply_regions(const nlohmann::ordered_json& answer);
    void render_regions();
    void collapse_channel_panels();
    void toggle_overseas_group();
    void toggle_mainland_group();
    void select_region(const std::string& region_id);
    // A word about the last run, shown once in grey under the ring.
    void show_start_notice(const QString& text);

    // Read by tests and the screens around this one.
    AppHeader* header() const { return header_; }
    ConnectRing* ring() const { return ring_; }
    QLabel* status_label() const { return status_label_; }
    QLabel* hint() const { return hint_; }
    QLabel* notice() const { return notice_; }
    QLabel* up_speed() const { return up_speed_; }
    QLabel* down_speed() const { return down_speed_; }
    QFrame* hero() const { return hero_; }
    QFrame* card() const { return card_; }
    QFrame* rows_frame() const { return rows_frame_; }
    QFrame* stats_frame() const { return stats_frame_; }
    QFrame* mode_badge() const { return mode_badge_; }
    AdBannerWidget* ad_widget() const { return ad_widget_; }
    QWidget* banner_slot() const { return banner_slot_; }
    const std::string& ad_link() const { return ad_link_; }
    bool connecting() const { return connecting_; }
    const std::string& selected_region_id() const { return selected_region_id_; }
    bool overseas_expanded() const { return overseas_expanded_; }
    bool mainland_expanded() const { return mainland_expanded_; }
    const std::vector<ChannelRecord>& regions() const { return regions_; }
    ActiveMode active_mode() const { return core_->active_mode(); }
    const std::shared_ptr<HomeCore>& core() const { return core_; }
    const QTimer& stats_job() const { return stats_job_; }
    const QTimer& usage_job() const { return usage_job_; }
    int session_seconds() const { return session_seconds_; }

  signals:
    // The state, the channel or the speeds the screen shows have changed.
    void connection_changed();
    // The connection went down without the user asking (the session heals, the tunnel service
    // stopped), and later came back.
    void connection_dropped();
    void connection_restored();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void build_widgets();
    // Runs `work` on a worker under the watchdog; its outcome ends the busy state.
    void start_worker(std::function<ToggleOutcome(const std::shared_ptr<HomeCore>&)> work);
    void set_notice(const QString& text);
    void set_notice(const QString& text, const QColor& color);
    void apply_card_height();
    void place_mode_badge();
    std::vector<ChannelRecord> group(bool overseas) const;
    void toggle_group(bool overseas);
    void build_banner();
    void apply_banner_bg(const QColor& color);
    void set_dropped(bool dropped);

    std::shared_ptr<HomeCore> core_;
    HomeOptions options_;

    bool connecting_ = false;
    QString busy_action_;      // "connect", "disconnect" or empty
    int workers_running_ = 0;  // connect, disconnect and logout workers whose result is due
    QTimer watchdog_;
    QTimer stats_job_;
    QTimer usage_job_;
    std::int64_t last_report_up_ = 0;
    std::int64_t last_report_down_ = 0;
    int session_seconds_ = 0;
    bool dropped_ = false;  // told the user the connection dropped; it has not come back yet
    bool tunnel_check_running_ = false;
    bool login_checked_ = false;
    int ticks_to_tunnel_check_ = 0;
    std::vector<ChannelRecord> regions_;
    std::string selected_region_id_;
    bool overseas_expanded_ = false;
    bool mainland_expanded_ = false;
    std::string ad_link_;

    AppHeader* header_ = nullptr;
    QFrame* hero_ = nullptr;
    QVBoxLayout* hero_column_ = nullptr;
    QWidget* banner_slot_ = nullptr;
    AdBannerWidget* ad_widget_ = nullptr;
    QFrame* hero_inner_ = nullptr;
    ConnectRing* ring_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* hint_ = nullptr;
    QFrame* mode_badge_ = nullptr;
    QFrame* card_ = nullptr;
    QFrame* rows_frame_ = nullptr;
    QVBoxLayout* rows_column_ = nullptr;
    QLabel* notice_ = nullptr;
    QFrame* stats_frame_ = nullptr;
    QLabel* up_speed_ = nullptr;
    QLabel* down_speed_ = nullptr;
    QColor hero_color_;
};

}  // namespace client::ui
