#include <QGuiApplication>
#include <QSessionManager>

#include "client/ui/app.h"
#include "client/ui/exit_signals.h"

namespace client::ui {

void catch_exit_signals() {}

// A task manager's "end task" arrives as WM_CLOSE, which Qt turns into the window's close event.
// The end of the session asks first (WM_QUERYENDSESSION): restore then, since after
// WM_ENDSESSION the system may end the process at any moment; aboutToQuit covers the rest.
void route_exit_signals(App& app) {
    QObject::connect(qGuiApp, &QGuiApplication::commitDataRequest, &app,
                     [&app](QSessionManager&) { app.shutdown_for_exit(); });
}

}  // namespace client::ui
