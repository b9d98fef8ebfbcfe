#include <QByteArray>
#include <QtGlobal>

#include "client/ui/platform_defaults.h"

namespace client::ui {

void prepare_platform_defaults() {
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
    // Qt 6.4's GDI font engine reads uninitialised name offsets for faces that have bitmap
    // glyphs only (colour-emoji bitmap fonts), and its fallback visits every installed face:
    // one such font on the machine crashes the first label. The DirectWrite database reads
    // glyph maps through the font face, keeps Microsoft YaHei UI and colour Segoe UI Emoji.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("windows:fontengine=directwrite"));
}

}  // namespace client::ui
