// The group window's pages as values: which page shows for the model's
// state, its words, and what each control does. Every control sends one
// panel frame through the panel model or opens the setup window; nothing
// here draws.
//
// Every name a device chose, every text the helper sends and every sentence
// built around them reaches the page through text::printable: the sidebar,
// the device and keep rows, the approval's title, text and rows, the
// waiting pages, the rename prompt, the notice and the confirmation's
// reason.
//
// Two pages go beyond the group's own changes: the approval of another
// device's item read (the helper holds an "approveRequest" ask for the
// person), shown with the program, folder and item as the request window
// shows them and never once its time is up; and "OK" on a problem of the
// app's own, which clears it without touching the helper's notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brevant_app/loop/loop.hpp"
#include "brevant_app/pages/frame/frame.hpp"
#include "brevant_app/pages/meter/meter.hpp"
#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/pages/windows.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/text/shown.hpp"
#include "brevant_app/view/group_view.hpp"

namespace brevant_app::pages::group_window {

using view::GroupView;

// Unix time in milliseconds.
using WallClock = std::function<std::chrono::milliseconds()>;
std::chrono::milliseconds system_now();

// What the window's pages stand on. Each outlives the pages.
struct Context {
    std::shared_ptr<panel::PanelModel> model;
    // Opens and activates the app's windows ("setup").
    Windows& windows;
    // Asked, when a turn-on button or hint is drawn, whether the words are
    // "Touch ID approvals" or "approvals".
    std::function<bool()> can_evaluate_biometrics;
    // Starts a setup attempt (SetupModel::begin).
    std::function<void(bool key_only)> begin_setup;
    // The expiry timer of a request approval runs here.
    loop::Loop& loop;
    WallClock now = system_now;
};

// "Touch ID approvals" or "approvals".
std::string approvals_words(const Context& context);

// The strip above the page: the app's problem or the helper's notice.
struct Notice {
    std::string text;
    std::function<void()> close;

    static constexpr double bar = 2;
    static constexpr double spacing = 14;
    static constexpr double max_width = 560;
    static constexpr double below = 20;
    static constexpr theme::Type text_type{theme::Face::GeistRegular, 17, theme::TextStyle::Body, 0};
    static constexpr theme::Type button_type{theme::Face::GeistSemiBold, 13, theme::TextStyle::Body,
                                             0};
    static constexpr std::string_view button = "OK";
};

// A device in the window's sidebar.
struct SidebarRow {
    std::string key;
    std::string name;
    theme::TagKind tag = theme::TagKind::UpToDate;

    static constexpr theme::Type name_type{theme::Face::GeistRegular, 17, theme::TextStyle::Body, 0};
    static constexpr double spacing = 8;
};

// The main button of a page that needs this Mac's approval signature: with
// a key the signing button (`title`, disabled while signing); without, the
// turn-on button, which opens the setup window for a key-only setup.
class TouchIDButton {
public:
    TouchIDButton(const Context& context, std::string title, bool has_key,
                  std::function<void()> action);

    bool has_key() const noexcept { return has_key_; }
    // The words on the button.
    std::string label() const;
    // Disabled only while the key signs.
    bool enabled() const;
    // A click or Return.
    void press() const;
    void turn_on() const;

private:
    const Context* context_;
    std::string title_;
    bool has_key_;
    std::function<void()> action_;
};

// What a page shows under its text.
struct CodeToScanContent {
    std::string link;
    static constexpr std::string_view label = "Code to scan with Brevant on your new iPhone";
    static constexpr std::string_view waiting = "Waiting for your new iPhone";
};
struct EmojiContent {
    std::vector<std::string> emoji;
};
using Content = std::variant<std::monostate, theme::Waiting, meter::ProgressOrWaiting,
                             CodeToScanContent, EmojiContent>;

// The message, waiting and adding pages: a tag (or two checks), a title, a
// text, a content and the bottom row's controls.
struct InfoPage {
    std::optional<theme::TagKind> tag;
    // Two checks of this size in place of the tag.
    std::optional<theme::TwoChecks> checks;
    std::string title;
    // Laid out left to right, each device's name in it in an isolate of
    // its own.
    text::Shown text;
    Content content;
    std::optional<frame::QuietLink> leading;
    std::optional<frame::Primary> primary;
    std::optional<TouchIDButton> touch_id;
};

// The field a name is changed in. It starts with the name as the person
// sees it (text::printable: each hidden character, and each emoji past the
// first few, as U+FFFD), so what they keep is what they saw; and a name
// they left as it started saves nothing, so the stored name stays byte for
// byte, the characters they were never shown included.
class NameField {
public:
    NameField() = default;
    // Starts with `stored` as it is shown.
    explicit NameField(std::string_view stored);

