/*
 * Feeds the device limit dialog JSON device lists and watches the texts it builds, the id it
 * selects and the callback it runs. Confirming hides the dialog, hands the selected id to the
 * callback and leaves the deletion to the event loop; cancelling closes it without the callback.
 * The tests therefore follow the dialog through a QPointer and deliver the deferred deletion
 * themselves. The last test covers max_devices_of() alone and needs no window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <optional>

#include "client/ui/device_limit_dialog.h"
#include "ui_env.h"

using client::ui::DeviceLimitDialog;
using nlohmann::ordered_json;

namespace {

// The main window stand-in that owns the dialog.
struct DeviceLimitDialogTest : ::testing::Test {
    void SetUp() override {
        window.resize(400, 680);
        window.show();
    }
    // Must stay above window: members are initialised in declaration order, and a QWidget cannot
    // be created before the QApplication exists.
    QApplication& qt = ui_test::qt_app();
    QWidget window;
};

}  // namespace

TEST_F(DeviceLimitDialogTest, DeviceRowsUseTheFallbackNamesAndShowLastActiveOnlyWhenKnown) {
    // Keys come in two spellings, and numbers are accepted as ids: session_id 7 is selected as
    // "7". The second device shows its creation date for want of a last-seen one, and its type
    // label doubles as its name. An entry that is not an object still gets a row with the default
    // texts.
    const ordered_json devices = ordered_json::parse(R"([
        {"sessionId": "s1", "deviceTypeLabel": "电脑", "deviceName": "家里", "lastSeenAt": "2026-12-01 10:00",
         "createdAt": "2026-11-01"},
        {"session_id": "s2", "device_type_label": "手机", "device_name": "", "deviceName": "",
         "last_seen_at": "", "created_at": "2026-10-02"},
        {"sessionId": "", "session_id": 7, "deviceTypeLabel": "", "device_type_label": "平板",
         "device_name": "iPad"},
        {},
        "not a device"
    ])");
    struct Row {
        const char* radio;
        // std::nullopt means that there is no label at all, not a label without text.
        std::optional<const char*> seen;
        std::string id;
    } expected[] = {
        {"电脑 · 家里", "最近活跃：2026-12-01 10:00", "s1"},
        {"手机 · 手机", "最近活跃：2026-10-02", "s2"},
        {"平板 · iPad", std::nullopt, "7"},
        {"设备 · 设备", std::nullopt, ""},
        {"设备 · 设备", std::nullopt, ""},
    };
    auto* dialog = new DeviceLimitDialog(&window, devices, 2, [](const std::string&) {});
    ASSERT_EQ(dialog->radios().size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(dialog->radios()[i]->text(), QString::fromUtf8(expected[i].radio)) << i;
        // The list has one entry for each radio button, null where no date is known, so the same
        // index fits both.
        QLabel* seen = dialog->last_seen_labels()[i];
        ASSERT_EQ(seen != nullptr, expected[i].seen.has_value()) << i;
        if (seen) {
            EXPECT_EQ(seen->text(), QString::fromUtf8(*expected[i].seen)) << i;
        }
        dialog->radios()[i]->click();
        EXPECT_EQ(dialog->selection(), expected[i].id) << i;
    }
    EXPECT_EQ(dialog->windowTitle(), "设备登录已满");
    EXPECT_EQ(dialog->size(), QSize(380, 460));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize()) << "not resizable";
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->parentWidget(), &window);
    ui_test::save_shot(dialog, "device_limit_fallbacks");
    // The dialog was never closed, so it is deleted directly here and not through the deferred
    // deletion used below.
    delete dialog;
}

TEST_F(DeviceLimitDialogTest, ConfirmHandsOnTheChoiceOnlyForAReleasableDevice) {
    const ordered_json devices = ordered_json::parse(
        R"([{"deviceName": "无编号"}, {"sessionId": "s2", "deviceName": "第二台"}])");
    std::vector<std::string> confirmed;
    // Starts as true, so the false expected later can only have been set by the callback.
    bool visible_at_confirm = true;
    // Declared before the dialog is created because the callback captures it by reference; it
    // turns null by itself once the dialog is destroyed.
    QPointer<DeviceLimitDialog> dialog;
    dialog = new DeviceLimitDialog(&window, devices, 2, [&](const std::string& id) {
        confirmed.push_back(id);
        visible_at_confirm = dialog && dialog->isVisible();
    });
    EXPECT_TRUE(dialog->radios()[0]->isChecked()) << "the first device starts selected";

    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    EXPECT_TRUE(confirmed.empty());
    EXPECT_TRUE(dialog->isVisible()) << "a device without a login id cannot be released";

    dialog->radios()[1]->click();
    QTest::mouseClick(dialog->confirm_button(), Qt::LeftButton);
    EXPECT_EQ(confirmed, std::vector<std::string>{"s2"});
    EXPECT_FALSE(visible_at_confirm) << "the dialog is gone before the retry starts";
    // No event loop is running to carry out a deleteLater(), so its event is delivered by hand
    // before the pointer is checked.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
}

TEST_F(DeviceLimitDialogTest, CancelAndEscapeCloseWithoutAnything) {
    const ordered_json devices = ordered_json::parse(R"([{"sessionId": "s1"}])");
    for (int way = 0; way < 2; ++way) {
        int calls = 0;
        QPointer<DeviceLimitDialog> dialog =
            new DeviceLimitDialog(&window, devices, 2, [&](const std::string&) { ++calls; });
        // Way 0 clicks the cancel button and way 1 presses Escape; both must delete the dialog and
        // leave calls at 0.
        if (way == 0)
            QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
        else
            QTest::keyClick(dialog, Qt::Key_Escape);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull()) << way;
        EXPECT_EQ(calls, 0) << way;
    }
}

TEST(DeviceLimitData, MaxDevicesFallsBackToTwo) {
    // Only a positive number is taken over, as 5 is. Zero, -1, the text "3", a missing key and an
    // array in place of an object all give 2.
    const std::pair<const char*, int> cases[] = {
        {R"({"maxDevices": 5})", 5},   {R"({})", 2},
        {R"({"maxDevices": 0})", 2},   {R"({"maxDevices": -1})", 2},
        {R"({"maxDevices": "3"})", 2}, {R"([])", 2},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(client::ui::max_devices_of(ordered_json::parse(text)), expected) << text;
}
