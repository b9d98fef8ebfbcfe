#include "client/ui/profile_frame.h"

namespace client::ui {

ProfileFrame::ProfileFrame(QWidget* container, App& app) : Screen(container, app) {}

void ProfileFrame::on_show() {}

}  // namespace client::ui
