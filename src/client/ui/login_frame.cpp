#include "client/ui/login_frame.h"

#include <QVBoxLayout>

#include "client/ui/widgets/app_header.h"

namespace client::ui {

LoginFrame::LoginFrame(QWidget* container, App& app) : Screen(container, app) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new AppHeader(this, app));
    column->addStretch(1);
}

void LoginFrame::on_show() {}

}  // namespace client::ui
