#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/ui/app.h"
#include "client/ui/platform_defaults.h"
#include "client/ui/startup.h"

int main(int, char** argv) {
    // The client reads no command line: Qt gets only the program name.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    client::ui::prepare_platform_defaults();
    QApplication application(qt_argc, qt_argv);

    const int status =
        client::ui::run_single_client([] { return std::make_unique<client::ui::App>(); });

    // Detached worker threads may still run: leave without static destructors (_Exit rather
    // than quick_exit, which MinGW's C library lacks; no at_quick_exit handlers are registered).
    std::fflush(nullptr);
    std::_Exit(status);
}
