// The page that says why setup stopped: plain words for each kind of
// failure, a command to run where one helps, the technical details with a
// copy control, and the one way forward (start again, or fetch the app
// again).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/pages/services.hpp"
#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/setup/login_items.hpp"
#include "brevant_app/setup/setup_model.hpp"
#include "brevant_app/text/shown.hpp"

namespace brevant_app::pages::failure {

// The maker's page for the app, where "Download again" leads.
inline constexpr std::string_view kAppPage = "https://kolvane.com/brevant";

// The wording for one kind of failure.
struct Words {
    std::string_view title;
    std::string_view text;
    // A command line for the person to run.
    std::optional<std::string_view> command;
    // The main button's title.
    std::string_view button;
    bool operator==(const Words&) const = default;
};

// The words of `kind`; `reason` is the iPhone's reason for a refused
// pairing, compared as an exact text.
Words words(setup::SetupFailure::Kind kind, std::string_view reason = {});
// The words of `failure`, its refusal as the reason.
Words words(const setup::SetupFailure& failure);

inline constexpr std::string_view kClose = "Close";
inline constexpr std::string_view kOpenLoginItems = "Open Login Items";
inline constexpr std::string_view kStartAgain = "Start again";
inline constexpr std::string_view kDownloadAgain = "Download again";

// The details box: a "Details" header with a copy control, a rule, and the
// text (plain, selectable, at most six lines). Built anew, it reads "Copy"
// again.
//
// The details are another program's output, drawn through the display
// mapping line by line (text::lines), and "Copy" copies that same text, the
// one drawn, never the bytes as they came: a person must not paste what
// they didn't see (a U+202E that drew as U+FFFD, a U+2028 that a terminal
// wouldn't break at).
class Details {
public:
    Details(text::Shown text, std::function<void()> copy)
        : shown_(std::move(text)), line_(std::string(shown_.utf8()), std::move(copy)) {}

    static constexpr std::string_view heading = "Details";
    static constexpr double max_width = 560;
    static constexpr double corner = 6;
    static constexpr double border = 1;
    static constexpr int max_lines = 6;
    static constexpr theme::Type text_type{theme::Face::GeistMonoMedium, 11,
                                           theme::TextStyle::Caption, 0};
    static constexpr theme::Type button_type{theme::Face::GeistSemiBold, 13, theme::TextStyle::Body,
                                             0};

    // The text as drawn and as copied.
    const std::string& text() const noexcept { return line_.text(); }
    const text::Shown& shown() const noexcept { return shown_; }
    bool copied() const noexcept { return line_.copied(); }
    // "Copy", then "Copied".
    std::string_view button_label() const noexcept { return line_.button_label(); }
    // Runs the copy, then reads "Copied".
    void press() { line_.press(); }

private:
    text::Shown shown_;
    // The same copy-once-then-"Copied" behaviour as a command line's.
    frame::CodeLine line_;
};

// What the page uses of the platform. Each outlives the page.
struct Services {
    Clipboard& clipboard;
    Browser& browser;
    setup::LoginItems& login_items;
};

// One failure on screen. Its state (whether the start command shows) is
// new each time the page is built.
class FailurePage {
public:
    // `close` closes the setup window and leaves the flow as it is.
    FailurePage(setup::SetupModel& model, setup::SetupFailure failure, std::function<void()> close,
                Services services);

    const setup::SetupFailure& failure() const noexcept { return failure_; }
    const Words& words() const noexcept { return words_; }

    // The code line under the text: the row's command, or, once "Open Login
    // Items" found no settings pane to open, the command that starts the
    // helper's service. None otherwise.
    std::optional<std::string> command_line() const;
    // Puts the code line's text on the clipboard.
    void copy_command() const;
    // Whether the details box shows.
    bool has_details() const noexcept { return !failure_.details.empty(); }
    // A new details box, drawing and copying the failure's details as
    // mapped.
    Details details() const;

    // "Open Login Items" for a helper that didn't start, "Close" otherwise.
    frame::QuietLink leading();
    // The main button, always enabled: "Download again" opens the maker's
    // page, "Start again" begins a new attempt.
    frame::Primary main_button();

    // "Open Login Items": asks for the settings pane; without one the page
    // shows the start command.
    void open_login_items();
    bool shows_start_command() const noexcept { return shows_start_command_; }

private:
    setup::SetupModel& model_;
    setup::SetupFailure failure_;
    Words words_;
    std::function<void()> close_;
    Services services_;
    bool shows_start_command_ = false;
};

}  // namespace brevant_app::pages::failure
