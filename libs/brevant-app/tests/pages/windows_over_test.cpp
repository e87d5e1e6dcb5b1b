// The screen's top-level windows, followed from the server's notices:
// where each notice may have changed what shows over a window of the app.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "brevant_app/pages/frame/windows_over.hpp"

namespace brevant_app::pages::frame {
namespace {

// The app's window, and a cover over it; somewhere else, away from it.
constexpr Area kDialog{100, 100, 400, 300};
constexpr Area kOver{150, 150, 100, 50};
constexpr Area kAway{600, 500, 100, 50};
constexpr WindowsOver::Window kCover = 7;

TEST(WindowsOver, TellsWhetherAWindowOverTheDialogCameWentMovedOrRestacked) {
    struct Case {
        std::string name;
        std::function<void(WindowsOver&)> before;
        std::function<Changed(WindowsOver&)> notice;
        bool meets;
    };
    const auto mapped_at = [](Area area) {
        return [area](WindowsOver& w) { w.known(kCover, area, true); };
    };
    const auto unmapped_at = [](Area area) {
        return [area](WindowsOver& w) { w.known(kCover, area, false); };
    };
    const auto none = [](WindowsOver&) {};
    const std::vector<Case> cases = {
        {"made: nothing shows yet", none, [](WindowsOver& w) { return w.created(kCover, kOver); }, false},
        {"made, then mapped over it",
         [](WindowsOver& w) { w.created(kCover, kOver); }, [](WindowsOver& w) { return w.mapped(kCover); }, true},
        {"mapped away from it", unmapped_at(kAway), [](WindowsOver& w) { return w.mapped(kCover); }, false},
        {"unmapped from over it", mapped_at(kOver), [](WindowsOver& w) { return w.unmapped(kCover); }, true},
        {"unmapped away from it", mapped_at(kAway), [](WindowsOver& w) { return w.unmapped(kCover); }, false},
        {"moved away from over it", mapped_at(kOver),
         [](WindowsOver& w) { return w.configured(kCover, kAway); }, true},
        {"moved over it", mapped_at(kAway), [](WindowsOver& w) { return w.configured(kCover, kOver); }, true},
        {"restacked where it was, over it", mapped_at(kOver),
         [](WindowsOver& w) { return w.configured(kCover, kOver); }, true},
        {"moved elsewhere away from it", mapped_at(kAway),
         [](WindowsOver& w) { return w.configured(kCover, {700, 0, 50, 50}); }, false},
        {"moved over it while unmapped", unmapped_at(kAway),
         [](WindowsOver& w) { return w.configured(kCover, kOver); }, false},
        {"moved away, then unmapped", [](WindowsOver& w) {
             w.known(kCover, kOver, true);
             w.configured(kCover, kAway);
         },
         [](WindowsOver& w) { return w.unmapped(kCover); }, false},
        {"lowered or raised over it", mapped_at(kOver), [](WindowsOver& w) { return w.circulated(kCover); }, true},
        {"reshaped over it", mapped_at(kOver), [](WindowsOver& w) { return w.reshaped(kCover); }, true},
        {"reshaped unmapped", unmapped_at(kOver), [](WindowsOver& w) { return w.reshaped(kCover); }, false},
        {"destroyed over it", mapped_at(kOver), [](WindowsOver& w) { return w.left(kCover); }, true},
        {"reparented away, unmapped first", [](WindowsOver& w) {
             w.known(kCover, kOver, true);
             w.unmapped(kCover);
         },
         [](WindowsOver& w) { return w.left(kCover); }, false},
        // Heard of only in part: it may have been anywhere.
        {"never heard of, unmapped", none, [](WindowsOver& w) { return w.unmapped(kCover); }, true},
        {"never heard of, moved away", none, [](WindowsOver& w) { return w.configured(kCover, kAway); }, true},
        {"never heard of, restacked", none, [](WindowsOver& w) { return w.circulated(kCover); }, true},
        {"made a top-level window, then mapped", [](WindowsOver& w) { w.arrived(kCover); },
         [](WindowsOver& w) { return w.mapped(kCover); }, true},
        {"made a top-level window, then placed away and mapped", [](WindowsOver& w) {
             w.arrived(kCover);
             w.configured(kCover, kAway);
         },
         [](WindowsOver& w) { return w.mapped(kCover); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsOver windows;
        c.before(windows);
        EXPECT_EQ(c.notice(windows).meets(kDialog), c.meets);
    }
}

TEST(WindowsOver, AreasMeetOnlyWhereTheyShareAPixel) {
    EXPECT_TRUE(kDialog.contains(100, 100));
    EXPECT_TRUE(kDialog.contains(499, 399));
    EXPECT_FALSE(kDialog.contains(500, 250));
    EXPECT_FALSE(kDialog.contains(250, 99));
    EXPECT_TRUE(kDialog.meets({499, 399, 1, 1}));
    EXPECT_FALSE(kDialog.meets({500, 100, 10, 10}));
    EXPECT_FALSE(kDialog.meets({0, 0, 100, 100}));
    EXPECT_FALSE(kDialog.meets({200, 200, 0, 10}));
}

}  // namespace
}  // namespace brevant_app::pages::frame
