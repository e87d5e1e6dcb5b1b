/*
 * Keeps a picture of the top-level windows, with their places, shapes and stacking order, and
 * tells whether one of them draws over given areas above a window. listed starts it from a
 * bottom-up list, and later events update the stack, its order numbers and a grid index together.
 * The handlers return the areas whose cover may have changed, or everywhere when that can't be
 * told. An event that doesn't fit the picture, such as a move of an unknown window, ends the
 * following, and covers then answers true until listed is called again.
 */
#include "brevant_app/pages/frame/windows_over.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace brevant_app::pages::frame {

namespace {

// The index's cells, this many pixels a side; a window over more of them
// than this is looked at by every press.
constexpr int kCell = 256;
// 64 cells are 8 by 8, so a window of 2048 by 2048 pixels lying on cell borders is still indexed
// by cell.
constexpr std::int64_t kMostCells = 64;
// Room left between neighbours in the stacking order.
constexpr std::uint64_t kGap = std::uint64_t{1} << 32;

// Rounds down on both sides of zero: -1 and -256 fall in cell -1, and -257 in cell -2. Plain
// division would put -1 in cell 0, together with 0 to 255.
int cell_of(int pixel) { return pixel >= 0 ? pixel / kCell : -((-pixel + kCell - 1) / kCell); }

// The column goes in the high 32 bits and the row in the low ones. The row passes through an
// unsigned type first, because a negative one widened with its sign would flip the column's bits
// too.
std::int64_t key(int cx, int cy) {
    return (static_cast<std::int64_t>(cx) << 32) ^ static_cast<std::int64_t>(static_cast<std::uint32_t>(cy));
}

// Both ends are included, so a single cell counts as 1. The count is multiplied in 64 bits to keep
// a huge area from overflowing it.
struct Cells {
    int x0, y0, x1, y1;
    std::int64_t count() const { return std::int64_t{x1 - x0 + 1} * (y1 - y0 + 1); }
};

// The last pixel picks the last cell, not the edge past it: x 0 with width 256 ends at pixel 255
// and stays in cell 0. A width or height below 1 counts as 1, so an empty area still has one cell.
Cells cells_of(const Area& area) {
    return {cell_of(area.x), cell_of(area.y), cell_of(area.x + std::max(area.width, 1) - 1),
            cell_of(area.y + std::max(area.height, 1) - 1)};
}

Changed anywhere() { return {true, {}}; }

}  // namespace

// Areas that miss each other or merely touch give a zero width and height.
Area Area::within(const Area& other) const noexcept {
    const int left = std::max(x, other.x), top = std::max(y, other.y);
    const int right = std::min(x + width, other.x + other.width), bottom = std::min(y + height, other.y + other.height);
    if (right <= left || bottom <= top) return {left, top, 0, 0};
    return {left, top, right - left, bottom - top};
}

// Nothing for a window known to be unmapped, everywhere for one whose place hasn't been told.
Changed WindowsOver::at(const Placed& placed) {
    if (placed.mapped == false) return {};
    if (!placed.placed) return anywhere();
    return {false, {placed.area}};
}

// With no place known, any asked area counts as drawn on. During a reshape the new extents stand
// in until shaped brings the rectangles. After that the rectangles decide, or the whole area when
// there is no shape, so a shape with no rectangles draws nowhere.
bool WindowsOver::draws_on(const Placed& placed, std::span<const Area> asked) {
    if (placed.mapped == false || !placed.draws) return false;
    const auto meets = [&](const Area& region) {
        return std::any_of(asked.begin(), asked.end(), [&](const Area& a) { return region.meets(a); });
    };
    if (!placed.placed) return !asked.empty();
    // Shape rectangles count from inside the border. For a window at x 100 with a border of 2, a
    // rectangle at x -2 starts at 100. What reaches past the window's area is cut off.
    const int ox = placed.area.x + placed.border, oy = placed.area.y + placed.border;
    const auto from_origin = [&](const Area& r) {
        return Area{ox + r.x, oy + r.y, r.width, r.height}.within(placed.area);
    };
    if (placed.reshaping) return meets(from_origin(*placed.reshaping));
    if (!placed.shape) return meets(placed.area);
    return std::any_of(placed.shape->begin(), placed.shape->end(),
                       [&](const Area& r) { return meets(from_origin(r)); });
}

