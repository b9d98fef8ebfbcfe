#pragma once

#include <QtGlobal>
#include <exception>

namespace client::ui {

// Runs a callback of a timer, a click or a posted call: nothing may unwind into Qt's event loop.
// `what` names the callback in the warning.
template <class F>
void guarded(const char* what, F&& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        qWarning("%s failed: %s", what, e.what());
    } catch (...) {
        qWarning("%s failed", what);
    }
}

template <class F>
void guarded(F&& fn) noexcept {
    guarded("UI callback", static_cast<F&&>(fn));
}

}  // namespace client::ui
