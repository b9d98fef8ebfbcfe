#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

#include "client/platform/single_instance.h"
#include "client/ui/app.h"
#include "client/ui/startup.h"
#include "support/http_script_server.h"
#include "support/scratch_dir.h"
#include "ui_env.h"

using namespace client::ui;

// An error whose text is empty: the box shows the type's name instead.
struct NamelessStartupError : std::exception {
    const char* what() const noexcept override { return ""; }
};

namespace {

// Answers the first message box that opens with `button` and reports title and text on stderr.
void answer_boxes(QMessageBox::StandardButton button) {
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, [poll, button] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible()) continue;
            std::fprintf(stderr, "BOX<%s|%s|%s>\n", qPrintable(box->windowTitle()),
                         qPrintable(box->text()), box->parentWidget() ? "owned" : "free");
            std::fflush(stderr);
            // Stopped before the click, so the timer cannot fire again and answer a second box
            // while the click is being handled.
            poll->stop();
            box->button(button)->click();
            return;
        }
    });
    poll->start(10);
}

// Runs the start-up sequence in this (child) process and leaves with its status.
[[noreturn]] void start_up_and_exit(const std::function<std::unique_ptr<App>()>& make_app) {
    // Comes first because answer_boxes makes qApp the parent of its timer.
    ui_test::qt_app();
    answer_boxes(QMessageBox::Ok);
    const int status = run_client(make_app);
    // _Exit does not flush stdio buffers, so it is done here. It also skips static destructors and
    // exit handlers, so nothing after run_client can change the status.
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace

TEST(StartUp, FailureShowsTheErrorBoxAndExitsWithOne) {
    // In this style the child starts the test program afresh and runs only this test up to the
    // statement, instead of carrying on in a forked copy of a process that may already have
    // threads and a QApplication.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The bars are escaped because the pattern is a regular expression, where a bare bar would
    // separate alternatives.
    EXPECT_EXIT(
        start_up_and_exit([]() -> std::unique_ptr<App> { throw std::runtime_error("配置损坏"); }),
        ::testing::ExitedWithCode(1), "BOX<PeloraVPN 启动失败\\|配置损坏\\|owned>");
    EXPECT_EXIT(start_up_and_exit([]() -> std::unique_ptr<App> { throw NamelessStartupError(); }),
                ::testing::ExitedWithCode(1), "BOX<PeloraVPN 启动失败\\|NamelessStartupError\\|");
}

TEST(StartUp, ClosingTheWindowEndsTheLoopWithZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_up_and_exit([] {
                    auto made = ui_test::make_app();
                    // Closed before the release check at 300 ms could ask the service.
                    QTimer::singleShot(50, made.app.get(), [w = made.app.get()] { w->close(); });
                    // The member is moved explicitly, since only a whole local variable is moved
                    // implicitly on return.
                    return std::move(made.app);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(StartUp, AcceptedUpdateClosesTheWindowDeclinedKeepsIt) {
    test_support::HttpScriptServer server(
        {{200, R"({"hasUpdate": true, "latestVersion": "1.2.0", "changelog": "<b>修复</b>"})"}});
    client::UpdateCheckOptions options;
    options.api_base = server.base();
    for (auto [button, stays_open] :
         {std::pair{QMessageBox::No, true}, std::pair{QMessageBox::Yes, false}}) {
        auto made = ui_test::make_app();
        made.app->QWidget::show();
        QString seen, buttons;
        Qt::TextFormat format = Qt::AutoText;
        QTimer poll;
        // The button is copied under its own name because a structured binding cannot be captured
        // by a lambda's default capture before C++20.
        QObject::connect(&poll, &QTimer::timeout, [&, button = button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) return;
            seen = box->windowTitle() + "|" + box->text();
            buttons =
                box->button(QMessageBox::Yes)->text() + "/" + box->button(QMessageBox::No)->text();
            format = box->textFormat();
            if (button == QMessageBox::No) ui_test::save_shot(box, "update_question");
            EXPECT_EQ(box->parentWidget(), made.app.get());
            box->button(button)->click();
        });
        poll.start(10);
        check_update_later(*made.app, options);
        // The changelog's tags are expected to appear literally, which goes with the plain text
        // format checked below.
        EXPECT_EQ(seen, "发现新版本|发现新版本 1.2.0\n\n<b>修复</b>\n\n是否前往下载更新？");
        EXPECT_EQ(buttons, "是/否");
        EXPECT_EQ(format, Qt::PlainText) << "the release notes are the service's text";
        EXPECT_EQ(made.app->isVisible(), stays_open);
    }
}

TEST(StartUp, UnreachableServiceLeavesTheWindowAsItWas) {
    client::UpdateCheckOptions options;
    options.api_base = "http://127.0.0.1:" + std::to_string(test_support::refused_port()) + "/api";
    options.timeout = std::chrono::milliseconds(300);
    auto made = ui_test::make_app();
    made.app->QWidget::show();
    check_update_later(*made.app, options);
    EXPECT_TRUE(made.app->isVisible());
    // No timer answers boxes in this test, so a failed check has to finish without opening one.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// A later start beside a running client: it leaves with 0 when the client answers, and says the
// client does not respond and leaves with 1 when it hangs or never opened its channel.
TEST(StartUp, LaterStartHandsOverOrSaysTheRunningCopyDoesNotRespond) {
    using namespace std::chrono_literals;
    using client::platform::SingleInstance;
    enum Holder { answers, hangs, never_listens };
    struct Case {
        Holder holder;
        int status;
        QString told;
    } cases[] = {
        {answers, 0, ""},
        {hangs, 1, NOT_RESPONDING_TEXT},
        {never_listens, 1, NOT_RESPONDING_TEXT},
    };
    ASSERT_EQ(QString::fromUtf8(NOT_RESPONDING_TEXT),
              "PeloraVPN 已在运行，但没有响应。请在任务管理器中结束它后重试。");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        test_support::ScratchDir dir;
        const std::string name =
            "pelora-handover-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        SingleInstance running(name, dir.path());
        ASSERT_TRUE(running.primary());
        // Shared with the holder's thread, which outlives this round.
        struct Gate {
            std::mutex m;
            std::condition_variable cv;
            bool released = false;
        };
        auto gate = std::make_shared<Gate>();
        if (c.holder != never_listens)
            running.listen(
                [gate, holder = c.holder] {
                    if (holder == answers) return true;
                    std::unique_lock lock(gate->m);
                    gate->cv.wait(lock, [&] { return gate->released; });
                    return false;
                },
                30s);

        SingleInstance later(name, dir.path());
        QString told;
        EXPECT_EQ(hand_over(later, 300ms, [&](const QString& text) { told = text; }), c.status);
        EXPECT_EQ(told, c.told);
        {
            std::lock_guard lock(gate->m);
            gate->released = true;
        }
        gate->cv.notify_all();
    }
}
