/*
 * Small window parts: a lowercased caption, and presses that do nothing without an action, a
 * Primary also needing to be enabled.
 */
#include "brevant_app/pages/frame/frame.hpp"

namespace brevant_app::pages::frame {

std::string MacWindow::caption(std::string_view section) {
    return "BV-2 / " + theme::lower(section);
}

void Primary::press() const {
    if (enabled && action) action();
}

void QuietLink::press() const {
    if (action) action();
}

void CodeLine::press() {
    if (!copy_) return;
    copy_();
    copied_ = true;
}

}  // namespace brevant_app::pages::frame
