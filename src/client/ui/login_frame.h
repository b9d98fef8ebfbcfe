#pragma once

#include "client/ui/screen.h"

namespace client::ui {

// The screen "login". UI thread only.
class LoginFrame : public Screen {
    Q_OBJECT
  public:
    LoginFrame(QWidget* container, App& app);

    void on_show() override;
};

}  // namespace client::ui
