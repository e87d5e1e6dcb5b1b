#include "brevant_app/pages/frame/windows_over.hpp"

namespace brevant_app::pages::frame {

Changed WindowsOver::at(const Placed& placed) {
    if (!placed.mapped) return {};
    if (!placed.placed) return {true, {}};
    return {false, {placed.area}};
}

Changed WindowsOver::created(Window window, Area area) {
    windows_[window] = {area, true, false};
    return {};
}

Changed WindowsOver::mapped(Window window) {
    auto& placed = windows_[window];
    placed.mapped = true;
    return at(placed);
}

Changed WindowsOver::unmapped(Window window) {
    const auto found = windows_.find(window);
    // Never heard of: it may have been mapped anywhere.
    if (found == windows_.end()) {
        windows_[window] = {{}, false, false};
        return {true, {}};
    }
    Changed was = at(found->second);
    found->second.mapped = false;
    return was;
}

Changed WindowsOver::configured(Window window, Area area) {
    const auto found = windows_.find(window);
    if (found == windows_.end()) {
        // Never heard of, and so maybe mapped, anywhere until now.
        windows_[window] = {area, true, true};
        return {true, {area}};
    }
    Changed was = at(found->second);
    found->second.area = area;
    found->second.placed = true;
    if (found->second.mapped) was.areas.push_back(area);
    return was;
}

Changed WindowsOver::circulated(Window window) {
    const auto found = windows_.find(window);
    if (found == windows_.end()) return {true, {}};
    return at(found->second);
}

Changed WindowsOver::reshaped(Window window) { return circulated(window); }

Changed WindowsOver::left(Window window) {
    const auto found = windows_.find(window);
    if (found == windows_.end()) return {true, {}};
    Changed was = at(found->second);
    windows_.erase(found);
    return was;
}

Changed WindowsOver::arrived(Window window) {
    // Reparenting unmaps a mapped window first and maps it again after:
    // its map tells where it shows.
    windows_[window] = {{}, false, false};
    return {};
}

}  // namespace brevant_app::pages::frame
