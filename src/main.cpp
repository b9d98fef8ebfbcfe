#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "client/ui/app.h"
#include "client/ui/startup.h"

int main(int, char** argv) {
    // The client reads no command line: Qt gets only the program name.
    static int qt_argc = 1;
    static char* qt_argv[] = {argv[0], nullptr};
    QApplication application(qt_argc, qt_argv);

    const int status =
        client::ui::run_single_client([] { return std::make_unique<client::ui::App>(); });

    // Detached worker threads may still run: leave without static destructors.
    std::fflush(nullptr);
    std::quick_exit(status);
}
