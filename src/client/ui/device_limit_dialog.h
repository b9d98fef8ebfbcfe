#pragma once

#include <QDialog>
#include <QString>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;

namespace client::ui {

// One device of a device-limit answer, with the fallbacks for the fields the service left out.
struct DeviceEntry {
    std::string session_id;            // "" when the device cannot be released
    QString type_label;                // "设备" when absent
    QString name;                      // type_label when absent
    std::optional<QString> last_seen;  // the service's text; none when no time was sent
};

// A list that is not a list gives no devices; an entry that is not an object gets every fallback.
std::vector<DeviceEntry> device_entries(const nlohmann::ordered_json& devices);

// The data's maxDevices, or 2 when it is absent, 0 or not a positive whole number.
int max_devices_of(const nlohmann::ordered_json& data);

struct DeviceLimitDialogOptions {
    // Kept above every window this long after opening, so it is not lost behind another one.
    std::chrono::milliseconds on_top_for{300};
};

// Lists the account's devices and lets the user release one. Modal for the whole application,
// owned by the main window; it shows itself and returns at once, and deletes itself when it
// closes. UI thread only.
class DeviceLimitDialog : public QDialog {
    Q_OBJECT
  public:
    DeviceLimitDialog(QWidget* parent, const nlohmann::ordered_json& devices, int max_devices,
                      std::function<void(const std::string&)> on_confirm,
                      DeviceLimitDialogOptions options = {});

    // The login id of the chosen device ("" for a device without one).
    std::string selection() const;

    // Closes and then hands the chosen login id on; with nothing releasable chosen, nothing.
    void confirm();
    // Closes without handing anything on.
    void cancel();

    QLabel* title_label() const { return title_; }
    const std::vector<QRadioButton*>& radios() const { return radios_; }
    // The last-active line of each device, nullptr where it has none.
    const std::vector<QLabel*>& last_seen_labels() const { return last_seen_; }
    QPushButton* confirm_button() const { return confirm_button_; }
    QPushButton* cancel_button() const { return cancel_button_; }

  public slots:
    void reject() override;

  private:
    QWidget* build_row(QWidget* parent, const DeviceEntry& device);
    void open_on_top(std::chrono::milliseconds on_top_for);

    std::function<void(const std::string&)> on_confirm_;
    std::vector<DeviceEntry> devices_;
    bool finished_ = false;
    QLabel* title_ = nullptr;
    QButtonGroup* group_ = nullptr;
    std::vector<QRadioButton*> radios_;
    std::vector<QLabel*> last_seen_;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* cancel_button_ = nullptr;
};

// The screens' answer to a device-limit refusal: without devices its message (or "设备数已满")
// goes to `error`; otherwise the dialog opens over owner's window and its confirm runs
// `retry` with the chosen login id. Returns the dialog, or nullptr when none opened.
DeviceLimitDialog* show_device_limit(QWidget* owner, QLabel* error,
                                     const nlohmann::ordered_json& data,
                                     std::function<void(const std::string&)> retry);

}  // namespace client::ui
