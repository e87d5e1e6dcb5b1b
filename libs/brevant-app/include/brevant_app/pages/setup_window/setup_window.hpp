// The setup window as data: the three step rows, the page the setup model
// is on with its texts and controls, and what each control does. The
// window draws what `SetupView` says and calls back into it; it keeps no
// setup state of its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/keys/authenticator.hpp"
#include "brevant_app/pages/pairing/pairing.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/pages/windows.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "brevant_app/view/group_view.hpp"

namespace brevant_app::pages::setup_window {

// What the window's controls reach besides the setup model. Each outlives
// the window.
struct Services {
    Windows& windows;
    Clipboard& clipboard;
    Browser& browser;
    keys::Authenticator& authenticator;
    setup::LoginItems& login_items;
};

inline constexpr std::string_view kSection = "Setup";
inline constexpr std::string_view kFoot =
    "About two minutes. Brevant asks macOS for your password once, and sets up the rest.";
// Where the person gets 1Password's command line tool without Homebrew.
inline constexpr std::string_view kOpGetStarted = "https://developer.1password.com/docs/cli/get-started/";
inline constexpr std::string_view kBrewCommand = "brew install 1password-cli";
inline constexpr std::string_view kPathLine = "export PATH=/usr/local/libexec/relvo/bin:$PATH";

// One of the sidebar's three steps.
struct StepRow {
    std::string number;  // "01" to "03"
    std::string title;
    std::optional<theme::TagKind> tag;  // Now, Done or Stopped

    static constexpr theme::Type number_type{theme::Face::GeistMonoMedium, 11, theme::TextStyle::Footnote, 0};
    static constexpr theme::Type title_type{theme::Face::GeistRegular, 17, theme::TextStyle::Body, 0};
    static constexpr double number_width = 28;
    static constexpr double min_gap = 8;

    // The title is in ink on the step under way or stopped, else muted.
    bool ink() const noexcept { return tag == theme::TagKind::Now || tag == theme::TagKind::Stopped; }
    bool operator==(const StepRow&) const = default;
};

// The rows for a page; `failed_step` (1 to 3) is read on `failure` only.
std::array<StepRow, 3> step_rows(setup::SetupModel::Page::Kind page, int failed_step);

// What a control does when pressed.
enum class Does : std::uint8_t {
    begin,            // SetupModel::begin(false)
    cancel,           // SetupModel::cancel()
    close,            // closes the window "setup"
    open_login_items, // LoginItems::open_settings()
    show_again,       // the helper shows its code again
    emoji_differ,     // SetupModel::emoji_differ()
    confirm_emoji,    // SetupModel::confirm_emoji()
};

struct Control {
    std::string title;
    Does does = Does::cancel;
    bool enabled = true;
    bool operator==(const Control&) const = default;
};

// A stretch of a page's text; `code` ones are set apart in the mono face.
struct Run {
    std::string text;
    bool code = false;
    bool operator==(const Run&) const = default;
};
inline constexpr theme::Type kCodeRunType{theme::Face::GeistMonoMedium, 17, theme::TextStyle::Footnote, 0};

// The page's own content.
enum class Content : std::uint8_t {
    none,
    checklist,    // `title2` and `items`
    mac_prompt,
    brew,         // the brew command line, copyable, over the link
    login_items,  // the drawing, then `waiting`
    waiting,      // `waiting` at `waiting_size`
    code,         // `code`
    progress,     // `progress` for `shows`, else `waiting` at `waiting_size`
    emoji,        // the grid of `items`, then `problem` in alert
    path_line,    // the PATH line, copyable
    account,      // the account step; `busy`, `rejected`
    failure,      // the failure page of `failure`
};

// The page's tag.
enum class Tag : std::uint8_t { none, step, on, two_checks };

struct Shown {
    setup::SetupModel::Page::Kind page = setup::SetupModel::Page::Kind::welcome;
    Tag tag = Tag::none;
    int step = 0;  // for Tag::step
    std::string title;
    std::vector<Run> text;
    Content content = Content::none;
    std::string title2;               // the checklist's title
    std::vector<std::string> items;   // checklist items, or the emoji
    std::string waiting;
    double waiting_size = 15;
    std::optional<pairing::CodeToScan> code;
    std::optional<view::StepProgress> progress;
    std::optional<std::string> problem;
    bool busy = false;
    bool rejected = false;
    std::optional<setup::SetupFailure> failure;
    std::optional<Control> leading;
    std::optional<Control> action;

    // "STEP n OF 3".
    std::string step_text() const;
    // The text as one string.
    std::string plain_text() const;
    // Equal but for the progress: the page stays, its meter moves on.
    bool same_page(const Shown& other) const;
    bool operator==(const Shown&) const = default;
};

// The page for `page`: `rejected` marks the account step's last sign-in
// refused; `biometrics` says whether this machine can use them.
Shown shown_for(const setup::SetupModel::Page& page, const panel::PanelModel& panel, bool rejected,
                bool biometrics);

// The window's behaviour over the setup model.
class SetupView {
public:
    using Follow = std::function<void(const std::optional<view::Stage>&)>;
    // `follow` stands for the model's own when given (tests count calls).
    SetupView(setup::SetupModel& model, Services services, Follow follow = {})
        : model_(model), services_(services), follow_(std::move(follow)) {}

    std::array<StepRow, 3> rows() const;
    // What the page shows now. Whether biometrics can be used is asked
    // each time.
    Shown shown() const;

    // A press of a control of the page.
    void run(Does does);
    // "Open Login Items": what the system answered; on false the page
    // shows the command that starts the helper instead.
    bool open_login_items();
    // The copy of a command line: clears the clipboard, then puts `text`.
    void copy(std::string_view text);
    // The link under the brew command.
    void open_get_started();

    // The window appeared: the setup model follows the current stage.
    void appeared();
    // The panel model's view changed: the setup model follows the stage
    // only when it changed since it was last seen.
    void view_changed();

    setup::SetupModel& model() const noexcept { return model_; }
    const Services& services() const noexcept { return services_; }

private:
    std::optional<view::Stage> stage() const;
    void follow(const std::optional<view::Stage>& stage);

    setup::SetupModel& model_;
    Services services_;
    Follow follow_;
    std::optional<view::Stage> seen_;
};

}  // namespace brevant_app::pages::setup_window