    std::string& text() noexcept { return text_; }
    const std::string& text() const noexcept { return text_; }
    // Whether the text differs from the one the field started with.
    bool changed() const noexcept { return text_ != shown_; }
    // What saving sends: the text as it stands once changed; nothing while
    // it is the one the field started with.
    std::optional<std::string> saved() const;

private:
    std::string shown_;
    std::string text_;
};

// The device list; `renaming` and `new_name` live as long as the page.
class DevicesPage {
public:
    struct Row {
        view::Row row;
        bool can_replace = false;
        // The row's name as shown.
        std::string name;
        static constexpr double max_width = 520;
        static constexpr double spacing = 14;
        static constexpr theme::Type name_type{theme::Face::GeistRegular, 19, theme::TextStyle::Body, 0};
    };

    static constexpr std::string_view title = "Your devices";
    static constexpr std::string_view text =
        "Add a device to approve from more than one place. Replace one you lost, and it can't approve anything again.";
    static constexpr std::string_view rename_message = "The new name shows on this Mac.";
    static constexpr std::string_view rename_placeholder = "Name";
    static constexpr theme::Type hint_type{theme::Face::GeistRegular, 16, theme::TextStyle::Body, 0};

    explicit DevicesPage(const Context& context);

    // Shown afresh: no rename under way.
    void reset();
    // The rows to list: every given row but this Mac's, in order.
    std::vector<Row> rows(const std::vector<view::Row>& all) const;
    // The meter of a moving progress, none otherwise.
    std::optional<meter::StepMeter> meter() const;
    // Without a key: "To add or replace a device from this Mac, turn on …".
    std::optional<std::string> hint() const;
    // "Add a device" with a key, else the turn-on button.
    std::variant<frame::Primary, TouchIDButton> action() const;

    // The prompt's field starts with the name as shown (NameField).
    void start_rename(const view::Row& row);
    const std::optional<view::Row>& renaming() const noexcept { return renaming_; }
    // "Rename " and the device's current name, in an isolate.
    text::Shown rename_title() const;
    std::string& new_name() noexcept { return new_name_.text(); }
    const std::string& new_name() const noexcept { return new_name_.text(); }
    // Whether "Rename" may be pressed: always while the name is as it
    // started (it saves nothing); else when the helper would keep the typed
    // name as it stands: the empty name is sent (the helper names the
    // device by its kind), any other only when it is clean as typed after
    // trimming (else the helper would rename it to its kind's default, or a
    // long one would end the session).
    bool can_save() const;
    // Sends the name as typed, if the person changed it, and closes the
    // prompt; nothing while it can't be saved.
    void save_rename();
    // Any close of the prompt.
    void close_rename();
    // Sends replace 0x18 with the row's key; nothing when it doesn't decode.
    void replace(const view::Row& row) const;
    void add() const;

private:
    const Context* context_;
    std::optional<view::Row> renaming_;
    NameField new_name_;
};

// The approval of a change to the group.
struct ApproveChange {
    const Context* context;
    view::Approval approval;
    view::Ask ask;
    std::vector<std::string> leaving;
    std::vector<std::string> keeping;

    static constexpr double rows_spacing = 10;
    static constexpr double max_width = 520;

    theme::TagKind tag() const noexcept;
    // Each device's name in an isolate of its own, here and in text():
    // the sentence reads left to right whatever direction a name runs.
    text::Shown title() const;
    text::Shown text() const;
    // Label and value of each detail row, in order; each device's name in
    // an isolate of its own.
    std::vector<std::pair<std::string, text::Shown>> rows() const;
    frame::QuietLink leading() const;
    TouchIDButton button() const;
    // What the person's confirmation says it approves: the change as the
    // title names it ("approve replacing " the one leaving " with " the
    // device, else "approve adding " the device " to your group", and
    // " in place of " those leaving when more than one leaves), then what
    // the device will do ("; it can " and the "It can" row's words), each
    // name in its own isolate. The UTF-8 of a text::Shown.
    std::string reason() const;
    void approve_now() const;
    void decline() const;
};

// The approval of another device's item read.
struct ApproveRequest {
    const Context* context;
    view::Ask ask;

    static constexpr std::string_view title = "An agent on another device wants an item.";
    static constexpr std::string_view text =
        "Your group asks this Mac to approve it. Approve only if you expected this.";

