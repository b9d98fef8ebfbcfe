// Draws the banner pictures the client installs as its fallback:
//   make_banner <folder>   writes <folder>/ad_banner.gif (animated) and <folder>/ad_banner.png
// The results are committed under resources/; run this again only to change the art.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <exception>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "gif.h"
#include "palette.h"

namespace {

constexpr int kWidth = 736;  // twice the banner's width, so it is resampled as on a real service
constexpr int kHeight = 112;
// Twelve frames of 9 hundredths of a second, the GIF delay unit, make a loop of 1.08 seconds.
constexpr int kFrames = 12;
constexpr int kDelayCs = 9;

// phase in [0, 1): where the animation is; a negative phase draws the still picture.
QImage draw(double phase) {
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    image.fill(QColor("#1a2744"));  // the hero's colour shows at the rounded corners
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QPainterPath card;
    card.addRoundedRect(QRectF(0, 0, kWidth, kHeight), 22, 22);
    QLinearGradient sky(0, 0, kWidth, kHeight);
    sky.setColorAt(0.0, QColor("#1e3a8a"));
    sky.setColorAt(0.55, QColor("#2f7cf6"));
    sky.setColorAt(1.0, QColor("#6d5dfc"));
    p.fillPath(card, sky);
    // From here on drawing is cut off at the card's rounded edge, so the rings and the band may
    // run past it.
    p.setClipPath(card);

    // Faint rings on the right, as if radiating from the shield.
    p.setPen(QPen(QColor(255, 255, 255, 28), 2));
    for (int r = 60; r < 420; r += 46) p.drawEllipse(QPointF(kWidth - 40, kHeight / 2.0), r, r);

    // A light band that sweeps across once per loop.
    if (phase >= 0) {
        // At phase 0 the band spans -250 to -70, wholly off the left edge. The last frame, at
        // 11/12, has it at 718 to 898, with only its faint rim still on the picture, so the jump
        // back to the start hardly shows.
        const double x = -160 + (kWidth + 320) * phase;
        QLinearGradient band(x - 90, 0, x + 90, 0);
        band.setColorAt(0.0, QColor(255, 255, 255, 0));
        band.setColorAt(0.5, QColor(255, 255, 255, 70));
        band.setColorAt(1.0, QColor(255, 255, 255, 0));
        // Beyond its end stops the gradient stays fully transparent, so filling the whole card
        // tints only the band.
        p.fillRect(QRectF(0, 0, kWidth, kHeight), band);
    }

    // The shield, with a ring that pulses around it.
    const QPointF centre(66, kHeight / 2.0);
    if (phase >= 0) {
        const double grow = phase;
        // The ring grows from radius 34 towards 48 as its alpha falls from 150 towards 0. At 11/12
        // the alpha is 12, so the ring has almost vanished before it restarts.
        p.setPen(QPen(QColor(255, 255, 255, int(150 * (1 - grow))), 3));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(centre, 34 + 14 * grow, 34 + 14 * grow);
    }
    // Otherwise the disc and the shield would be outlined with the pen left from the rings.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 40));
    p.drawEllipse(centre, 34, 34);
    QPainterPath shield;
    // Points are offsets from the centre, and the second curve mirrors the first.
    shield.moveTo(centre + QPointF(0, -22));
    shield.lineTo(centre + QPointF(18, -14));
    shield.cubicTo(centre + QPointF(18, 6), centre + QPointF(10, 16), centre + QPointF(0, 23));
    shield.cubicTo(centre + QPointF(-10, 16), centre + QPointF(-18, 6), centre + QPointF(-18, -14));
    shield.closeSubpath();
    p.setBrush(Qt::white);
    p.drawPath(shield);
    QPainterPath tick;
    tick.moveTo(centre + QPointF(-8, 0));
    tick.lineTo(centre + QPointF(-2, 7));
    tick.lineTo(centre + QPointF(9, -7));
    p.setPen(QPen(QColor("#2f7cf6"), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Qt fills an open path as if it were closed, so the white brush must go before the tick is
    // drawn.
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);

    QFont title("DejaVu Sans");
    // A pixel size does not depend on the screen's DPI, so the text keeps its place in the fixed
    // layout.
    title.setPixelSize(40);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(124, 12, 520, 52), Qt::AlignLeft | Qt::AlignVCenter, "PeloraVPN");
    QFont line("DejaVu Sans");
    line.setPixelSize(21);
    p.setFont(line);
    p.setPen(QColor("#dbeafe"));
    p.drawText(QRectF(126, 62, 560, 36), Qt::AlignLeft | Qt::AlignVCenter,
               "Fast, private, one tap away");
    return image;
}

// Lists pixels row by row from the top left; map_to_palette keeps that order for the encoder.
std::vector<make_banner::Rgb> rgb_of(const QImage& image) {
    std::vector<make_banner::Rgb> pixels;
    pixels.reserve(static_cast<std::size_t>(image.width()) * image.height());
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            pixels.push_back({static_cast<std::uint8_t>(qRed(c)),
                              static_cast<std::uint8_t>(qGreen(c)),
                              static_cast<std::uint8_t>(qBlue(c))});
        }
    return pixels;
}

}  // namespace

// Saves the still PNG first, then draws all the frames before encoding any, because the shared
// palette depends on the colours of them all. Returns 2 for wrong arguments and 1 for a failure,
// which can leave the PNG already written.
int main(int argc, char** argv) {
    try {
        if (argc != 2) {
            std::fprintf(stderr, "usage: make_banner <output folder>\n");
            return 2;
        }
        // Qt picks its platform plugin when the application object is built, so this must come
        // first. Offscreen needs no display, and a value set by the caller wins. The object in
        // turn must exist before draw paints text.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QGuiApplication app(argc, argv);
        const std::string folder = argv[1];

        if (!draw(-1).save(QString::fromStdString(folder + "/ad_banner.png"), "PNG"))
            throw std::runtime_error("cannot write " + folder + "/ad_banner.png");

        std::vector<std::vector<make_banner::Rgb>> frames;
        for (int i = 0; i < kFrames; ++i) frames.push_back(rgb_of(draw(double(i) / kFrames)));
        const auto palette = make_banner::build_palette(frames);
        std::vector<dev_service::GifFrame> gif_frames;
        for (const auto& frame : frames)
            gif_frames.push_back({make_banner::map_to_palette(frame, palette), kDelayCs});
        const std::string gif = dev_service::encode_gif(kWidth, kHeight, palette, gif_frames);
        // Text mode would translate newline bytes on Windows and damage the GIF.
        std::ofstream out(folder + "/ad_banner.gif", std::ios::binary);
        out.write(gif.data(), static_cast<std::streamsize>(gif.size()));
        // A failed open is caught here too, since the stream stays in its failed state through
        // write.
        if (!out) throw std::runtime_error("cannot write " + folder + "/ad_banner.gif");
        std::printf("wrote %s/ad_banner.gif (%zu bytes) and ad_banner.png\n", folder.c_str(),
                    gif.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_banner: %s\n", e.what());
        return 1;
    }
}
