// What lies over the app's windows on an X screen: the screen's top-level
// windows (the root window's children), where each is and whether it is
// mapped, followed from the server's own notices in the order it sent
// them. A compositing manager stops the notices that tell a window it was
// uncovered (Expose), but never these: every window that comes, goes,
// moves, restacks or changes its shape over another is told here, and the
// gate of a window it may have covered or uncovered starts its wait again.
//
// Each notice gives back where the screen may now show something else:
// where the window was and where it is. A window it knows nothing of (one
// it heard of only in part) may have been anywhere.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace brevant_app::pages::frame {

// A rectangle of the screen in its pixels, a window's border included.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;

    bool contains(int px, int py) const noexcept {
        return px >= x && py >= y && px - x < width && py - y < height;
    }
    bool meets(const Area& other) const noexcept {
        return width > 0 && height > 0 && other.width > 0 && other.height > 0 && x < other.x + other.width &&
               other.x < x + width && y < other.y + other.height && other.y < y + height;
    }
    friend bool operator==(const Area&, const Area&) = default;
};

// Where what the screen shows may have changed.
struct Changed {
    bool anywhere = false;
    std::vector<Area> areas;

    bool meets(const Area& area) const {
        if (anywhere) return true;
        for (const auto& a : areas)
            if (a.meets(area)) return true;
        return false;
    }
};

class WindowsOver {
public:
    using Window = std::uint32_t;

    // As the server listed them once the notices began.
    void known(Window window, Area area, bool mapped) { windows_[window] = {area, true, mapped}; }
    // Made (unmapped: it shows nothing yet).
    Changed created(Window window, Area area);
    Changed mapped(Window window);
    Changed unmapped(Window window);
    // Moved, resized or restacked, to `area`.
    Changed configured(Window window, Area area);
    // Raised to the top or lowered to the bottom.
    Changed circulated(Window window);
    // Its shape changed (where it draws, or where it takes input).
    Changed reshaped(Window window);
    // Destroyed, or made the child of another window.
    Changed left(Window window);
    // Made a top-level window from the child of another: its size unknown.
    Changed arrived(Window window);

    std::size_t size() const noexcept { return windows_.size(); }

private:
    struct Placed {
        Area area;
        // Whether `area` is the window's (false: it may be anywhere).
        bool placed = false;
        bool mapped = false;
    };
    // Where a mapped window is: there, or anywhere when unknown.
    static Changed at(const Placed& placed);

    std::unordered_map<Window, Placed> windows_;
};

}  // namespace brevant_app::pages::frame
