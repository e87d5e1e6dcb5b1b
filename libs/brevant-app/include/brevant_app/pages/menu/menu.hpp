// The menu-bar icon's panel and the icon's own behaviour: which tag and
// status line the helper's status and the Mac's arming give, which rows
// show and which are enabled, what each row does, what the icon watches
// in the panel model, and which window opens at launch. The widgets that
// draw these live with the program.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/arming/arming_machine.hpp"
#include "brevant_app/helper/sockets.hpp"
#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/pages/group_window/group_window.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/pages/windows.hpp"

namespace brevant_app::panel {
class PanelModel;
}
namespace brevant_app::setup {
class SetupModel;
}

namespace brevant_app::pages::menu {

using Status = helper::HelperStatus::Kind;
using Arming = arming::ArmingMachine::State;

inline constexpr std::string_view kStrictNote =
    "A finger added while Brevant isn't running means pairing this Mac again.";

// The header's tag: NOT SET UP, PAIRING, PAIRED or BUSY.
theme::TagKind status_tag(Status status) noexcept;
// The one line under the header, the first that applies.
std::string status_line(Status status, Arming arming, const std::optional<std::string>& key_problem);

// Whether the setup window opens at launch, from the status read then.
bool opens_setup_at_launch(Status status) noexcept;

// One row of the panel: a plain full-width button.
struct MenuRow {
    std::string title;
    std::function<void()> action;
    bool hovering = false;
    bool enabled = true;

    static constexpr theme::Type type{theme::Face::GeistRegular, 13, theme::TextStyle::Footnote, 0};
    static constexpr double corner = 6;
    // The white wash under the pointer.
    static constexpr double hover_opacity = 0.08;

    theme::Colour text_colour() const noexcept { return enabled ? theme::ink : theme::muted; }
    // White at this opacity over the panel; 0 (clear) unless an enabled
    // row is under the pointer.
    double wash_opacity() const noexcept { return enabled && hovering ? hover_opacity : 0.0; }
    // A click, Return or Space: runs the action only while enabled.
    void press() const;
};

// The panel's rows, in order.
enum class RowKind : std::uint8_t { devices, setup, touchID, strict, copy, quit };

// What the panel shows depends on.
struct State {
    Status status = Status::unknown;
    Arming arming = Arming::ready;
    std::optional<std::string> key_problem;
    bool strict = false;
    // The Mac has Touch ID.
    bool touch_id = false;
    // The PATH line was copied since the panel last came on screen.
    bool copied = false;
};

struct RowShown {
    RowKind kind = RowKind::devices;
    std::string title;
    bool enabled = true;
    bool operator==(const RowShown&) const = default;
};

// The rows shown, in order.
std::vector<RowShown> rows(const State& state);
// The note under the "Only fingers enrolled now" row, while it shows and
// `strict` is on.
std::optional<std::string> strict_note(const State& state);

// The panel that drops from the icon, 300 wide, on paper to its edges,
// always light.
class MenuPanel {
public:
    static constexpr int width = 300;
    static constexpr double wordmark_size = 16;
    static constexpr theme::Type status_type{theme::Face::GeistRegular, 16, theme::TextStyle::Body, 0};
    static constexpr theme::Type note_type{theme::Face::GeistRegular, 12, theme::TextStyle::Footnote, 0};
    static constexpr double hairline = 1;
    static constexpr double row_spacing = 2;

    // Every reference outlives the panel. `quit` ends the app.
    MenuPanel(setup::SetupModel& model, Windows& windows, Clipboard& clipboard, keys::Authenticator& authenticator,
              std::function<void()> quit);

    struct Contents {
        theme::TagKind tag = theme::TagKind::Busy;
        std::string status_line;
        std::vector<MenuRow> rows;
        // What each row is.
        std::vector<RowKind> kinds;
        std::optional<std::string> note;
        // The row the note follows.
        std::size_t note_after = 0;
    };
    // Asks the authenticator afresh whether the Mac has Touch ID.
    State state();
    Contents contents();

    // Each time the panel comes on screen: "Copied" goes, the helper's
    // status is asked again (off the main loop) and the arming is run now.
    void appeared();
    // What choosing a row does; a row that isn't shown or enabled now does
    // nothing.
    void choose(RowKind kind);

    bool copied() const noexcept { return copied_; }

private:
    void act(RowKind kind, const State& state);

    setup::SetupModel& model_;
    Windows& windows_;
    Clipboard& clipboard_;
    keys::Authenticator& authenticator_;
    std::function<void()> quit_;
    bool copied_ = false;
};

// What the menu-bar icon watches in the panel model, on changes only:
// a read offered at the Mac opens the request window (without bringing
// the app to the front) and none closes it; an ask that a page of the
// group window answers opens that window and marks it as wanting
// attention, without activating the app: the person may be typing in
// another window, and nothing they didn't press for comes forward.
//
// A settled read stays shown and the next read may replace it directly.
// So that a person who closed the window over one read still sees which
// program asks the next time, a read with another receipt than the one
// the window was last opened for opens it again; the same read turning
// over never does. Asks go the same way: another ask to answer (one came
// while the last one's time ran out) brings the window forward again, the
// same one staying never does.
class Watches : public std::enable_shared_from_this<Watches> {
public:
    // Watching from these first values, which open nothing: the receipt
    // of the read shown (none without one) and of the ask the group window
    // answers (none without one).
    Watches(Windows& windows, const std::optional<std::string>& request,
            const std::optional<std::string>& answering);
    ~Watches();
    Watches(const Watches&) = delete;
    Watches& operator=(const Watches&) = delete;

    // Follows `panel` from its present values for as long as both live;
    // `now` is the wall clock that a request's expiry is read against.
    static std::shared_ptr<Watches> follow(panel::PanelModel& panel, Windows& windows,
                                           group_window::WallClock now = group_window::system_now);

    // The receipt of the read shown now, or none.
    void request_changed(const std::optional<std::string>& request);
    // The receipt of the ask the group window answers now, or none.
    void answering_changed(const std::optional<std::string>& answering);

private:
    Windows& windows_;
    bool has_request_ = false;
    // The receipt of the read the window was last opened for (or found at
    // first).
    std::optional<std::string> receipt_;
    std::optional<std::string> answering_;
    // The model followed, and this one's observer of it.
    std::weak_ptr<panel::PanelModel> panel_;
    std::uint64_t observer_ = 0;
};

}  // namespace brevant_app::pages::menu
