#pragma once

#include "client/ui/screen.h"

namespace client::ui {

// The screen "profile". UI thread only.
class ProfileFrame : public Screen {
    Q_OBJECT
  public:
    ProfileFrame(QWidget* container, App& app);

    void on_show() override;
};

}  // namespace client::ui
