/*
 * Turns the current pairing and arming state into the menu's tag, status sentence and rows, and
 * carries a pressed row back to the models, windows and clipboard. MenuPanel takes a State
 * snapshot, feeds it to the free functions that word and lay out the menu, and binds each row to
 * choose(), which takes a new snapshot before acting. Watches works apart from the menu: it
 * observes the panel model and opens or closes windows as requests and answers change. It compares
 * each change with the last value it stored, so a repeated notification doesn't open a window
 * twice.
 */
#include "brevant_app/pages/menu/menu.hpp"

#include "brevant_app/pages/setup_window/setup_window.hpp"
#include "brevant_app/panel/panel_model.hpp"
#include "brevant_app/setup/setup_model.hpp"

namespace brevant_app::pages::menu {

theme::TagKind status_tag(Status status) noexcept {
    switch (status) {
        case Status::notInstalled:
        case Status::notSetUp:
            return theme::TagKind::NotSetUp;
        case Status::pairing:
            return theme::TagKind::Pairing;
        case Status::paired:
            return theme::TagKind::Paired;
        case Status::unknown:
            break;
    }
    return theme::TagKind::Busy;
}

// Arming and key_problem count only once paired; in the other states the sentence comes from
// status alone.
std::string status_line(Status status, Arming arming, const std::optional<std::string>& key_problem) {
    if (status == Status::paired) {
        switch (arming) {
            case Arming::needsTouchID:
                return "Your Mac needs Touch ID before your iPhone can approve while you're away.";
            case Arming::lostKey:
                return "Brevant no longer has the key to this Mac's part of your group. Pair again to get it back.";
            case Arming::noKey:
                return key_problem ? *key_problem : "Quit Brevant and open it again.";
            case Arming::ready:
                return "Your iPhone says yes or no.";
        }
    }
    switch (status) {
        case Status::notInstalled:
            return "Set up Brevant to start.";
        case Status::notSetUp:
            return "Installed. Pair your iPhone to finish.";
        case Status::pairing:
            return "Pairing with your iPhone.";
        case Status::paired:
        case Status::unknown:
            break;
    }
    return "The helper is answering a request. Open this again in a moment.";
}

// An unknown status counts as not paired, so setup opens then too.
bool opens_setup_at_launch(Status status) noexcept { return status != Status::paired; }

// The action is tested as well as enabled because calling an empty std::function throws.
void MenuRow::press() const {
    if (enabled && action) action();
}

// Both the drawing in contents() and the check in choose() use this list, so what is shown and
// what may be pressed follow the same conditions.
std::vector<RowShown> rows(const State& state) {
    const bool paired = state.status == Status::paired;
    std::vector<RowShown> out;
    out.push_back({RowKind::devices, "Your devices…", paired});
    out.push_back({RowKind::setup, paired ? "Pair again…" : "Set up…", true});
    // Offered during pairing as well as after it, unlike the strict row below, which waits for
    // paired.
    if ((state.status == Status::pairing || paired) && state.arming == Arming::needsTouchID)
        out.push_back({RowKind::touchID, "Use Touch ID…", true});
    if (paired && state.touch_id)
        out.push_back({RowKind::strict, std::string("Only fingers enrolled now: ") + (state.strict ? "On" : "Off"), true});
    out.push_back({RowKind::copy, state.copied ? "Copied" : "Copy the agent PATH line", paired});
    out.push_back({RowKind::quit, "Quit Brevant", true});
    return out;
}

// Needs everything the strict row needs, plus strict being on, so a note never appears without its
// row.
std::optional<std::string> strict_note(const State& state) {
    if (state.status == Status::paired && state.touch_id && state.strict) return std::string(kStrictNote);
    return std::nullopt;
}

// The model, windows, clipboard and authenticator are held by reference and must outlive this
// panel.
MenuPanel::MenuPanel(setup::SetupModel& model, Windows& windows, Clipboard& clipboard,
                     keys::Authenticator& authenticator, std::function<void()> quit)
    : model_(model), windows_(windows), clipboard_(clipboard), authenticator_(authenticator), quit_(std::move(quit)) {}

State MenuPanel::state() {
    auto& panel = model_.panel();
    // Whether biometrics can be evaluated right now doesn't matter; asking
    // first is what makes the biometry's kind known.
    (void)authenticator_.can_evaluate_biometrics();
    const bool touch_id = authenticator_.biometry_is_touch_id();
    return State{model_.status().kind, panel.arming(), panel.key_problem(), panel.strict(), touch_id, copied_};
}

MenuPanel::Contents MenuPanel::contents() {
    const auto now = state();
    Contents out;
    out.tag = status_tag(now.status);
    out.status_line = status_line(now.status, now.arming, now.key_problem);
    for (auto& row : rows(now)) {
        // Read before the push, so this is the strict row's own index: 2 after devices and setup,
        // or 3 when the Touch ID row is there too.
        if (row.kind == RowKind::strict) out.note_after = out.rows.size();
        out.kinds.push_back(row.kind);
        // The action captures this, so the rows must not be pressed after the panel is destroyed.
        out.rows.push_back(MenuRow{std::move(row.title), [this, kind = row.kind] { choose(kind); }, false, row.enabled});
    }
    out.note = strict_note(now);
    return out;
}

// Clearing copied_ makes the "Copied" title last only until the menu next appears.
void MenuPanel::appeared() {
    copied_ = false;
    model_.refresh_status();
    model_.panel().arm_now();
}

// A row may have been drawn from an older state. Rebuilding the list means a press does nothing if
// that row has since gone or been disabled, such as the devices row after pairing is lost.
void MenuPanel::choose(RowKind kind) {
    const auto now = state();
    for (const auto& row : rows(now))
        if (row.kind == kind) {
            if (row.enabled) act(kind, now);
            return;
        }
}

void MenuPanel::act(RowKind kind, const State& state) {
    switch (kind) {
        case RowKind::devices:
            windows_.open(window::group);
            windows_.activate();
            return;
        case RowKind::setup:
            windows_.open(window::setup);
            windows_.activate();
            // Does nothing while an attempt is under way.
            if (state.status == Status::paired) model_.begin(false);
            return;
        case RowKind::touchID:
            model_.panel().retry_arming();
            return;
        case RowKind::strict:
            // Flips the value in the snapshot choose() has just taken, not the one the row was
            // drawn with.
            model_.panel().set_strict(!state.strict);
            return;
        case RowKind::copy:
            // The same line the setup window's last page offers.
            clipboard_.put(setup_window::kPathLine);
            copied_ = true;
            return;
        case RowKind::quit:
            if (quit_) quit_();
            return;
    }
}

namespace {

std::optional<std::string> receipt_of(const panel::PanelModel& panel) {
    if (const auto& request = panel.request()) return request->read.receipt;
    return std::nullopt;
}

}  // namespace

// Starts from the values already present, so a request or answer that was there beforehand doesn't
// open a window by itself.
Watches::Watches(Windows& windows, const std::optional<std::string>& request,
                 const std::optional<std::string>& answering)
    : windows_(windows), has_request_(request.has_value()), receipt_(request), answering_(answering) {}

// If the panel model has already gone, there is nothing left to unobserve.
Watches::~Watches() {
    if (const auto panel = panel_.lock()) panel->unobserve(observer_);
}

// The observer holds only weak pointers, so the caller must keep the returned pointer: dropping it
// ends the watching. The panel must itself be owned by a shared_ptr, or weak_from_this() is empty
// and every notification is ignored.
std::shared_ptr<Watches> Watches::follow(panel::PanelModel& panel, Windows& windows, group_window::WallClock now) {
    // The clock is called here, before it is moved into the observer below.
    auto watches = std::make_shared<Watches>(windows, receipt_of(panel), group_window::answering(panel, now()));
    const std::weak_ptr<panel::PanelModel> model = panel.weak_from_this();
    watches->panel_ = model;
    watches->observer_ = panel.observe(
        [weak = std::weak_ptr<Watches>(watches), model, now = std::move(now)](panel::PanelModel::Field field) {
            const auto self = weak.lock();
            const auto source = model.lock();
            if (!self || !source) return;
            if (field == panel::PanelModel::Field::request) self->request_changed(receipt_of(*source));
            if (field == panel::PanelModel::Field::view || field == panel::PanelModel::Field::not_our_helper)
                self->answering_changed(group_window::answering(*source, now()));
        });
    return watches;
}

void Watches::request_changed(const std::optional<std::string>& request) {
    if (!request) {
        if (has_request_) windows_.close(window::request);
        has_request_ = false;
        receipt_.reset();
        return;
    }
    // With receipt "a" stored, another "a" opens nothing, while "b" opens the window again.
    const bool opens = !has_request_ || receipt_ != *request;
    has_request_ = true;
    if (!opens) return;
    receipt_ = *request;
    windows_.open(window::request);
}

void Watches::answering_changed(const std::optional<std::string>& answering) {
    // Going from none to "x", or from "x" to "y", counts as another; "x" to "x" or to none
    // doesn't. None is still stored, so a later "x" opens the window again.
    const bool another = answering && answering != answering_;
    answering_ = answering;
    if (!another) return;
    // Nobody pressed for it: it shows, and asks for attention, but takes
    // nothing from the window the person is in.
    windows_.open(window::group);
    windows_.attention(window::group);
}

}  // namespace brevant_app::pages::menu
