#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "client/log/diagnostics_export.h"
#include "client/log/log.h"
#include "client/ui/app.h"
#include "client/ui/platform_defaults.h"
#include "client/ui/startup.h"

int main(int argc, char** argv) {
    // Support scripts: the diagnostics zip without the window.
    if (argc > 1 && std::strcmp(argv[1], "--export-diagnostics") == 0)
        return client::log::run_export_command(argc > 2 ? argv[2] : nullptr);
    // The client reads no command line: Qt gets only the program name.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    client::ui::prepare_platform_defaults();
    QApplication application(qt_argc, qt_argv);

    const int status =
        client::ui::run_single_client([] { return std::make_unique<client::ui::App>(); });

    // Detached worker threads may still run: leave without static destructors (_Exit rather
    // than quick_exit, which MinGW's C library lacks; no at_quick_exit handlers are registered).
    client::log::stop();
    std::fflush(nullptr);
    std::_Exit(status);
}