// Gives the window a number between its neighbours', so that covers compares two numbers rather
// than walking the list. The window must already have its record in windows_, which the
// renumbering looks up, and must not still be in the list.
void WindowsOver::stack(Window window, Placed& placed, std::list<Window>::iterator before) {
    placed.at = stack_.insert(before, window);
    const auto next = std::next(placed.at);
    const std::uint64_t low = placed.at == stack_.begin() ? 0 : windows_.at(*std::prev(placed.at)).order;
    if (next == stack_.end()) {
        if (low <= std::numeric_limits<std::uint64_t>::max() - kGap) {
            placed.order = low + kGap;
            return;
        }
    } else {
        const std::uint64_t high = windows_.at(*next).order;
        // A number strictly between needs a difference of at least 2: 4 and 6 give 5, 4 and 5 have
        // none. A fresh gap of 2^32 takes 32 halvings at one spot before the renumbering.
        if (high - low >= 2) {
            placed.order = low + (high - low) / 2;
            return;
        }
    }
    // No room left here: numbered again, evenly.
    std::uint64_t order = 0;
    for (const Window w : stack_) windows_.at(w).order = order += kGap;
}

void WindowsOver::unstack(Placed& placed) { stack_.erase(placed.at); }

void WindowsOver::unindex(Window window, Placed& placed) {
    // Goes by the cells noted when the window was indexed, because its area has often been changed
    // already by the time index calls this.
    for (const auto cell : placed.cells) {
        const auto found = cells_.find(cell);
        if (found == cells_.end()) continue;
        found->second.erase(window);
        // Empty cells are dropped, since covers weighs the size of cells_ against the cells of an
        // area.
        if (found->second.empty()) cells_.erase(found);
    }
    placed.cells.clear();
    if (placed.wide) wide_.erase(window);
    placed.wide = false;
}

// Windows for which ours holds, and ones that don't draw or are unmapped, go in neither cells_ nor
// wide_, so covers doesn't see them. One with no known place goes in wide_, to be looked at each
// time.
void WindowsOver::index(Window window, Placed& placed) {
    unindex(window, placed);
    if (ours(window) || !placed.draws || placed.mapped == false) return;
    const Cells cells = cells_of(placed.area);
    if (!placed.placed || cells.count() > kMostCells) {
        placed.wide = true;
        wide_.insert(window);
        return;
    }
    for (int cx = cells.x0; cx <= cells.x1; ++cx)
        for (int cy = cells.y0; cy <= cells.y1; ++cy) {
            placed.cells.push_back(key(cx, cy));
            cells_[key(cx, cy)].insert(window);
        }
}

// The old records stay as they are; listed clears them when it starts the picture over.
Changed WindowsOver::lost() {
    following_ = false;
    return anywhere();
}

// Each window goes on top of those before it, and one listed twice keeps its first position. Their
// places come later, through placed.
Changed WindowsOver::listed(std::span<const Window> bottom_up) {
    windows_.clear();
    stack_.clear();
    cells_.clear();
    wide_.clear();
    following_ = true;
    for (const Window w : bottom_up) {
        if (windows_.contains(w)) continue;
        auto& placed = windows_[w];
        stack(w, placed, stack_.end());
        index(w, placed);
    }
    return anywhere();
}

Changed WindowsOver::placed(Window window, Area area, int border, bool mapped, bool draws) {
    const auto found = windows_.find(window);
    // Gone before the server answered: its going told.
    if (!following_ || found == windows_.end()) return {};
    auto& placed = found->second;
    // Worked out before the record changes, so the result holds the place the window leaves as
    // well as the one it takes. configured and moved do the same.
    Changed was = at(placed);
    placed.area = area;
    placed.border = border;
    placed.placed = true;
    placed.mapped = mapped;
    placed.draws = draws;
    index(window, placed);
    if (mapped) was.areas.push_back(area);
    return was;
}

void WindowsOver::known(Window window, Area area, bool mapped) {
    if (const auto found = windows_.find(window); found != windows_.end()) left(window);
    auto& placed = windows_[window];
    placed.area = area;
    placed.placed = true;
    placed.mapped = mapped;
    stack(window, placed, stack_.end());
    index(window, placed);
}

// A new window starts unmapped at the top of the stack, so nothing on screen changes and the index
// waits for mapped. A record still held under the same id is dropped first.
Changed WindowsOver::created(Window window, Area area, int border) {
    if (!following_) return anywhere();
    if (windows_.contains(window)) left(window);
    auto& placed = windows_[window];
    placed.area = area;
    placed.border = border;
    placed.placed = true;
    placed.mapped = false;
    stack(window, placed, stack_.end());
    return {};
}

Changed WindowsOver::mapped(Window window) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    found->second.mapped = true;
    index(window, found->second);
    return at(found->second);
}

Changed WindowsOver::unmapped(Window window) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    Changed was = at(found->second);
    found->second.mapped = false;
    index(window, found->second);
    return was;
}

