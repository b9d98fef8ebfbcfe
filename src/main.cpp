#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "client/guard/crash_reports.h"
#include "client/guard/guard.h"
#include "client/guard/modes.h"
#include "client/guard/restore.h"
#include "client/platform/crash_handler.h"
#include "client/ui/app.h"
#include "client/ui/platform_defaults.h"
#include "client/ui/screen_fit.h"
#include "client/ui/startup.h"
#include "client/version.h"
#include "test_hooks.h"

namespace {

int run_window(char* program) {
    client::platform::install_crash_handler(client::guard::crash_folder(), client::APP_VERSION);
    client::start_test_hooks();
    // The window reads no command line: Qt gets only the program name.
    static int qt_argc = 1;
    static char* qt_argv[] = {program, nullptr};
    client::ui::prepare_platform_defaults();
    // After the platform defaults: the measuring application object must start as the real one.
    client::ui::scale_to_fit_screen(qt_argc, qt_argv);
    QApplication application(qt_argc, qt_argv);
    return client::ui::run_single_client([] { return std::make_unique<client::ui::App>(); });
}

}  // namespace

int main(int argc, char** argv) {
    using client::guard::Mode;
    const auto invocation = client::guard::parse_invocation(
        std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)));
    int status = 0;
    switch (invocation.mode) {
        case Mode::guard:
            status = client::guard::run_guard(invocation.client_pid);
            break;
        case Mode::restore_proxy:
            status = client::guard::run_restore_proxy();
            break;
        case Mode::export_diagnostics:
            // The diagnostics export takes this mode; until then it starts the window.
        case Mode::client:
            status = run_window(argv[0]);
            break;
    }
    // Detached worker threads may still run: leave without static destructors (_Exit rather
    // than quick_exit, which MinGW's C library lacks; no at_quick_exit handlers are registered).
    std::fflush(nullptr);
    std::_Exit(status);
}
