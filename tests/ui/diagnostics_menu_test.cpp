/*
 * Runs the diagnostics export from the side menu and by direct call, then checks the message box,
 * the folder handed to the open hook and the zip itself. The fixture points the export's hooks at
 * a scratch folder and a recorder. The export reports through a top-level message box, so each run
 * is followed by polling for that box while the event loop turns.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <optional>

#include "client/api/session_store.h"
#include "client/file_text.h"
#include "client/ui/app.h"
#include "client/ui/diagnostics_action.h"
#include "client/ui/profile_frame.h"
#include "client/ui/widgets/side_menu.h"
#include "support/scratch_dir.h"
#include "support/zip_reader.h"
#include "ui_env.h"

using namespace client::ui;
using ui_test::menu_entry;
namespace fs = std::filesystem;

namespace {

// Returns the first visible box with the export's object name, or null once the limit has passed.
// The wait between looks keeps the event loop turning, without which no box could appear.
QMessageBox* wait_for_message(int limit_ms = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < limit_ms) {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "diagnosticsMessage" && w->isVisible())
                return qobject_cast<QMessageBox*>(w);
        QTest::qWait(20);
    }
    return nullptr;
}

struct DiagnosticsMenuTest : ::testing::Test {
    ui_test::PrivateDataDir data_dir;
    // A scratch folder stands for the desktop, here and on Windows.
    test_support::ScratchDir desk;
    // Stays empty until the export calls the open-folder hook, so a failed export can be told by
    // it.
    std::optional<fs::path> opened;
    ui_test::TestApp made;
    fs::path desktop;

    void SetUp() override {
        ui_test::qt_app();
        made = ui_test::make_app();
        made.app->QWidget::show();
        QApplication::processEvents();
        desktop = desk.path();
        diagnostics_action_hooks().desktop = desktop;
        diagnostics_action_hooks().open_folder = [this](const fs::path& dir) { opened = dir; };
    }
    void TearDown() override {
        // The hooks outlive the fixture and one of them holds its pointer, so they are emptied
        // first.
        diagnostics_action_hooks() = {};
        delete SideMenu::current();
        // Runs deletions still queued while the app exists, as no event loop turns between here
        // and its end.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        made.app.reset();
    }
};

}  // namespace

TEST_F(DiagnosticsMenuTest, SideMenuEntryWritesTheZipToTheDesktopSaysSoAndOpensTheFolder) {
    // A Qt warning is one more way into the log; its token must not come out.
    qWarning("answer {\"token\":\"QmFzZTY0VG9rZW4\"}");

    SideMenu::show(*made.app, false);
    QPushButton* entry = menu_entry(QStringLiteral("导出诊断信息"));
    ASSERT_NE(entry, nullptr);
    ui_test::save_shot(SideMenu::current(), "side_menu_diagnostics");
    QTest::mouseClick(entry, Qt::LeftButton);

    QMessageBox* box = wait_for_message();
    ASSERT_NE(box, nullptr) << "no message after the export";
    const QStringList lines = box->text().split('\n');
    ASSERT_EQ(lines.size(), 2) << box->text().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("诊断信息已导出到桌面"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("PeloraVPN-诊断-"))) << lines[1].toStdString();
    ui_test::save_shot(box, "diagnostics_exported");

    // The message's second line is the bare file name; going through UTF-16 keeps its Chinese
    // characters whatever the narrow code page is.
    const fs::path file = desktop / fs::path(lines[1].toStdU16String());
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(fs::weakly_canonical(*opened), fs::weakly_canonical(desktop));
    const auto entries = test_support::read_zip(*client::read_file_text(file));
    // The map owns its strings, so the file may go before they are checked.
    fs::remove(file);
    ASSERT_TRUE(entries.count("report.txt"));
    ASSERT_TRUE(entries.count("logs/PeloraVPN.log"));
    const std::string& log = entries.at("logs/PeloraVPN.log");
    EXPECT_NE(log.find("started; build"), std::string::npos) << log;
    EXPECT_NE(log.find("diagnostics export requested"), std::string::npos) << log;
    // The warning has to be found as well: a missing token alone would also fit a log that never
    // got the line.
    EXPECT_NE(log.find("qt: answer"), std::string::npos) << log;
    EXPECT_EQ(log.find("QmFzZTY0VG9rZW4"), std::string::npos) << log;
    box->close();
}

TEST_F(DiagnosticsMenuTest, AFailedExportSaysWhyAndTheNextOneRunsAgain) {
    { std::ofstream(desk.path() / "file") << "a file, not a folder"; }
    // No folder can be made below a regular file, so the export has to fail here.
    diagnostics_action_hooks().desktop = desk.path() / "file" / "sub";
    export_diagnostics_from_menu(*made.app);
    QMessageBox* box = wait_for_message();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("诊断信息导出失败：")))
        << box->text().toStdString();
    EXPECT_FALSE(opened.has_value());
    box->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Only the folder changes, so success now shows that the failed run left nothing behind that
    // blocks another.
    diagnostics_action_hooks().desktop = desktop;
    export_diagnostics_from_menu(*made.app);
    box = wait_for_message();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("诊断信息已导出到桌面")))
        << box->text().toStdString();
    box->close();
}

TEST_F(DiagnosticsMenuTest, ProfileScreenOffersTheSameExportToALoggedInUser) {
    // Without a session the profile screen passes on to home, so one is stored first and cleared
    // at the end.
    client::api::save_session("token", "demo");
    made.app->show(QStringLiteral("profile"));
    QApplication::processEvents();
    bool found = false;
    for (auto* label : made.app->frame("profile")->findChildren<QLabel*>())
        found = found || label->text() == QStringLiteral("导出诊断信息");
    EXPECT_TRUE(found);
    ui_test::save_shot(made.app.get(), "profile_with_diagnostics");
    client::api::clear_session();
}
