#pragma once

#include <functional>

namespace client::ui {

// Runs fn on the UI thread on a later turn of its event loop. Safe from any thread; the only way
// workers hand results back. Dropped when no application object exists.
void post_to_ui(std::function<void()> fn);

}  // namespace client::ui
