#include "client/ui/post_to_ui.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

namespace client::ui {

void post_to_ui(std::function<void()> fn) {
    // The application object lives on the UI thread, so a queued call on it runs there.
    QCoreApplication* context = QCoreApplication::instance();
    if (!context || !fn) return;
    QMetaObject::invokeMethod(
        context,
        [fn = std::move(fn)] {
            // An exception must not unwind through Qt's event loop.
            try {
                fn();
            } catch (const std::exception& e) {
                qWarning("posted call failed: %s", e.what());
            } catch (...) {
                qWarning("posted call failed");
            }
        },
        Qt::QueuedConnection);
}

}  // namespace client::ui
