// The theme's colours as Qt draws them, made once and shared, and the
// light palette every window of the app sets for itself.
#pragma once

#include <QColor>
#include <QPalette>

#include "brevant_app/pages/theme/theme.hpp"

namespace brevant::theme {

namespace model = brevant_app::pages::theme;

struct Palette {
    QColor ink, graphite, muted, rule, paper, card, accent, alert, white, clear;
};

// Made on first use; safe if two threads ask at once.
const Palette& palette();

QColor colour(const model::Colour& c);

// Always light, whatever the system's appearance: paper behind, ink in
// front.
QPalette light_palette();

}  // namespace brevant::theme