    const view::AskRequest& request() const { return *ask.request; }
    // "Program", "Folder", "Item", "Expires", with their values as the
    // request window lays them out: the program's name, the folder and the
    // item with each part in an isolate of its own.
    std::vector<std::pair<std::string, text::Shown>> rows() const;
    // The program's whole path, for its row's tooltip and accessible
    // description (the folder's and the item's rows shorten only to draw:
    // their values are their wholes).
    text::Shown program_whole() const;
    // Said under the rows when the read reveals concealed fields.
    std::optional<std::string_view> reveals() const;
    frame::QuietLink leading() const;
    TouchIDButton button() const;
    // What the person's confirmation says it approves: "approve ", the
    // program's whole path, " in ", the folder, " reading " and the item,
    // each whole and each component in its own isolate, so that a request
    // that took another's place can be told (the rows shorten the program
    // to its name; the confirmation never shortens). The UTF-8 of a
    // text::Shown.
    std::string reason() const;
    // Signs the ask's message and approves, unless the time is up by the
    // time the person confirmed.
    void approve_now() const;
    void decline() const;
};

// The local time of a Unix time, "HH:MM:SS".
std::string clock_text(std::uint64_t seconds);

// Whether to keep each away device while a newcomer joins.
struct ChooseKeep {
    struct Away {
        std::string key;
        std::string name;
    };
    const Context* context;
    std::string newcomer;
    std::vector<Away> away;

    static constexpr double spacing = 16;
    static constexpr double max_width = 560;
    static constexpr double line_spacing = 4;

    // Each device's name in an isolate of its own.
    text::Shown title() const;
    text::Shown text() const;
    bool removing(const std::string& key) const;
    // "Leaves your group in this change." or "Not online. Keep it if you
    // still have it."
    std::string_view status(const std::string& key) const;
    void keep(const std::string& key) const;
    void remove(const std::string& key) const;
    frame::QuietLink leading() const;
    frame::Primary next() const;
};

using Page = std::variant<InfoPage, DevicesPage*, ApproveChange, ApproveRequest, ChooseKeep>;

// Which page the window shows for a state of the model, and for what: a
// change of either changes what Return and Escape do.
struct Showing {
    enum class Kind : std::uint8_t {
        notOurHelper,
        unreachable,
        notInGroup,
        waiting,
        approveChange,
        approveRequest,
        adding,
        devices,
    };
    Kind kind = Kind::unreachable;
    // The receipt of the ask an approval answers; for the other pages the
    // waiting state or stage they follow, and on the emoji page the
    // confirm's receipt.
    std::string of;

    bool operator==(const Showing&) const = default;
};
Showing showing(const panel::PanelModel& model, std::chrono::milliseconds now);

// The receipt of the ask (or of the emoji confirm) that the window's page
// answers now; none when no page answers one. Only then does the window
// come forward by itself: the helper's other asks are for other devices'
// screens, and a request whose time is up is no longer offered.
std::optional<std::string> answering(const panel::PanelModel& model, std::chrono::milliseconds now);

class PanelView {
public:
    explicit PanelView(Context context);
    ~PanelView();
    PanelView(const PanelView&) = delete;
    PanelView& operator=(const PanelView&) = delete;

    // Called when a request approval's time is up and the page gives way.
    void on_expired(std::function<void()> expired) { expired_ = std::move(expired); }

    // The window's content came on screen.
    void appear();

    static constexpr std::string_view section = "Your devices";
    std::string foot() const;
    std::vector<SidebarRow> rows() const;
    std::optional<Notice> notice() const;
    // The page for the model's state now. Keeps the one expiry timer for a
    // request approval it chose, and drops it otherwise.
    Page page();
    // What the last page() showed.
    const Showing& shown() const noexcept { return shown_; }

    std::string device_name(std::string_view key) const;
    std::vector<std::string> keeping_names() const;
    std::optional<view::Stage> adding_stage() const;
    static std::string refusal_text(const view::End& end);
    // The first open "approveRequest" ask: one with a request whose time
    // isn't up.
    const view::Ask* open_request() const;

    void open_setup() const;
    void cancel_adding() const;
    // Clears the app's problem and closes the helper's notice and result.
    void dismiss_notice() const;

    const Context& context() const noexcept { return context_; }
    DevicesPage& devices_page() noexcept { return devices_; }

private:
    const GroupView& view() const;
    Page adding_page(const view::Stage& stage) const;
    void keep_timer(const view::Ask* shown);

    Context context_;
    DevicesPage devices_;
    Showing shown_;
    std::function<void()> expired_;
    std::optional<loop::Timer> timer_;
    // The ask the timer is for: its receipt and expiry.
    std::optional<std::pair<std::string, std::uint64_t>> timed_;
};

}  // namespace brevant_app::pages::group_window
