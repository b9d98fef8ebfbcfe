#include "client/ui/device_limit_dialog.h"

#include <QButtonGroup>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <initializer_list>

#include "client/ui/form_parts.h"
#include "client/ui/style.h"
#include "client/ui/theme.h"
#include "client/ui/widgets/elided_text.h"

namespace client::ui {
namespace {

using nlohmann::ordered_json;

// The first of `keys` that holds a non-empty value; numbers count by their decimal text.
std::optional<std::string> first_text(const ordered_json& record,
                                      std::initializer_list<const char*> keys) {
    if (!record.is_object()) return std::nullopt;
    for (const char* key : keys) {
        auto it = record.find(key);
        if (it == record.end()) continue;
        // Null, a boolean, a fraction or an empty string leaves the text empty, and the next key
        // gets its turn: {"sessionId": "", "session_id": 42} yields "42".
        std::string text;
        if (it->is_string())
            text = it->get<std::string>();
        else if (it->is_number_integer())
            text = it->dump();
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

QString qtext(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

std::vector<DeviceEntry> device_entries(const ordered_json& devices) {
    std::vector<DeviceEntry> entries;
    if (!devices.is_array()) return entries;
    for (const auto& d : devices) {
        DeviceEntry e;
        e.session_id = first_text(d, {"sessionId", "session_id"}).value_or("");
        e.type_label =
            qtext(first_text(d, {"deviceTypeLabel", "device_type_label"}).value_or("设备"));
        // Read after the type label, which is its fallback: an entry with neither field shows as
        // "设备 · 设备".
        const auto name = first_text(d, {"deviceName", "device_name"});
        e.name = name ? qtext(*name) : e.type_label;
        // The order is a ranking: a last-seen time wins under either spelling, and the creation
        // time stands in only when both are missing or empty.
        if (auto seen = first_text(d, {"lastSeenAt", "last_seen_at", "createdAt", "created_at"}))
            e.last_seen = qtext(*seen);
        entries.push_back(std::move(e));
    }
    return entries;
}

int max_devices_of(const ordered_json& data) {
    if (!data.is_object()) return 2;
    auto it = data.find("maxDevices");
    if (it == data.end() || !it->is_number_integer()) return 2;
    const auto n = it->get<long long>();
    // The range is checked on the wide type before narrowing to int: 5 stays 5, while -1 and
    // 1000000 both give 2.
    return n > 0 && n < 1'000'000 ? static_cast<int>(n) : 2;
}

// Create it with new, since closing ends in deleteLater(). devices_ is filled in the initializer
// list because the body builds one row from each entry.
DeviceLimitDialog::DeviceLimitDialog(QWidget* parent, const ordered_json& devices, int max_devices,
                                     std::function<void(const std::string&)> on_confirm,
                                     DeviceLimitDialogOptions options)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint),
      on_confirm_(std::move(on_confirm)),
      devices_(device_entries(devices)) {
    setObjectName("deviceLimitDialog");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("设备登录已满"));
    setFixedSize(380, 460);
    setStyleSheet(QString("#deviceLimitDialog { background: %1; }").arg(COLOR_BG));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    title_ = form::label(this, QStringLiteral("该账号已在 %1 台设备登录").arg(max_devices), 16,
                         true, QColor(COLOR_TEXT));
    column->addSpacing(20);
    column->addWidget(title_);
    column->addSpacing(6);
    column->addWidget(form::label(this, QStringLiteral("请选择一台设备解绑后继续登录"), 13, false,
                                  QColor(COLOR_TEXT_MUTED)));
    column->addSpacing(12);

    auto* scroll = new QScrollArea(this);
    scroll->setMinimumSize(340, 240);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    list->setObjectName("deviceList");
    list->setStyleSheet(QString("#deviceList { background: %1; }").arg(COLOR_BG));
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // Must exist before the rows: build_row registers each radio button with it.
    group_ = new QButtonGroup(this);
    group_->setExclusive(true);
    for (const DeviceEntry& device : devices_) rows->addWidget(build_row(list, device));
    rows->addStretch(1);
    scroll->setWidget(list);
    auto* scroll_row = new QHBoxLayout;
    // The 340 px minimum of the list plus 20 px on both sides fills the fixed window width of 380.
    scroll_row->setContentsMargins(20, 0, 20, 0);
    scroll_row->addWidget(scroll);
    column->addLayout(scroll_row, 1);
    // A preselected first row lets the user confirm straight away; with no rows, checkedId() stays
    // -1 and selection() returns "".
    if (!radios_.empty()) radios_.front()->setChecked(true);

    auto* buttons = new QVBoxLayout;
    buttons->setContentsMargins(20, 16, 20, 16);
    buttons->setSpacing(0);
    confirm_button_ = form::primary_button(this, QStringLiteral("解绑并登录"), 40);
    form::on_click(confirm_button_, [this] { confirm(); });
    buttons->addWidget(confirm_button_);
    buttons->addSpacing(8);
    cancel_button_ = form::link_button(this, QStringLiteral("取消"), QColor(COLOR_TEXT_MUTED));
    cancel_button_->setFixedHeight(36);
    form::on_click(cancel_button_, [this] { cancel(); });
    buttons->addWidget(cancel_button_);
    column->addLayout(buttons);

    // Comes last because it shows the dialog, which by then has its full layout.
    open_on_top(options.on_top_for);
}

QWidget* DeviceLimitDialog::build_row(QWidget* parent, const DeviceEntry& device) {
    auto* holder = new QWidget(parent);
    auto* holder_layout = new QVBoxLayout(holder);
    holder_layout->setContentsMargins(4, 6, 4, 6);
    auto* row = new QFrame(holder);
    row->setObjectName("deviceRow");
    row->setStyleSheet("#deviceRow { background: #f8fafc; border-radius: 8px; }");
    holder_layout->addWidget(row);

    auto* layout = new QVBoxLayout(row);
    // Without a last-active line the row keeps a bottom edge like the top one.
    layout->setContentsMargins(12, 10, 12, device.last_seen ? 0 : 8);
    layout->setSpacing(0);
    // Names come from the service and may be of any length: cut to the row, whole on hover.
    auto* radio =
        new ElidedRadioButton(device.type_label + QStringLiteral(" · ") + device.name, row);
    set_pixel_font(radio, 14, true);
    set_text_color(radio, QColor(COLOR_TEXT));
    radio->setCursor(Qt::PointingHandCursor);
    group_->addButton(radio, static_cast<int>(radios_.size()));
    radios_.push_back(radio);
    layout->addWidget(radio);

    layout->addSpacing(2);
    QLabel* seen = nullptr;
    if (device.last_seen) {
        auto* line = new ClampedLabel(row, 1);
        line->setText(QStringLiteral("最近活跃：") + *device.last_seen);
        line->setAlignment(Qt::AlignLeft);
        seen = line;
        set_pixel_font(seen, 12);
        set_text_color(seen, QColor(COLOR_TEXT_MUTED));
        auto* seen_row = new QHBoxLayout;
        seen_row->setContentsMargins(24, 0, 24, 10);  // 36 from the row's edge with the 12 above
        seen_row->addWidget(seen);
        layout->addLayout(seen_row);
    }
    last_seen_.push_back(seen);
    return holder;
}

void DeviceLimitDialog::open_on_top(std::chrono::milliseconds on_top_for) {
    // Modal for the whole application: the main window takes no input while this is open.
    setWindowModality(Qt::ApplicationModal);
    // Set before show(), because changing a widget's window flags hides a window that is already
    // visible.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    raise();
    activateWindow();
    // The native window handle is there only once show() has created it.
    if (QWindow* handle = windowHandle()) handle->requestActivate();
    // Only briefly on top: long enough to surface over other programs, then an ordinary window.
    QTimer::singleShot(on_top_for, this, [this] {
        // Cleared on the native window rather than through setWindowFlag(), which would hide the
        // open dialog. With the dialog as the timer's context, closing it within the delay drops
        // this call.
        if (QWindow* handle = windowHandle()) handle->setFlag(Qt::WindowStaysOnTopHint, false);
    });
}

std::string DeviceLimitDialog::selection() const {
    // The group answers -1 when nothing is checked, and that becomes an empty string like a device
    // without a session id.
    const int id = group_->checkedId();
    if (id < 0 || id >= static_cast<int>(devices_.size())) return {};
    return devices_[static_cast<std::size_t>(id)].session_id;
}

void DeviceLimitDialog::confirm() {
    if (finished_) return;
    const std::string chosen = selection();
    // A device without a login id cannot be released.
    if (chosen.empty()) return;
    finished_ = true;
    // Taken out of the member so that the call at the end touches nothing of the dialog.
    auto action = std::move(on_confirm_);
    QDialog::accept();  // hides, which ends the modality
    // Only queues the deletion, so the button whose click led here outlives its own handler.
    deleteLater();
    if (action) action(chosen);
}

void DeviceLimitDialog::cancel() {
    if (finished_) return;
    finished_ = true;
    // The base class is named on purpose: a plain reject() would come back to cancel(), find
    // finished_ set and return with the dialog still open.
    QDialog::reject();
    deleteLater();
}

// Escape and the title bar's close button end here too.
void DeviceLimitDialog::reject() { cancel(); }

DeviceLimitDialog* show_device_limit(QWidget* owner, QLabel* error, const ordered_json& data,
                                     std::function<void(const std::string&)> retry) {
    // A const JSON object may only be indexed with a key it has, hence contains() first.
    const ordered_json devices =
        data.is_object() && data.contains("devices") ? data["devices"] : ordered_json::array();
    if (device_entries(devices).empty()) {
        QString message;
        if (data.is_object() && data.contains("message") && data["message"].is_string())
            message = QString::fromStdString(data["message"].get<std::string>());
        error->setText(message.isEmpty() ? QStringLiteral("设备数已满") : message);
        return nullptr;
    }
    // The top-level window becomes the parent even when owner is a nested screen. The returned
    // pointer is valid only until the dialog closes.
    return new DeviceLimitDialog(owner->window(), devices, max_devices_of(data), std::move(retry));
}

}  // namespace client::ui
