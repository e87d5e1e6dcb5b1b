// Reading a widget's drawing back: its grab, pixels and colours within a
// tolerance.
#pragma once

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QWidget>
#include <cmath>
#include <cstdlib>
#include <string>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant::test {

inline QImage grab(QWidget& widget) {
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// `over` blended with `top` at `opacity`.
inline QColor blend(const brevant_app::pages::theme::Colour& top,
                    const brevant_app::pages::theme::Colour& over, double opacity) {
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

inline ::testing::AssertionResult near(const QColor& actual, const QColor& expected,
                                       int tolerance = 2) {
    if (std::abs(actual.red() - expected.red()) <= tolerance &&
        std::abs(actual.green() - expected.green()) <= tolerance &&
        std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << hex(actual) << " is not " << hex(expected) << " (±" << tolerance << ")";
}

inline ::testing::AssertionResult pixel_is(const QImage& image, int x, int y,
                                           const QColor& expected, int tolerance = 2) {
    auto result = near(image.pixelColor(x, y), expected, tolerance);
    if (!result) result << " at (" << x << ", " << y << ")";
    return result;
}

// The pixel in `area` farthest from `background`.
inline QColor strongest(const QImage& image, const QRect& area, const QColor& background) {
    QColor best = background;
    int far = -1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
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

}  // namespace brevant::test
