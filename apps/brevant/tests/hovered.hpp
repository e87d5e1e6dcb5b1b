// What a widget's tooltips show where the person hovers it.
#pragma once

#include <QApplication>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QWidget>
#include <set>

#include "theme/components.hpp"

namespace brevant::test {

// Every tooltip shown hovering the middle of each line of `widget`'s text
// (lines of its font), every few pixels along it.
inline std::set<QString> tooltips_along(QWidget& widget) {
    std::set<QString> shown;
    const int line = QFontMetrics(widget.font()).lineSpacing();
    for (int y = line / 2; y < widget.height(); y += line)
        for (int x = 1; x < widget.width(); x += 8) {
            QHelpEvent hover(QEvent::ToolTip, QPoint(x, y), widget.mapToGlobal(QPoint(x, y)));
            QApplication::sendEvent(&widget, &hover);
            if (const auto* tip = theme::shown_tip_text()) shown.insert(tip->markup());
        }
    theme::hide_tip();
    QApplication::processEvents();
    return shown;
}

}  // namespace brevant::test
