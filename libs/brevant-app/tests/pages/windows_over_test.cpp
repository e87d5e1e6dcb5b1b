// The screen's top-level windows, followed from the server's notices:
// where each notice may have changed what shows over a window of the app.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "brevant_app/pages/frame/windows_over.hpp"

namespace brevant_app::pages::frame {
namespace {

// The app's window, and a cover over it; somewhere else, away from it.
constexpr Area kDialog{100, 100, 400, 300};
// Spans x 150 to 249 and y 150 to 199, wholly inside kDialog, which spans x 100 to 499 and y 100
// to 399.
constexpr Area kOver{150, 150, 100, 50};
// Starts at x 600 and y 500, past kDialog's right edge and its bottom edge, so the two share no
// pixel.
constexpr Area kAway{600, 500, 100, 50};
constexpr WindowsOver::Window kCover = 7;
// At the bottom of the stack, somewhere else.
constexpr WindowsOver::Window kBelow = 5;

// Each case starts from a fresh WindowsOver, brings it to a known state with `before`, then gives
// it one notice. The Changed that the notice returns is asked whether it meets kDialog, so a wrong
// answer points at that notice alone.
TEST(WindowsOver, TellsWhetherAWindowOverTheDialogCameWentMovedOrRestacked) {
    struct Case {
        std::string name;
        // What the notices in here return is dropped; only the result of `notice` is judged.
        std::function<void(WindowsOver&)> before;
        std::function<Changed(WindowsOver&)> notice;
        bool meets;
    };
    // known gives the place and whether it is mapped in one call, so a case starts with nothing
    // about kCover left to guess.
    const auto mapped_at = [](Area area) {
        return [area](WindowsOver& w) { w.known(kCover, area, true); };
    };
    const auto unmapped_at = [](Area area) {
        return [area](WindowsOver& w) { w.known(kCover, area, false); };
    };
    // Leaves kCover unknown, which the "never heard of" cases rely on: they expect true even for a
    // move to kAway, since the place it left is unknown.
    const auto none = [](WindowsOver&) {};
    // A mapped window's move counts if either its old or its new place meets the dialog: kOver to
    // kAway is true, kAway to kOver is true, kAway to {700, 0, 50, 50} is false. A restack in
    // place counts too, as the order over the dialog may differ. While unmapped, neither a move
    // nor a new shape counts.
    const std::vector<Case> cases = {
        {"made: nothing shows yet", none, [](WindowsOver& w) { return w.created(kCover, kOver); }, false},
        {"made, then mapped over it",
         [](WindowsOver& w) { w.created(kCover, kOver); }, [](WindowsOver& w) { return w.mapped(kCover); }, true},
        {"mapped away from it", unmapped_at(kAway), [](WindowsOver& w) { return w.mapped(kCover); }, false},
        {"unmapped from over it", mapped_at(kOver), [](WindowsOver& w) { return w.unmapped(kCover); }, true},
        {"unmapped away from it", mapped_at(kAway), [](WindowsOver& w) { return w.unmapped(kCover); }, false},
        {"moved away from over it", mapped_at(kOver),
         [](WindowsOver& w) { return w.configured(kCover, kAway, kBelow); }, true},
        {"moved over it", mapped_at(kAway), [](WindowsOver& w) { return w.configured(kCover, kOver, kBelow); }, true},
        {"restacked where it was, over it", mapped_at(kOver),
         [](WindowsOver& w) { return w.configured(kCover, kOver, kBelow); }, true},
        {"moved elsewhere away from it", mapped_at(kAway),
         [](WindowsOver& w) { return w.configured(kCover, {700, 0, 50, 50}, kBelow); }, false},
        {"moved over it while unmapped", unmapped_at(kAway),
         [](WindowsOver& w) { return w.configured(kCover, kOver, kBelow); }, false},
        {"moved away, then unmapped", [](WindowsOver& w) {
             w.known(kCover, kOver, true);
             // Replaces the remembered place, so the unmap that follows is judged at kAway and not
             // at kOver, where the window used to be.
             w.configured(kCover, kAway, kBelow);
         },
         [](WindowsOver& w) { return w.unmapped(kCover); }, false},
        {"lowered or raised over it", mapped_at(kOver), [](WindowsOver& w) { return w.circulated(kCover, true); }, true},
        {"reshaped over it", mapped_at(kOver), [](WindowsOver& w) { return w.reshaped(kCover, true, {0, 0, 10, 10}); }, true},
        {"reshaped unmapped", unmapped_at(kOver), [](WindowsOver& w) { return w.reshaped(kCover, true, {0, 0, 10, 10}); }, false},
        {"destroyed over it", mapped_at(kOver), [](WindowsOver& w) { return w.left(kCover); }, true},
        {"reparented away, unmapped first", [](WindowsOver& w) {
             w.known(kCover, kOver, true);
             // This notice already tells of the change over the dialog. The window shows nowhere
             // afterwards, so its leaving must not tell of it again.
             w.unmapped(kCover);
         },
         [](WindowsOver& w) { return w.left(kCover); }, false},
        // Heard of only in part: it may have been anywhere.
        {"never heard of, unmapped", none, [](WindowsOver& w) { return w.unmapped(kCover); }, true},
        {"never heard of, moved away", none, [](WindowsOver& w) { return w.configured(kCover, kAway, kBelow); }, true},
        {"never heard of, restacked", none, [](WindowsOver& w) { return w.circulated(kCover, true); }, true},
        {"made a top-level window, then mapped", [](WindowsOver& w) { w.arrived(kCover); },
         [](WindowsOver& w) { return w.mapped(kCover); }, true},
        {"made a top-level window, then placed away and mapped", [](WindowsOver& w) {
             w.arrived(kCover);
             // arrived says nothing of where the window is, and the case before expects mapping it
             // then to count as over the dialog. Here the place is filled in first, so mapping is
             // judged at kAway.
             w.configured(kCover, kAway, kBelow);
         },
         [](WindowsOver& w) { return w.mapped(kCover); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsOver windows;
        // The configured cases put kCover just above kBelow, so kBelow has to be known beforehand.
        // It lies at kAway and so can't meet the dialog itself.
        windows.known(kBelow, kAway, true);
        c.before(windows);
        EXPECT_EQ(c.notice(windows).meets(kDialog), c.meets);
    }
}

// An area holds its left and top edges but not x + width or y + height. These checks sit on either
// side of those edges, where an off-by-one would show.
TEST(WindowsOver, AreasMeetOnlyWhereTheyShareAPixel) {
    EXPECT_TRUE(kDialog.contains(100, 100));
    // The last pixel inside: 100 + 400 - 1 = 499 and 100 + 300 - 1 = 399.
    EXPECT_TRUE(kDialog.contains(499, 399));
    // y 250 is well inside, so only x decides: 500 is the first column past the right edge.
    EXPECT_FALSE(kDialog.contains(500, 250));
    EXPECT_FALSE(kDialog.contains(250, 99));
    // A single pixel on the far corner is enough to meet.
    EXPECT_TRUE(kDialog.meets({499, 399, 1, 1}));
    EXPECT_FALSE(kDialog.meets({500, 100, 10, 10}));
    // Ends at pixel 99, 99, so it touches the dialog's corner without sharing a pixel.
    EXPECT_FALSE(kDialog.meets({0, 0, 100, 100}));
    // Its corner is inside the dialog, but with no width it has no pixel to share.
    EXPECT_FALSE(kDialog.meets({200, 200, 0, 10}));
}

// The app's windows (ids the server gave it) and others'.
constexpr WindowsOver::Window kApp = 0x200001, kOwnBase = 0x200000, kOwnMask = 0x1fffff;
// Neither id has kOwnBase's bits, so both count as others' windows, while kApp + 1 counts as the
// app's own.
constexpr WindowsOver::Window kOther = 9, kFrame = 11;
// A press in the middle of kOver, and the dialog's words, away from it.
constexpr Area kPoint{200, 175, 1, 1};
// Covers y 300 to 339, while kOver ends at y 199, so a window can cover the press or the words
// without touching the other.
constexpr Area kWords{120, 300, 300, 40};

// The app's window over kDialog, with `bottom_up` around it, each placed
// where given and mapped.
WindowsOver screen(const std::vector<std::pair<WindowsOver::Window, Area>>& bottom_up) {
    WindowsOver windows;
    windows.own(kOwnBase, kOwnMask);
    std::vector<WindowsOver::Window> listed;
    for (const auto& [w, area] : bottom_up) listed.push_back(w);
    // Gives the order only, bottom first. A window listed but not yet placed counts as covering
    // anything below it, so the places have to follow.
    windows.listed(listed);
    for (const auto& [w, area] : bottom_up) windows.placed(w, area, 0, true);
    return windows;
}

TEST(WindowsOver, APressActsOnNothingWhereAWindowStackedAboveIsDrawn) {
    struct Case {
        std::string name;
        std::function<WindowsOver()> make;
        // Whether kWords is asked about along with the press; a window over either one is then
        // enough to cover.
        bool words;
        bool covered;
    };
    // Most cases start from one of these two stacks, which differ only in order: with kCover at
    // kOver in both, the answer is true for the first and false for the second.
    const auto app_then_cover = [] { return screen({{kApp, kDialog}, {kCover, kOver}}); };
    const auto cover_then_app = [] { return screen({{kCover, kOver}, {kApp, kDialog}}); };
    const std::vector<Case> cases = {
        {"a window above, over the point", app_then_cover, false, true},
        {"the same window below", cover_then_app, false, false},
        {"a window above, away from the point", [=] { return screen({{kApp, kDialog}, {kCover, kAway}}); }, false,
         false},
        {"a window above, unmapped", [=] {
             auto w = app_then_cover();
             w.unmapped(kCover);
             return w;
         },
         false, false},
        {"an input-only window above", [=] {
             auto w = app_then_cover();
             // Placed again at the same spot and still mapped; only the last argument differs. An
             // input-only window draws nothing, so it hides nothing.
             w.placed(kCover, kOver, 0, true, false);
             return w;
         },
         false, false},
        {"restacked just above a window below the app (Configure's sibling)", [=] {
             auto w = screen({{kOther, kAway}, {kApp, kDialog}, {kCover, kOver}});
             // The stack becomes kOther, kCover, kApp from the bottom up. The place is unchanged,
             // so the order alone turns the answer to false.
             w.configured(kCover, kOver, kOther);
             return w;
         },
         false, false},
        {"restacked to the bottom (no sibling)", [=] {
             auto w = app_then_cover();
             // kNone as the sibling means there is nothing beneath it, so the window goes to the
             // bottom, not the top.
             w.configured(kCover, kOver, WindowsOver::kNone);
             return w;
         },
         false, false},
        {"restacked just above the app's window", [=] {
             auto w = cover_then_app();
             w.configured(kCover, kOver, kApp);
             return w;
         },
         false, true},
        {"raised to the top (Circulate)", [=] {
             auto w = cover_then_app();
             w.circulated(kCover, true);
             return w;
         },
         false, true},
        {"lowered to the bottom (Circulate)", [=] {
             auto w = app_then_cover();
             w.circulated(kCover, false);
             return w;
         },
         false, false},
        {"reparented into the root, mapped, its place still to come", [=] {
             auto w = screen({{kApp, kDialog}});
             w.arrived(kCover);
             // It has joined on top of the stack and shows, but where is unknown, so it is taken
             // to cover the press until placed.
             w.mapped(kCover);
             return w;
         },
         false, true},
        {"reparented into the root, then placed away", [=] {
             auto w = screen({{kApp, kDialog}});
             w.arrived(kCover);
             w.mapped(kCover);
             w.placed(kCover, kAway, 0, true);
             return w;
         },
         false, false},
        {"a window above destroyed, or reparented out of the root", [=] {
             auto w = app_then_cover();
             w.left(kCover);
             return w;
         },
         false, false},
        {"made and mapped above it", [=] {
             auto w = screen({{kApp, kDialog}});
             // A new window goes on top and its place comes with the notice, so mapping it is all
             // that is left before it covers.
             w.created(kCover, kOver);
             w.mapped(kCover);
             return w;
         },
         false, true},
        {"shaped with a hole at the point", [=] {
             auto w = app_then_cover();
             w.reshaped(kCover, true, {0, 0, 100, 50});
             // Shapes are measured from the window's own corner: the press at 200, 175 is 50, 25
             // inside kOver. These two strips fill rows 0 to 19 and 30 to 49, so row 25 falls in
             // the gap.
             w.shaped(kCover, {{0, 0, 100, 20}, {0, 30, 100, 20}});
             return w;
         },
         false, false},
        {"shaped, drawn at the point", [=] {
             auto w = app_then_cover();
             w.reshaped(kCover, true, {0, 0, 100, 50});
             // Spans columns 40 to 59 and rows 20 to 29, which holds the press at 50, 25.
             w.shaped(kCover, {{40, 20, 20, 10}});
             return w;
         },
         false, true},
        {"reshaped, where it draws still to come: all its extents", [=] {
             auto w = app_then_cover();
             w.reshaped(kCover, true, {0, 0, 100, 20});
             w.shaped(kCover, {{0, 0, 100, 20}});
             // The strips known so far belong to the old shape and no longer count. Until new ones
             // come the whole of the new extents does: rows 20 to 29, which hold row 25.
             w.reshaped(kCover, true, {0, 20, 100, 10});
             return w;
         },
         false, true},
        {"shaped, then unshaped", [=] {
             auto w = app_then_cover();
             w.reshaped(kCover, true, {0, 0, 100, 50});
             w.shaped(kCover, {});
             // The empty list before this left the window drawing nothing. With its shape taken
             // off, it draws over its whole area again.
             w.reshaped(kCover, false, {0, 0, 100, 50});
             return w;
         },
         false, true},
        {"a window above over the words, away from the point",
         [=] { return screen({{kApp, kDialog}, {kCover, {150, 310, 20, 10}}}); }, true, true},
        {"the same window below the words",
         [=] { return screen({{kCover, {150, 310, 20, 10}}, {kApp, kDialog}}); }, true, false},
        {"a window above, away from the point and the words",
         [=] { return screen({{kApp, kDialog}, {kCover, {150, 360, 20, 10}}}); }, true, false},
        {"the app's own window above", [=] { return screen({{kApp, kDialog}, {kApp + 1, kOver}}); }, true, false},
        {"listed, where each is still to come", [=] {
             WindowsOver w;
             w.own(kOwnBase, kOwnMask);
             const std::vector<WindowsOver::Window> listed{kApp, kCover};
             w.listed(listed);
             return w;
         },
         false, true},
        {"the app's window in a frame, under a window above the frame", [=] {
             auto w = screen({{kFrame, kDialog}, {kCover, kOver}});
             // kApp is not in the stack itself, so the frame's position stands for it: kCover is
             // above kFrame and therefore above the app.
             w.nested(kApp, kFrame);
             return w;
         },
         false, true},
        {"the app's window in a frame, above the window", [=] {
             auto w = screen({{kCover, kOver}, {kFrame, kDialog}});
             w.nested(kApp, kFrame);
             return w;
         },
         false, false},
        {"the app's window in a window whose top-level window is still to be found", [=] {
             auto w = screen({{kCover, kOver}, {kFrame, kDialog}});
             // 77 is not in the stack, so the app's height in it can't be told. The answer is
             // covered, although kCover is really below the frame.
             w.nested(kApp, 77);
             return w;
         },
         false, true},
        {"... and found", [=] {
             auto w = screen({{kCover, kOver}, {kFrame, kDialog}});
             w.nested(kApp, 77);
             // Names the top-level window that holds the app, which settles the order: kCover is
             // below kFrame, so the press is clear.
             w.inside(kApp, kFrame);
             return w;
         },
         false, false},
        // What it can't place: lost until listed again.
        {"a notice about a window it never heard of", [=] {
             auto w = cover_then_app();
             // kOther was never listed, so the stack kept here no longer matches the screen. From
             // then on the answer is covered, even with kCover below the app.
             w.mapped(kOther);
             return w;
         },
         false, true},
        {"restacked above a window it never heard of", [=] {
             auto w = cover_then_app();
             // kAway alone would clear the press, but the sibling is unknown, so the order is lost
             // and the answer stays covered.
             w.configured(kCover, kAway, kOther);
             return w;
         },
         false, true},
        {"lost, then listed again", [=] {
             auto w = cover_then_app();
             w.mapped(kOther);
             const std::vector<WindowsOver::Window> listed{kCover, kApp};
             // A full list replaces the lost stack. The places are given again after it, as they
             // are after a first list.
             w.listed(listed);
             w.placed(kCover, kOver, 0, true);
             w.placed(kApp, kDialog, 0, true);
             return w;
         },
         false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const WindowsOver windows = c.make();
        const std::vector<Area> words = c.words ? std::vector<Area>{kWords} : std::vector<Area>{};
        EXPECT_EQ(windows.covers(kApp, kPoint, words), c.covered);
    }
}

// Thousands of windows, moved, restacked, mapped and unmapped at random:
// the index answers as a look at every window would.
TEST(WindowsOver, TheIndexAnswersAsEveryWindowLookedAtWould) {
    // A fixed seed, and % in place of a library distribution, give the same run everywhere, so a
    // failing round can be repeated. Values in braces are evaluated left to right, which keeps the
    // draws in order too.
    std::mt19937 random(7);
    // Gives 0 to below - 1; `below` must be above zero.
    const auto any = [&](int below) { return static_cast<int>(random() % static_cast<unsigned>(below)); };
    constexpr int kMany = 2000;
    WindowsOver windows;
    windows.own(kOwnBase, kOwnMask);
    struct Seen {
        Area area;
        bool mapped;
    };
    // Kept beside it: from the bottom up.
    std::vector<std::pair<WindowsOver::Window, Seen>> stack;
    std::vector<WindowsOver::Window> listed;
    for (int i = 0; i < kMany; ++i) listed.push_back(static_cast<WindowsOver::Window>(100 + i));
    // Ids 100 to 2099 are others' windows. The app goes in the middle, with 1000 below it and 1000
    // above, so the order matters as much as the place.
    listed.insert(listed.begin() + kMany / 2, kApp);
    windows.listed(listed);
    for (const auto w : listed) {
        // Some wide enough to be looked at by every press.
        // A few bands across the screen, wide enough to be looked at by
        // every press.
        const bool wide = w % 499 == 0;
        // Ids 499, 998, 1497 and 1996 start as bands from x -8000 to 8399, past both ends of the
        // range presses are drawn from. The rest start at most 60 pixels a side, and about two in
        // three are mapped.
        const Seen seen = wide ? Seen{{-8000, any(1200) - 400, 16400, 300}, true}
                               : Seen{{any(4000) - 1000, any(3000) - 1000, 1 + any(60), 1 + any(60)}, any(3) != 0};
        windows.placed(w, seen.area, 0, seen.mapped);
        stack.emplace_back(w, seen);
    }
    // A plain search from the bottom. It gives the stack's size for a missing id, but kApp is
    // never removed, so it is found.
    const auto index_of = [&](WindowsOver::Window w) {
        return std::find_if(stack.begin(), stack.end(), [&](const auto& e) { return e.first == w; }) - stack.begin();
    };
    std::array<int, 2> answers{};
    for (int round = 0; round < 3000; ++round) {
        const auto i = static_cast<std::size_t>(any(static_cast<int>(stack.size())));
        const auto w = stack[i].first;
        // The app's window stays put, since the question is asked about it. Drawing it skips the
        // change, but the round still compares answers.
        if (w != kApp) {
            switch (any(4)) {
                case 0: {
                    // Moved, and put just above another (or at the bottom).
                    const Area to{any(3000) - 500, any(2000) - 500, 1 + any(400), 1 + any(400)};
                    auto seen = stack[i].second;
                    seen.area = to;
                    // Taken out before the new spot is drawn, so that it can't be picked as its
                    // own sibling and `at` counts only the others.
                    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
                    const int at = any(static_cast<int>(stack.size()) + 1);
                    // With `at` 3 the window goes above stack[2] and is inserted at index 3, right
                    // after it. With 0 there is nothing beneath it, hence kNone.
                    const auto above = at == 0 ? WindowsOver::kNone : stack[static_cast<std::size_t>(at - 1)].first;
                    windows.configured(w, to, above);
                    stack.insert(stack.begin() + at, {w, seen});
                    break;
                }
                case 1: {
                    const bool top = any(2) == 0;
                    // A copy, because the erase below would leave a reference to the entry
                    // pointing at another window.
                    auto entry = stack[i];
                    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
                    stack.insert(top ? stack.end() : stack.begin(), entry);
                    windows.circulated(w, top);
                    break;
                }
                case 2:
                    stack[i].second.mapped = !stack[i].second.mapped;
                    if (stack[i].second.mapped) {
                        windows.mapped(w);
                    } else {
                        windows.unmapped(w);
                    }
                    break;
                default:
                    // Gone for good, as nothing adds windows back. About a quarter of 3000 rounds
                    // land here, some 750 of 2000 windows, so plenty remain to the end.
                    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(i));
                    windows.left(w);
                    break;
            }
        }
        // Once lost, covers would answer true whatever the stack. All the windows named here were
        // listed, so that must not happen.
        ASSERT_TRUE(windows.following());
        // A press somewhere on the app's window, with words or none.
        const Area at{any(1200) - 100, any(900) - 100, 1, 1};
        const std::vector<Area> words =
            any(2) == 0 ? std::vector<Area>{} : std::vector<Area>{{any(1000), any(800), 1 + any(300), 1 + any(60)}};
        bool looked = false;
        // The slow answer: only windows above the app count, so the walk starts one past it and
        // goes to the top.
        for (auto e = stack.begin() + index_of(kApp) + 1; e != stack.end(); ++e) {
            if (!e->second.mapped) continue;
            if (e->second.area.meets(at)) looked = true;
            for (const auto& word : words)
                if (e->second.area.meets(word)) looked = true;
        }
        // Only the app's order matters, not its area, which is small and random and often nowhere
        // near the press.
        ASSERT_EQ(windows.covers(kApp, at, words), looked) << "round " << round;
        ++answers[looked ? 1 : 0];
    }
    // Both answers, many times each.
    EXPECT_GT(answers[0], 300);
    // If nearly all rounds had one answer, a covers that returned it every time could pass the
    // comparison above.
    EXPECT_GT(answers[1], 300);
}

}  // namespace
}  // namespace brevant_app::pages::frame
