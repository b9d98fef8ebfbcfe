#pragma once

#include "client/ui/screen.h"

namespace client::ui {

// The screen "register". UI thread only.
class RegisterFrame : public Screen {
    Q_OBJECT
  public:
    RegisterFrame(QWidget* container, App& app);

    void on_show() override;
};

}  // namespace client::ui
