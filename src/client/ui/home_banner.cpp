// The advertising banner's glue in the home screen.
#include <QHBoxLayout>
#include <QVBoxLayout>
#include <exception>

#include "client/api/ad_banner.h"
#include "client/ui/ad_banner.h"
#include "client/ui/guarded.h"
#include "client/ui/home_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/qt_picture.h"

namespace client::ui {

void HomeFrame::build_banner() {
    // Placed at the top of the hero, above the ring, while there is a picture to show.
    banner_slot_ = new QWidget(hero_);
    auto* row = new QHBoxLayout(banner_slot_);
    row->setContentsMargins(16, 8, 16, 6);
    ad_widget_ = new AdBannerWidget(banner_slot_, hero_color_,
                                    [this] { guarded([this] { open_ad_link(); }); });
    row->addWidget(ad_widget_, 0, Qt::AlignHCenter);
    hero_column_->insertWidget(0, banner_slot_);
    banner_slot_->hide();
}

void HomeFrame::refresh_ad_banner() {
    HomeCore::run_detached(core_, [core = core_, options = options_.banner] {
        // An error that escapes the loader leaves the banner as it was.
        auto result = api::load_ad_banner_image(decode_banner_picture, options);
        post_to_ui([core, result = std::move(result)]() mutable {
            if (core->frame) core->frame->apply_ad_banner(std::move(result.picture), result.link);
        });
    });
}

void HomeFrame::apply_ad_banner(std::optional<DecodedPicture> picture, const std::string& link) {
    ad_link_ = link;
    if (picture) ad_widget_->load_image(picture);
    // A picture without a usable frame counts as none.
    if (!picture || ad_widget_->frame_count() == 0) {
        ad_widget_->clear();
        banner_slot_->hide();
        return;
    }
    banner_slot_->show();
}

void HomeFrame::open_ad_link() {
    if (ad_link_.empty()) return;
    open_link_if_web(ad_link_, options_.open_url);
}

void HomeFrame::apply_banner_bg(const QColor& color) {
    if (ad_widget_) ad_widget_->set_bg(color);
}

}  // namespace client::ui
