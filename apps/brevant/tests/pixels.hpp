// Reading a widget's drawing back: its grab, pixels and colours within a
// tolerance.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant::test {

// The fixed format drops transparency and gives each grab the same pixel layout, so colours from
// two grabs can be compared as plain numbers.
inline QImage grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// `over` blended with `top` at `opacity`.
inline QColor blend(const brevant_app::pages::theme::Colour& top,
                    const brevant_app::pages::theme::Colour& over, double opacity) {
    // Rounds to the nearest whole channel value instead of cutting off: 200 over 100 at opacity
    // 0.25 gives 50 + 75 = 125.
    const auto mix = [&](int a, int b) {
        return static_cast<int>(std::lround(a * opacity + b * (1 - opacity)));
    };
    return {mix(top.red, over.red), mix(top.green, over.green), mix(top.blue, over.blue)};
}

inline QColor qc(const brevant_app::pages::theme::Colour& c) {
    return {c.red, c.green, c.blue};
}

inline std::string hex(const QColor& c) {
    return c.name().toStdString();
}

// Each channel is held to the tolerance on its own, limit included, and alpha is ignored: at 2,
// #122230 is near #102030 but #132030 is not.
inline ::testing::AssertionResult near(const QColor& actual, const QColor& expected,
                                       int tolerance = 2) {
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << hex(actual) << " is not " << hex(expected) << " (±" << tolerance << ")";
}

// The position counts in the image's own pixels and must lie inside it.
inline ::testing::AssertionResult pixel_is(const QImage& image, int x, int y,
                                           const QColor& expected, int tolerance = 2) {
    auto result = near(image.pixelColor(x, y), expected, tolerance);
    if (!result) result << " at (" << x << ", " << y << ")";
    return result;
}

// The pixel in `area` farthest from `background`.
inline QColor strongest(const QImage& image, const QRect& area, const QColor& background) {
    QColor best = background;
    // Below any real distance, so the first pixel inside the image is taken even if it equals the
    // background. On a tie the earlier pixel, row by row, stays.
    int far = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            // An area may reach past the image's edges; if none of it lies inside, the background
            // itself is returned.
            if (!image.rect().contains(x, y)) continue;
            const QColor c = image.pixelColor(x, y);
            const int d = std::abs(c.red() - background.red()) +
                          std::abs(c.green() - background.green()) +
                          std::abs(c.blue() - background.blue());
            if (d > far) {
                far = d;
                best = c;
            }
        }
    return best;
}

// What a widget draws: the pixels that stand out from its background (its
// most common colour), their bounding box and their number.
struct Ink {
    // In the grab's pixels; null when nothing stands out.
    QRect box;
    int pixels = 0;
};
// Takes two passes over one grab, since the background is known only once each pixel has been
// counted.
inline Ink ink(QWidget& widget) {
    const QImage image = grab(widget);
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    // The map runs in ascending order and only a higher count replaces the choice, so equal counts
    // settle on the lowest colour value and the result is repeatable.
    for (const auto& [colour, n] : counts)
        if (n > most) most = n, background = colour;
    Ink out;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb c = image.pixel(x, y);
            const int d = std::abs(qRed(c) - qRed(background)) + std::abs(qGreen(c) - qGreen(background)) +
                          std::abs(qBlue(c) - qBlue(background));
            // The three channel differences are summed: 32 on each makes 96 and counts as ink, 31
            // on each makes 93 and is left out, as faint smoothed edges are.
            if (d < 96) continue;
            // Uniting with the null box yields the pixel's own square, so the first one needs no
            // special case.
            out.box |= QRect(x, y, 1, 1);
            ++out.pixels;
        }
    return out;
}

// The label's text draws on one line: its ink is less than a line high.
inline ::testing::AssertionResult one_line(QLabel& label) {
    const QRect box = ink(label).box;
    const int line = QFontMetrics(label.font()).lineSpacing();
    // A label that draws nothing fails too, so blank text can't pass as one line.
    if (!box.isEmpty() && box.height() < line) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << label.text().toStdString() << "\" draws " << box.height()
                                         << " px high; a line is " << line;
}

}  // namespace brevant::test
