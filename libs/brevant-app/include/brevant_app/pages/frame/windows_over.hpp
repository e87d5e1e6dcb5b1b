// What lies over the app's windows on an X screen: the screen's top-level
// windows (the root window's children) in their stacking order, where each
// is, whether it is mapped, whether it draws at all and where (its bounding
// shape), followed from the server's own notices in the order it sent
// them. A compositing manager stops the notices that tell a window it was
// uncovered (Expose), but never these: every window that comes, goes,
// moves, restacks or changes its shape over another is told here, and the
// gate of a window it may have covered or uncovered starts its wait again.
//
// Each notice gives back where the screen may now show something else:
// where the window was and where it is. A window it knows nothing of (one
// it heard of only in part) may have been anywhere.
//
// Because the server sends its notices in order, the model after the
// notices that came before a press is the screen as the press found it: a
// press is judged here, in memory, with no question to the server. What
// the model can't follow (a notice about a window it never heard of, a
// window restacked over one it doesn't know) makes it lost: until it is
// listed again, every press acts on nothing. What it was told only in part
// (a window whose place or shape the server hasn't said yet) counts as
// drawn over all it may cover.
#pragma once

#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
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
    // The part of it inside `other` (empty when they don't meet).
    Area within(const Area& other) const noexcept;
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
    static constexpr Window kNone = 0;

    WindowsOver() = default;
    // Its stacking order holds places in itself: moved, never copied.
    WindowsOver(const WindowsOver&) = delete;
    WindowsOver& operator=(const WindowsOver&) = delete;
    WindowsOver(WindowsOver&&) = default;
    WindowsOver& operator=(WindowsOver&&) = default;

    // The app's own windows (the ids the server gave it: `base` under
    // `mask`): never drawn over anything of the app's.
    void own(Window base, Window mask) noexcept {
        own_base_ = base;
        own_mask_ = mask;
    }
    bool ours(Window window) const noexcept { return own_mask_ != 0 && (window & ~own_mask_) == own_base_; }

    // The screen's top-level windows as the server listed them, from the
    // bottom up: all it knew before is forgotten, and it follows again.
    // Each may be anywhere until `placed`.
    Changed listed(std::span<const Window> bottom_up);
    // What the server said of one since: where it is (`border` wide inside
    // `area`), whether mapped, and whether it draws (an input-only window
    // draws nothing).
    Changed placed(Window window, Area area, int border, bool mapped, bool draws = true);
    // Listed on top and placed at once (as first listed, for tests).
    void known(Window window, Area area, bool mapped);
    // Lost: what it was told can't be followed. Everything it tells from
    // now on may be anywhere, and every press acts on nothing, until
    // listed again.
    void lose() noexcept { following_ = false; }
    bool following() const noexcept { return following_; }

    // Made, on top (unmapped: it shows nothing yet).
    Changed created(Window window, Area area, int border = 0);
    Changed mapped(Window window);
    Changed unmapped(Window window);
    // Moved, resized or restacked: to `area`, just above `above` (kNone:
    // at the bottom).
    Changed configured(Window window, Area area, Window above, int border = 0);
    // Moved as its parent was resized.
    Changed moved(Window window, int x, int y);
    // Raised to the top, or lowered to the bottom.
    Changed circulated(Window window, bool on_top);
    // Its bounding shape changed: unshaped (its rectangle again), or
    // shaped within `extents` (from its origin, inside its border), where
    // it draws being still to come (`shaped`).
    Changed reshaped(Window window, bool shaped, Area extents);
    // Where it draws, as the server said once it was reshaped: these
    // rectangles from its origin.
    void shaped(Window window, std::vector<Area> rectangles);
    // Destroyed, or made the child of another window.
    Changed left(Window window);
    // Made a top-level window from the child of another (on top, unmapped,
    // its size unknown).
    Changed arrived(Window window);

    // One of the app's windows, made the child of `parent`: what it shows
    // stands in the top-level window that holds `parent`, when known.
    void nested(Window ours, Window parent);
    // That top-level window, found.
    void inside(Window ours, Window top);
    // The top-level window `window` of the app's shows in: itself, the one
    // that holds it, or none while unknown.
    std::optional<Window> top_of(Window window) const;
    bool knows(Window window) const { return windows_.contains(window); }
    // Where `window` may show now (anywhere when unknown).
    Changed where(Window window) const;

    // Whether another window is drawn over what a press on the app's
    // `window` acts on: the point `at` (when it has one), and the words the
    // window shows there (its texts and controls, each on the screen). A
    // press acts only on what the person could see: any viewable window
    // stacked above it whose shape meets the point or any of the words
    // makes it act on nothing, whatever input that window takes. So does a
    // window it only knows in part, and a model that is lost or doesn't
    // know where `window` shows.
    bool covers(Window window, std::optional<Area> at, std::span<const Area> words) const;

    std::size_t size() const noexcept { return windows_.size(); }

private:
    struct Placed {
        Area area;
        int border = 0;
        // Whether `area` is the window's (false: it may be anywhere).
        bool placed = false;
        // Whether mapped; none until the server said.
        std::optional<bool> mapped;
        bool draws = true;
        // Where it draws, from its origin: none for all of it.
        std::optional<std::vector<Area>> shape;
        // Reshaped, and where is still to come: within these extents.
        std::optional<Area> reshaping;
        // Its place in the stacking order: higher is above.
        std::uint64_t order = 0;
        std::list<Window>::iterator at;
        // The cells of the index it is in, or whether it is among the wide.
        std::vector<std::int64_t> cells;
        bool wide = false;
    };
    // Where a window may show: there, or anywhere when unknown.
    static Changed at(const Placed& placed);
    // Whether it may draw on any of `asked`.
    static bool draws_on(const Placed& placed, std::span<const Area> asked);
    // Stacked just below `before` (end: on top).
    void stack(Window window, Placed& placed, std::list<Window>::iterator before);
    void unstack(Placed& placed);
    // The index: each window that may draw, by the cells of the screen it
    // may draw on, so that a press looks only at those near it.
    void index(Window window, Placed& placed);
    void unindex(Window window, Placed& placed);
    // A notice about a window it doesn't know: lost.
    Changed lost();

    std::unordered_map<Window, Placed> windows_;
    std::list<Window> stack_;
    std::unordered_map<std::int64_t, std::unordered_set<Window>> cells_;
    std::unordered_set<Window> wide_;
    // The app's windows that are children of others, by parent.
    std::unordered_map<Window, Window> parents_;
    Window own_base_ = 0, own_mask_ = 0;
    bool following_ = true;
};

}  // namespace brevant_app::pages::frame
