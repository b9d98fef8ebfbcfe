#pragma once

namespace client::ui {

// Settings of the toolkit's platform layer that must be in place before the QApplication
// exists. Leaves a platform chosen from outside (QT_QPA_PLATFORM, as the tests set) alone.
void prepare_platform_defaults();

}  // namespace client::ui
