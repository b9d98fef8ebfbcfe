/*
 * Loads a banner picture on a worker thread, shows or plays it in a widget, and opens web links
 * after checking the address. The worker posts its result to the UI thread, where the caller's
 * callback receives picture and link. The widget converts the prepared frames to pixmaps once;
 * after that a timer step only changes the shown index, and painting reads it. Loading clears
 * first, so frames, delays and index belong to the same picture.
 */
#include "client/ui/ad_banner.h"
#include "client/ui/guarded.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <exception>
#include <system_error>
#include <thread>

#include "client/ui/post_to_ui.h"
#include "client/ui/qt_picture.h"

namespace client::ui {

bool open_link_if_web(const std::string& url, const std::function<void(const std::string&)>& open) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    const QString scheme = parsed.scheme();  // QUrl keeps schemes in lower case
    // The host check matters too: "http:report" parses with an accepted scheme but names no host,
    // so it is refused.
    if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty())
        return false;
    if (open)
        open(url);
    else
        QDesktopServices::openUrl(parsed);
    return true;
}

void load_ad_banner_async(
    QObject* context,
    std::function<void(std::optional<DecodedPicture> picture, std::string link)> apply,
    const api::AdBannerOptions& options) {
    // The worker only carries this pointer along; it is tested in the posted call, on the UI
    // thread, so the check and apply run without a gap.
    QPointer<QObject> guard(context);
    auto work = [guard, apply = std::move(apply), options]() mutable {
        try {
            auto result = api::load_ad_banner_image(decode_banner_picture, options);
            post_to_ui([guard, apply = std::move(apply), result = std::move(result)]() mutable {
                if (guard) apply(std::move(result.picture), std::move(result.link));
            });
        } catch (...) {
            // The banner stays as it was; there is nobody to tell on a worker thread.
        }
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the banner is not worth more than staying as it was.
    }
}

AdBannerWidget::AdBannerWidget(QWidget* parent, const QColor& background,
                               std::function<void()> on_click)
    : QWidget(parent),
      background_(background),
      on_click_(std::move(on_click)),
      frame_timer_(new QTimer(this)) {
    setFixedSize(size_.width, size_.height);
    setCursor(Qt::PointingHandCursor);
    frame_timer_->setSingleShot(true);
    // next_index_ is read when the timer fires, not when it is set up.
    connect(frame_timer_, &QTimer::timeout, this, [this] { animate(next_index_); });
}

void AdBannerWidget::load_image(const std::optional<DecodedPicture>& picture) {
    clear();
    if (!picture) return;
    const PreparedBanner prepared = prepare_banner(*picture);
    if (prepared.frames.empty()) return;
    size_ = prepared.size;
    for (const auto& frame : prepared.frames)
        frames_.push_back(QPixmap::fromImage(to_qimage(frame)));
    delays_ = prepared.delays_ms;
    show_photo(0);
    if (frames_.size() > 1) animate(0);
}

void AdBannerWidget::clear() {
    // A step left pending from the old picture would otherwise run on the next one's frames.
    stop();
    frames_.clear();
    delays_.clear();
    shown_ = -1;
    setFixedSize(1, 1);
    update();
}

void AdBannerWidget::stop() { frame_timer_->stop(); }

void AdBannerWidget::set_bg(const QColor& background) {
    if (background == background_) return;
    background_ = background;
    update();
}

bool AdBannerWidget::animating() const { return frame_timer_->isActive(); }

void AdBannerWidget::show_photo(int index) {
    // Needed on each load, because clear() has shrunk the widget to 1 x 1.
    setFixedSize(size_.width, size_.height);
    shown_ = index;
    update();
}

void AdBannerWidget::animate(int index) {
    if (frames_.empty()) return;
    // The modulo closes the loop: with 3 frames, frame 2 leaves next_index_ at 3, and 3 % 3 shows
    // frame 0 again.
    const int i = index % static_cast<int>(frames_.size());
    show_photo(i);
    next_index_ = i + 1;
    // A delay list shorter than the frame list is allowed; frames past its end get the default.
    const int delay = i < static_cast<int>(delays_.size()) ? delays_[i] : DEFAULT_FRAME_DELAY_MS;
    frame_timer_->start(delay);
}

void AdBannerWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), background_);
    if (shown_ < 0 || shown_ >= static_cast<int>(frames_.size())) return;
    const QPixmap& frame = frames_[shown_];
    painter.drawPixmap(width() / 2 - frame.width() / 2, height() / 2 - frame.height() / 2, frame);
}

void AdBannerWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !on_click_) return;
    guarded("banner click", on_click_);
}

}  // namespace client::ui
