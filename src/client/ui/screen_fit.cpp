#include "client/ui/screen_fit.h"

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <cmath>
#include <cstdio>

#include "client/platform/system.h"
#include "client/ui/theme.h"

namespace client::ui {
namespace {

// Platforms without a real screen (the tests' offscreen one reports 800 x 600).
bool has_real_screen() {
    const QString name = QGuiApplication::platformName();
    return name != QLatin1String("offscreen") && name != QLatin1String("minimal");
}

// Qt 6 keeps a screen's top-left corner in device pixels and scales only from there.
int to_device(int logical, int origin, double dpr) {
    return origin + static_cast<int>(std::lround((logical - origin) * dpr));
}
int to_logical(int device, int origin, double dpr) {
    return origin + static_cast<int>(std::lround((device - origin) / dpr));
}

PixelRect device_rect(const QRect& r, const QPoint& origin, double dpr) {
    return {to_device(r.x(), origin.x(), dpr), to_device(r.y(), origin.y(), dpr),
            static_cast<int>(std::lround(r.width() * dpr)),
            static_cast<int>(std::lround(r.height() * dpr))};
}

// The factor this process asked Qt for (also one the user set), by which the drawn scale is
// below the system's.
double asked_factor() {
    const double factor = qEnvironmentVariableIsSet("QT_SCALE_FACTOR")
                              ? qEnvironmentVariable("QT_SCALE_FACTOR").toDouble()
                              : 1.0;
    return factor > 0 ? factor : 1.0;
}

QScreen* screen_of(const QWidget& window) {
    QScreen* screen = window.screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

}  // namespace

FitInput measure_fit(const QWidget& window) {
    FitInput in;
    QScreen* screen = screen_of(window);
    if (!screen) return in;
    const double dpr = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    in.width = window.width();
    in.height = window.height();
    in.scale = dpr;
    in.screen = device_rect(screen->geometry(), origin, dpr);
    in.work_area = device_rect(screen->availableGeometry(), origin, dpr);
    in.taskbar_height = platform::default_taskbar_height();
    in.taskbar_scale = dpr / asked_factor();
    if (const QWindow* native = window.windowHandle()) {
        // Rounded up: Qt keeps the frame in whole pixels of its own, which can be a pixel short.
        const QMargins m = native->frameMargins();
        const auto up = [dpr](int logical) { return static_cast<int>(std::ceil(logical * dpr)); };
        in.frame = {up(m.left()), up(m.top()), up(m.right()), up(m.bottom())};
    }
    const QPoint at = window.frameGeometry().topLeft();
    in.frame_x = to_device(at.x(), origin.x(), dpr);
    in.frame_y = to_device(at.y(), origin.y(), dpr);
    return in;
}

double scale_to_fit_screen(int& argc, char** argv) {
    double factor = 1.0;
    double base = 1.0;
    try {
        QApplication probe(argc, argv);
        if (!has_real_screen()) return 1.0;
        QWidget window;
        window.setFixedSize(APP_WIDTH, APP_HEIGHT);
        // A title of its own: nothing that looks for the client's window may find this one.
        window.setWindowTitle(QStringLiteral("PeloraVPN screen check"));
        window.winId();  // the native window and its frame, never shown
        const FitInput in = measure_fit(window);
        factor = fit_window(in).factor;
        std::fprintf(stderr,
                     "PeloraVPN: screen %dx%d, work area %dx%d at %d,%d, scale %.3f, frame "
                     "%d/%d/%d/%d: factor %.3f\n",
                     in.screen.width, in.screen.height, in.work_area.width, in.work_area.height,
                     in.work_area.x, in.work_area.y, in.scale, in.frame.left, in.frame.top,
                     in.frame.right, in.frame.bottom, factor);
        base = asked_factor();
    } catch (...) {
        return 1.0;
    }
    if (factor < 1.0) qputenv("QT_SCALE_FACTOR", QByteArray::number(base * factor, 'f', 3));
    return factor;
}

void place_inside_screen(QWidget& window) {
    if (!has_real_screen()) return;
    QScreen* screen = screen_of(window);
    if (!screen) return;
    const FitResult fit = fit_window(measure_fit(window));
    const double dpr = screen->devicePixelRatio();
    const QPoint origin = screen->geometry().topLeft();
    const QPoint target(to_logical(fit.frame_x, origin.x(), dpr),
                        to_logical(fit.frame_y, origin.y(), dpr));
    // move() places a top-level window by its frame.
    if (target != window.frameGeometry().topLeft()) window.move(target);
}

}  // namespace client::ui
