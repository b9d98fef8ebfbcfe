#include "client/ui/post_to_ui.h"
#include "client/ui/guarded.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <exception>

namespace client::ui {

void post_to_ui(std::function<void()> fn) {
    // The application object lives on the UI thread, so a queued call on it runs there.
    QCoreApplication* context = QCoreApplication::instance();
    if (!context || !fn) return;
    QMetaObject::invokeMethod(
        context, [fn = std::move(fn)] { guarded("posted call", fn); }, Qt::QueuedConnection);
}

}  // namespace client::ui