// above names the window directly beneath this one, and kNone puts it at the bottom. An unknown
// neighbour, or the window itself, doesn't fit the picture.
Changed WindowsOver::configured(Window window, Area area, Window above, int border) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end() || above == window || (above != kNone && !windows_.contains(above)))
        return lost();
    auto& placed = found->second;
    Changed was = at(placed);
    placed.area = area;
    placed.border = border;
    placed.placed = true;
    // Taken out before the new position is looked up: if it already sat directly over above, the
    // next entry would be the window itself.
    unstack(placed);
    stack(window, placed, above == kNone ? stack_.begin() : std::next(windows_.at(above).at));
    index(window, placed);
    if (placed.mapped != false) was.areas.push_back(area);
    return was;
}

Changed WindowsOver::moved(Window window, int x, int y) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    auto& placed = found->second;
    Changed was = at(placed);
    placed.area.x = x;
    placed.area.y = y;
    index(window, placed);
    if (placed.placed && placed.mapped != false) was.areas.push_back(placed.area);
    return was;
}

// The index needs no update: it holds no order, and covers reads the order numbers when asked.
Changed WindowsOver::circulated(Window window, bool on_top) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    unstack(found->second);
    stack(window, found->second, on_top ? stack_.end() : stack_.begin());
    return at(found->second);
}

// The index goes by the window's whole area, so neither this nor shaped touches it.
Changed WindowsOver::reshaped(Window window, bool shaped, Area extents) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    auto& placed = found->second;
    if (shaped) {
        placed.reshaping = extents;
    } else {
        placed.shape.reset();
        placed.reshaping.reset();
    }
    return at(placed);
}

// Rectangles for a window that has gone in the meantime are ignored, not taken as a sign that the
// picture is lost.
void WindowsOver::shaped(Window window, std::vector<Area> rectangles) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return;
    found->second.shape = std::move(rectangles);
    found->second.reshaping.reset();
}

Changed WindowsOver::left(Window window) {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return lost();
    Changed was = at(found->second);
    unindex(window, found->second);
    unstack(found->second);
    windows_.erase(found);
    return was;
}

Changed WindowsOver::arrived(Window window) {
    if (!following_) return anywhere();
    if (windows_.contains(window)) left(window);
    // Reparenting unmaps a mapped window first and maps it again after:
    // its map tells where it shows.
    auto& placed = windows_[window];
    placed.mapped = false;
    stack(window, placed, stack_.end());
    parents_.erase(window);
    return {};
}

void WindowsOver::nested(Window ours, Window parent) { parents_[ours] = parent; }

void WindowsOver::inside(Window ours, Window top) { parents_[ours] = top; }

// Looks one step up and no further, so parents_ has to name the top-level window itself.
std::optional<WindowsOver::Window> WindowsOver::top_of(Window window) const {
    if (windows_.contains(window)) return window;
    const auto found = parents_.find(window);
    if (found != parents_.end() && windows_.contains(found->second)) return found->second;
    return std::nullopt;
}

Changed WindowsOver::where(Window window) const {
    const auto found = windows_.find(window);
    if (!following_ || found == windows_.end()) return anywhere();
    return at(found->second);
}

// In doubt the answer is covered: when not following, or when no top-level window is known for
// this one. With no area of any size to ask about, the answer is not covered.
bool WindowsOver::covers(Window window, std::optional<Area> at, std::span<const Area> words) const {
    if (!following_) return true;
    const auto top = top_of(window);
    if (!top) return true;
    const std::uint64_t order = windows_.at(*top).order;
    std::vector<Area> asked(words.begin(), words.end());
    if (at) asked.push_back(*at);
    std::erase_if(asked, [](const Area& a) { return a.width <= 0 || a.height <= 0; });
    if (asked.empty()) return false;
    // A cell is coarser than a window, so the index only narrows the search. Each window found
    // must still be higher in the stack and draw on an asked area.
    const auto over = [&](Window w) {
        const auto& placed = windows_.at(w);
        return placed.order > order && draws_on(placed, asked);
    };
    if (std::any_of(wide_.begin(), wide_.end(), over)) return true;
    for (const auto& area : asked) {
        const Cells cells = cells_of(area);
        // When the area spans more cells than are in use, going through the used ones is shorter.
        // That also meets windows far from the area, which over turns down.
        if (cells.count() > std::int64_t(cells_.size())) {
            for (const auto& [cell, in] : cells_)
                if (std::any_of(in.begin(), in.end(), over)) return true;
            continue;
        }
        for (int cx = cells.x0; cx <= cells.x1; ++cx)
            for (int cy = cells.y0; cy <= cells.y1; ++cy) {
                const auto found = cells_.find(key(cx, cy));
                if (found != cells_.end() && std::any_of(found->second.begin(), found->second.end(), over))
                    return true;
            }
    }
    return false;
}

}  // namespace brevant_app::pages::frame
