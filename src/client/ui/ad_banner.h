#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/api/ad_banner.h"
#include "client/banner/banner_frames.h"
#include "client/banner/picture.h"

class QTimer;

namespace client::ui {

// Opens url in the default web browser only when it is an http or https address, since a link
// from the network could otherwise start any program. Returns whether it was opened.
// `open` stands in for the browser in tests.
bool open_link_if_web(const std::string& url,
                      const std::function<void(const std::string&)>& open = nullptr);

// Loads the banner on a short-lived worker thread and hands picture and link to `apply` on the
// UI thread, unless `context` is gone by then. An error that escapes the loader posts nothing,
// so the banner stays as it was.
void load_ad_banner_async(
    QObject* context,
    std::function<void(std::optional<DecodedPicture> picture, std::string link)> apply,
    const api::AdBannerOptions& options = {});

// The banner above the connect ring: scales a picture to the banner's size and shows it still,
// or plays it in an endless loop. UI thread only.
class AdBannerWidget : public QWidget {
    Q_OBJECT
  public:
    static constexpr int BANNER_WIDTH = client::BANNER_WIDTH;
    static constexpr int BANNER_MAX_HEIGHT = client::BANNER_MAX_HEIGHT;

    AdBannerWidget(QWidget* parent, const QColor& background, std::function<void()> on_click);

    // Replaces whatever is shown; nothing leaves the widget empty at 1 x 1.
    void load_image(const std::optional<DecodedPicture>& picture);
    // Stops, forgets the frames and shrinks to 1 x 1.
    void clear();
    // Cancels the next animation step; the current frame stays.
    void stop();
    void set_bg(const QColor& background);

    BannerSize banner_size() const { return size_; }
    int frame_count() const { return static_cast<int>(frames_.size()); }
    const std::vector<int>& delays() const { return delays_; }
    // The frame on the canvas, or -1 when nothing is drawn.
    int shown_frame() const { return shown_; }
    bool animating() const;
    QColor background() const { return background_; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    void show_photo(int index);
    void animate(int index);

    QColor background_;
    std::function<void()> on_click_;
    std::vector<QPixmap> frames_;
    std::vector<int> delays_;
    QTimer* frame_timer_ = nullptr;  // the one pending animation step
    int next_index_ = 0;
    int shown_ = -1;
    BannerSize size_{BANNER_WIDTH, 56};
};

}  // namespace client::ui
