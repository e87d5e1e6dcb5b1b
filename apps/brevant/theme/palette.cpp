/*
 * Turns the model's colours into Qt's, keeps them in one shared table and fills a QPalette from
 * that table.
 */
#include "theme/palette.hpp"

namespace brevant::theme {

QColor colour(const model::Colour& c) {
    return QColor(c.red, c.green, c.blue, c.alpha);
}

const Palette& palette() {
    // Filled by position, in the order Palette declares its members: all are QColor, so a swapped
    // pair would still compile.
    static const Palette shared{
        colour(model::ink),   colour(model::graphite), colour(model::muted),  colour(model::rule),
        colour(model::paper), colour(model::card),     colour(model::accent), colour(model::alert),
        colour(model::white), colour(model::clear)};
    return shared;
}

QPalette light_palette() {
    const auto& p = palette();
    QPalette out(p.ink, p.paper);
    // The same colours in each group, so these roles don't change when a window loses focus or is
    // disabled.
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        out.setColor(group, QPalette::Window, p.paper);
        out.setColor(group, QPalette::WindowText, p.ink);
        out.setColor(group, QPalette::Base, p.card);
        out.setColor(group, QPalette::Text, p.ink);
        out.setColor(group, QPalette::Button, p.paper);
        out.setColor(group, QPalette::ButtonText, p.ink);
        out.setColor(group, QPalette::Highlight, p.accent);
        out.setColor(group, QPalette::HighlightedText, p.ink);
    }
    return out;
}

}  // namespace brevant::theme
