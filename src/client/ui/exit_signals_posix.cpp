#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <cerrno>
#include <cstring>

#include "client/ui/app.h"
#include "client/ui/exit_signals.h"
#include "client/ui/guarded.h"

namespace client::ui {
namespace {

int signal_pipe[2] = {-1, -1};

// Only async-signal-safe calls here: the UI thread does the work when the byte arrives.
void on_signal(int number) {
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    (void)!::write(signal_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void catch_exit_signals() {
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("PeloraVPN: no exit signal handling: %s", std::strerror(errno));
        return;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
}

void route_exit_signals(App& app) {
    if (signal_pipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        unsigned char drained[16];
        while (::read(signal_pipe[0], drained, sizeof drained) > 0) {
        }
        guarded("ending on a signal", [&app] {
            app.shutdown_for_exit();
            app.close();
        });
        // Leaves nested loops too (an open dialog). Before the main loop runs this does
        // nothing, and run_client then does not enter it.
        QCoreApplication::quit();
    });
}

}  // namespace client::ui
