#pragma once

#include <QtGlobal>
#include <exception>

namespace client::ui {

// Runs a callback of a timer or a widget: nothing may unwind into Qt's event loop.
template <class F>
void guarded(F&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        qWarning("UI callback failed: %s", e.what());
    } catch (...) {
        qWarning("UI callback failed");
    }
}

}  // namespace client::ui
