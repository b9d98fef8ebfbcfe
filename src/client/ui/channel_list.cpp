// The channel list in the home screen's card.
#include "client/ui/channel_list.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "client/api/operations.h"
#include "client/api/regions.h"
#include "client/api/session_store.h"
#include "client/ui/guarded.h"
#include "client/ui/home_frame.h"
#include "client/ui/post_to_ui.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/channel_rows.h"

namespace client::ui {
namespace {

const char* const REFUSAL_TEXT = "请先断开连接，再切换通道";

}  // namespace

// Worked out afresh from regions_ on each call, so it follows the latest list; while regions_ is
// empty, group_channels supplies the built-in channels.
std::vector<ChannelRecord> HomeFrame::group(bool overseas) const {
    return group_channels(regions_, overseas);
}

std::vector<ChannelRecord> HomeFrame::overseas_subregions() const { return group(true); }
std::vector<ChannelRecord> HomeFrame::mainland_subregions() const { return group(false); }
bool HomeFrame::overseas_configured() const { return any_configured(group(true)); }
bool HomeFrame::mainland_configured() const { return any_configured(group(false)); }

// Counts channel rows only; the two group headers and the separator are not included.
int HomeFrame::expanded_sub_count() const {
    int count = 0;
    if (overseas_expanded_) count += static_cast<int>(group(true).size());
    if (mainland_expanded_) count += static_cast<int>(group(false).size());
    return count;
}

void HomeFrame::fetch_regions_async() {
    // The worker holds core, not this, because the screen may be gone before the request ends.
    // core->frame is tested inside the posted closure, on the UI thread.
    HomeCore::run_detached(core_, [core = core_] {
        nlohmann::ordered_json answer;
        try {
            answer = api::get_regions();
        } catch (const std::exception&) {
            return;  // the list stays as it is, and nothing is shown
        }
        post_to_ui([core, answer = std::move(answer)] {
            if (core->frame) core->frame->apply_regions(answer);
        });
    });
}

void HomeFrame::apply_regions(const nlohmann::ordered_json& answer) {
    if (!answer.is_object()) return;
    const auto list = answer.find("regions");
    if (list == answer.end()) return;
    std::vector<ChannelRecord> records = channel_records(*list);
    // Up to here nothing has been changed, so an answer with no usable record leaves the present
    // list and selection alone.
    if (records.empty()) return;
    regions_ = std::move(records);
    api::set_region_names(*list);

    std::string fallback;
    if (const auto it = answer.find("defaultRegionId"); it != answer.end() && it->is_string())
        fallback = it->get<std::string>();
    // A default that is missing, not text or empty becomes "overseas"; it is used only if the
    // selected id is not in the new list.
    if (fallback.empty()) fallback = "overseas";
    const bool listed = std::any_of(regions_.begin(), regions_.end(), [this](const auto& record) {
        return record.id == selected_region_id_;
    });
    // In memory only: the stored choice stays, so a later list may bring it back.
    if (!listed) selected_region_id_ = fallback;
    render_regions();
}

// Rebuilds the whole list from regions_, the selection and the two expanded flags. Code that
// changes any of these calls this afterwards to make the change visible.
void HomeFrame::render_regions() {
    while (QLayoutItem* item = rows_column_->takeAt(0)) delete item;
    // A row may be the one whose click led here: it goes later, but leaves the list at once.
    for (QWidget* old : rows_frame_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        old->hide();
        // Once detached, the old rows are no longer found by the loop at the end, which would
        // otherwise show them again.
        old->setParent(nullptr);
        old->deleteLater();
    }

    const auto add_channels = [this](const std::vector<ChannelRecord>& channels) {
        for (const ChannelRecord& record : channels) {
            const std::string title =
                record.name.empty() ? api::region_label(record.id) : record.name;
            // The handler copies id before calling select_region, which discards this very row
            // through render_regions; the id it works with must not depend on the row.
            auto* row = new SubChannelRow(
                rows_frame_, QString::fromStdString(title), record.id,
                [this](const std::string& id) { guarded([this, id] { select_region(id); }); },
                record.configured);
            row->set_selected(record.id == selected_region_id_);
            rows_column_->addWidget(row);
        }
    };
    // Each group is worked out once and serves twice: for the header, which is told whether any
    // channel is configured, and for the rows below it.
    const auto overseas = group(true);
    const auto mainland = group(false);

    rows_column_->addWidget(new OverseasGroupRow(
        rows_frame_, [this] { guarded([this] { toggle_overseas_group(); }); }, overseas_expanded_,
        any_configured(overseas)));
    if (overseas_expanded_) add_channels(overseas);

    auto* line = new QFrame(rows_frame_);
    line->setObjectName("separator");
    line->setFixedHeight(1);
    line->setStyleSheet("#separator { background: #f0f0f0; }");
    // The wrapper gives the line its side margins of 20 and, as a direct child of rows_frame_, is
    // found by the show and removal loops like a row.
    auto* line_row = new QWidget(rows_frame_);
    auto* line_layout = new QHBoxLayout(line_row);
    line_layout->setContentsMargins(20, 0, 20, 0);
    line_layout->addWidget(line);
    rows_column_->addWidget(line_row);

    rows_column_->addWidget(new MainlandGroupRow(
        rows_frame_, [this] { guarded([this] { toggle_mainland_group(); }); }, mainland_expanded_,
        any_configured(mainland)));
    if (mainland_expanded_) add_channels(mainland);

    // Children added to a frame on show appear only once shown themselves.
    for (QWidget* row : rows_frame_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        row->show();
    // Comes last, when the new rows are in place, since opening or closing a group changes how
    // many there are.
    apply_card_height();
}

// Sets the flags only; the rows stay on screen until the caller runs render_regions.
void HomeFrame::collapse_channel_panels() {
    overseas_expanded_ = false;
    mainland_expanded_ = false;
}

void HomeFrame::toggle_group(bool overseas) {
    if (is_connected()) {
        set_notice(QString::fromUtf8(REFUSAL_TEXT));
        return;
    }
    // References let one body serve both groups. With mainland open, a click on overseas finds
    // mine false, sets overseas to true and mainland to false; a second click closes overseas and
    // leaves both shut.
    bool& mine = overseas ? overseas_expanded_ : mainland_expanded_;
    bool& other = overseas ? mainland_expanded_ : overseas_expanded_;
    if (mine) {
        mine = false;
    } else {
        mine = true;
        other = false;
    }
    render_regions();
    // Clears an earlier message, such as the refusal shown while connected.
    set_notice(QString());
}

void HomeFrame::toggle_overseas_group() { toggle_group(true); }
void HomeFrame::toggle_mainland_group() { toggle_group(false); }

void HomeFrame::select_region(const std::string& region_id) {
    if (is_connected()) {
        set_notice(QString::fromUtf8(REFUSAL_TEXT));
        return;
    }
    // The choice takes effect in memory and on screen before it is stored. If saving throws, the
    // channel stays selected for this run, and the error replaces the usual confirmation.
    selected_region_id_ = region_id;
    collapse_channel_panels();
    render_regions();
    try {
        api::save_region_id(region_id);
    } catch (const std::exception& e) {
        set_notice(QString::fromUtf8("无法保存所选通道：") + QString::fromUtf8(e.what()),
                   QColor("#ef4444"));
        return;
    }
    set_notice(QString::fromStdString("已选 " + api::channel_display_label(region_id) +
                                      "，请点击上方按钮连接"),
               QColor(COLOR_PRIMARY));
}

}  // namespace client::ui
