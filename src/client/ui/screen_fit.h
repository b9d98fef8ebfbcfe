#pragma once

#include "client/ui/window_fit.h"

class QWidget;

namespace client::ui {

// Before the application object exists: when the window at the system's scaling would not fit
// its screen, asks Qt for a smaller scale through QT_SCALE_FACTOR, so that the drawn content
// really shrinks. Measures with a short-lived application object and a native window that is
// never shown; Qt reads the factor only when an application object starts. Returns the factor
// (1 when nothing changed). Best effort: a failure leaves the scaling alone.
double scale_to_fit_screen(int& argc, char** argv);

// The fit rule's view of `window` (created, with its native frame) on its screen.
FitInput measure_fit(const QWidget& window);

// Moves the shown top-level `window` the least distance that puts it and its frame inside its
// screen's usable area.
void place_inside_screen(QWidget& window);

}  // namespace client::ui
