/*
 * Decides which page the group window shows and builds it from the panel model. choose applies its
 * rules in order and yields the page's kind with the ask it answers; PanelView::page turns that
 * into a page and keeps a timer for the expiry of a request on show. The approval pages hold
 * copies of what they ask about, and their buttons send commands or signatures through the model.
 * Signing ends in a callback that holds the model weakly and answers the ask whose message was
 * signed.
 */
#include "brevant_app/pages/group_window/group_window.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>

#include "brevant_app/pages/request_window/request_window.hpp"
#include "brevant_app/pages/windows.hpp"
#include "brevant_app/text/printable.hpp"
#include "brevant_app/text/shown.hpp"
#include "crypto/bytes.hpp"
#include "relvo_core/names/names.hpp"

namespace brevant_app::pages::group_window {

namespace {

using Kind = helper::PanelConnection::Kind;
using theme::TagKind;
namespace stage = view::stage;
namespace waiting = view::waiting;

// Joins several lambdas into one visitor. An alternative without a lambda then fails to compile,
// unless a generic one takes it, as the last one in adding_page does.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// An ask carries one of these texts as its reason, and choose tells a change from a request by
// them.
constexpr std::string_view kReasonChange = "approveChange";
constexpr std::string_view kReasonRequest = "approveRequest";
constexpr std::string_view kThisMac = "This Mac";

using brevant_app::text::printable;

// Names as a sentence or a list names them: each mapped, in an isolate of
// its own and between quotation marks.
std::vector<text::Shown> names(const std::vector<std::string>& all) {
    std::vector<text::Shown> out;
    out.reserve(all.size());
    for (const auto& name : all) out.push_back(text::name(name));
    return out;
}

// Names as a row's value: one alone as it is, several each named.
text::Shown names_value(const std::vector<std::string>& all) {
    if (all.size() == 1) return text::field(all.front());
    const auto named = names(all);
    return text::join(named, ", ");
}

// What a joining device can do, in the approval's words.
text::Shown can_text(view::DeviceKind kind) {
    // The same words go into the page's row and into the reason passed along for signing, so the
    // two agree.
    if (kind == view::DeviceKind::AgentHost) return "open your password";
    return "approve requests";
}

// This device goes by a fixed name, whatever name is stored for it.
std::string shown_name(const view::Row& row) {
    return row.this_device ? std::string(kThisMac) : printable(row.name);
}

TagKind tag_for(view::Status status) noexcept {
    switch (status) {
        case view::Status::UpToDate: return TagKind::UpToDate;
        case view::Status::NotOnline: return TagKind::NotOnline;
        case view::Status::NotUpdated: return TagKind::NotUpdated;
        case view::Status::Lost: return TagKind::Lost;
        case view::Status::Joining: return TagKind::Joining;
        case view::Status::Leaving: return TagKind::Leaving;
        case view::Status::WaitingToLeave: return TagKind::WaitingToLeave;
    }
    // Reached only by a value outside the enum. The switch has no default label, so a compiler can
    // point out a status without a tag.
    return TagKind::UpToDate;
}

// With no view yet, callers read an empty one instead of testing for it. That one is static, so
// the reference outlives the call; a reference to the model's own view lasts only as long as the
// model keeps that view.
const GroupView& view_of(const panel::PanelModel& model) {
    static const GroupView empty = GroupView::empty();
    return model.view() ? *model.view() : empty;
}

bool has_key(const panel::PanelModel& model) { return view_of(model).approval_key; }

// Sends a command of one part: the hexadecimal text decoded, nothing when
// it doesn't decode.
void send_decoded(panel::PanelModel& model, Kind kind, std::string_view hex) {
    auto bytes = crypto::from_hex(hex);
    if (!bytes) return;
    model.connection().send(kind, {std::move(*bytes)});
}

// expires counts seconds and now milliseconds, hence the factor. A request that expires at 100 is
// open at 99999 and closed at 100000.
bool is_open(const view::Ask& ask, std::chrono::milliseconds now) {
    return ask.reason == kReasonRequest && ask.request &&
           std::chrono::milliseconds(static_cast<std::int64_t>(ask.request->expires) * 1000) > now;
}

// A cancelled adding counts as no stage, so choose moves on to its later rules. Other endings keep
// their page until it's dismissed.
std::optional<view::Stage> adding_stage_of(const GroupView& v) {
    if (!v.stage) return std::nullopt;
    if (const auto* ended = std::get_if<stage::Ended>(&*v.stage);
        ended && std::holds_alternative<view::end::Cancelled>(ended->end))
        return std::nullopt;
    return v.stage;
}

// The page for a state of the model, in the order of its rules, with the
// ask an approval page answers.
struct Choice {
    Showing showing;
    // Points into the model's view, so it must be used before the view changes. Null for pages
    // that answer no ask.
    const view::Ask* ask = nullptr;
};

// The first rule that holds wins. A split group comes before approvals and adding, so neither can
// hide it, while the other waiting states come after both. The text beside the kind tells apart
// two pages of the same kind: an ask's receipt, or the index of a stage or waiting state.
Choice choose(const panel::PanelModel& model, std::chrono::milliseconds now) {
    using K = Showing::Kind;
    if (model.not_our_helper()) return {{K::notOurHelper, {}}};
    if (!model.view()) return {{K::unreachable, {}}};
    const auto& v = *model.view();
    if (!v.screen) return {{K::notInGroup, {}}};
    const auto& screen = *v.screen;
    // To be called only when a waiting state is set; both uses test that first.
    const auto waiting_state = [&] { return Choice{{K::waiting, std::to_string(screen.waiting->index())}}; };
    if (screen.waiting && std::holds_alternative<waiting::Forked>(*screen.waiting)) return waiting_state();
    if (screen.approve) {
        // An approval whose ask isn't in the list falls through to the later rules, since the page
        // would have no message to sign and no receipt to decline.
        const auto ask =
            std::find_if(v.asks.begin(), v.asks.end(), [](const auto& a) { return a.reason == kReasonChange; });
        if (ask != v.asks.end()) return {{K::approveChange, ask->receipt}, &*ask};
    }
    for (const auto& ask : v.asks)
        if (is_open(ask, now)) return {{K::approveRequest, ask.receipt}, &ask};
    if (const auto stage = adding_stage_of(v)) {
        auto of = std::to_string(stage->index());
        // The receipt is added so that a new confirmation at the same emoji stage gives a
        // different Showing.
        if (std::holds_alternative<stage::Emoji>(*stage) && v.confirm) of += " " + v.confirm->receipt;
        return {{K::adding, std::move(of)}};
    }
    if (screen.waiting) return waiting_state();
    return {{K::devices, {}}};
}

// The button's action refers to the panel, which must outlive the page.
InfoPage message_page(const PanelView& panel, TagKind tag, std::string title, std::string text) {
    InfoPage page;
    page.tag = tag;
    page.title = std::move(title);
    // A name before :: is looked up among namespaces and types only, so the parameter text doesn't
    // hide the namespace here.
    page.text = text::shown(text);
    page.primary = frame::Primary{"Set up…", true, [&panel] { panel.open_setup(); }};
    return page;
}

meter::ProgressOrWaiting progress_or_waiting(const GroupView& view, view::StepProgress::Work work,
                                             std::string waiting_text) {
    return meter::ProgressOrWaiting{view.progress, {work}, std::move(waiting_text), 17};
}

// Each waiting state sets its own tag, title and text. A split group alone gets a main button,
// which opens setup; the states that pass by themselves or on another device show progress or a
// waiting sign.
InfoPage waiting_page(const PanelView& panel, const GroupView& view, const view::Waiting& kind) {
    using Work = view::StepProgress::Work;
    InfoPage page;
    std::visit(
        Overloaded{
            [&](const waiting::ChangeStopped& w) {
                page.tag = TagKind::Stopped;
                page.title = "This change didn't finish.";
                const auto joining = text::name(w.joining);
                // With nobody kept, the sentence ends after the newcomer. Otherwise it reads on,
                // as in: A didn't join, and B, C stayed in your group.
                page.text = w.kept.empty() ? joining + " didn't join."
                                           : joining + " didn't join, and " + text::join(names(w.kept), ", ") +
                                                 " stayed in your group.";
            },
            [&](const waiting::FinishingChange& w) {
                page.tag = TagKind::Updating;
                page.title = "Finishing a change.";
                // Without names of devices to open, the text falls back to the iPhone.
                page.text =
                    text::Shown("Your devices started a change and haven't finished it. Open Brevant on ") +
                    (w.open_on.empty() ? text::Shown("your iPhone") : text::join(names(w.open_on), " or ")) +
                    " to finish it.";
                page.content = theme::Waiting{"Finishing", 15};
            },
            [&](const waiting::Forked&) {
                page.tag = TagKind::Stopped;
                page.title = "Your group split in two.";
                page.text =
                    "Two changes to your group finished at once, so your devices can't agree on one group anymore. Pair this Mac again to start a new group.";
                page.primary = frame::Primary{"Pair again…", true, [&panel] { panel.open_setup(); }};
            },
            [&](const waiting::CantReach&) {
                page.tag = TagKind::CantReach;
                page.title = "Can't reach your group.";
                page.text =
                    "Open Brevant on your iPhone and keep it open. Your other devices may all be asleep.";
                page.content = theme::Waiting{"Trying again", 15};
            },
            [&](const waiting::Updating&) {
                page.tag = TagKind::Updating;
                page.title = "Updating this Mac.";
                page.text =
                    "Your group changed while this Mac was away. Open Brevant on your iPhone to finish the update. Requests wait until it finishes.";
                page.content = progress_or_waiting(view, Work::CatchingUp, "Getting the change");
            },
            [&](const waiting::FinishMoving&) {
                page.tag = TagKind::Moving;
                page.title = "Moving your group.";
                page.text =
                    "Every device you kept has updated. Your group moves somewhere new, so a device you removed can't reach it again.";
                page.content = progress_or_waiting(view, Work::Moving, "Moving");
            },
            [&](const waiting::Changing&) {
                page.tag = TagKind::Adding;
                page.title = "Adding a device.";
                page.text =
                    "Another of your devices is adding one, and you approved it here. Keep this Mac awake until it's done.";
                page.content = progress_or_waiting(view, Work::Contributing, "Adding");
            },
        },
        kind);
    return page;
}

}  // namespace

// Wall-clock time, which can be held against a request's expires because both count from the same
// epoch. A steady clock has no such fixed start.
std::chrono::milliseconds system_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

// The callback may be empty, which counts the same as an answer of no.
std::string approvals_words(const Context& context) {
    return context.can_evaluate_biometrics && context.can_evaluate_biometrics() ? "Touch ID approvals"
                                                                                : "approvals";
}

// TouchIDButton

TouchIDButton::TouchIDButton(const Context& context, std::string title, bool has_key,
                             std::function<void()> action)
    : context_(&context), title_(std::move(title)), has_key_(has_key), action_(std::move(action)) {}

// Without an approval key the given title is dropped, and the button offers to turn approvals on.
std::string TouchIDButton::label() const {
    return has_key_ ? title_ : "Turn on " + approvals_words(*context_);
}

// Without a key the button leads to setup, so a signing under way doesn't disable it. With one, it
// waits until that signing is over.
bool TouchIDButton::enabled() const { return !has_key_ || !context_->model->signing(); }

void TouchIDButton::press() const {
    if (!has_key_) return turn_on();
    // Tested again at the press, because a signing may have begun since the button was drawn
    // enabled.
    if (context_->model->signing() || !action_) return;
    action_();
}

void TouchIDButton::turn_on() const {
    context_->windows.open(window::setup);
    context_->windows.activate();
    // The callback may be empty; the setup window has been opened and brought forward by then all
    // the same.
    if (context_->begin_setup) context_->begin_setup(true);
}

// DevicesPage

DevicesPage::DevicesPage(const Context& context) : context_(&context) {}

// NameField

NameField::NameField(std::string_view stored) : shown_(printable(stored)), text_(shown_) {}

// The field starts from the printable form of the stored name. Unchanged text gives nothing, so
// that form doesn't replace the stored name when someone saves without typing.
std::optional<std::string> NameField::saved() const {
    if (!changed()) return std::nullopt;
    return text_;
}

// DevicesPage

void DevicesPage::reset() {
    // PanelView::page calls this when the devices page comes up after another page, so a
    // half-typed rename doesn't return with it.
    renaming_.reset();
    new_name_ = NameField();
}

// This device's own row is left out. Each of the others also carries whether there is an approval
// key.
std::vector<DevicesPage::Row> DevicesPage::rows(const std::vector<view::Row>& all) const {
    const bool key = has_key(*context_->model);
    std::vector<Row> out;
    for (const auto& row : all)
        if (!row.this_device) out.push_back(Row{row, key, printable(row.name)});
    return out;
}

std::optional<meter::StepMeter> DevicesPage::meter() const {
    // Only moving the group gets a meter on this page; progress of other work is left out.
    const auto& progress = view_of(*context_->model).progress;
    if (!progress || progress->work != view::StepProgress::Work::Moving) return std::nullopt;
    return meter::StepMeter{*progress, 17};
}

std::optional<std::string> DevicesPage::hint() const {
    if (has_key(*context_->model)) return std::nullopt;
    return "To add or replace a device from this Mac, turn on " + approvals_words(*context_) + ".";
}

// Without a key, the title and action handed to TouchIDButton are empty because it uses neither:
// its label and press turn to setup. The other button refers to this page, which must outlive it.
std::variant<frame::Primary, TouchIDButton> DevicesPage::action() const {
    if (!has_key(*context_->model)) return TouchIDButton(*context_, "", false, [] {});
    return frame::Primary{"Add a device", true, [this] { add(); }};
}

// Keeps a copy of the row, so the rename still goes to the same key if the view changes while the
// name is typed.
void DevicesPage::start_rename(const view::Row& row) {
    new_name_ = NameField(row.name);
    renaming_ = row;
}

text::Shown DevicesPage::rename_title() const {
    return text::Shown("Rename ") + (renaming_ ? text::name(renaming_->name) : text::Shown());
}

// An unchanged or emptied field may be saved too: the first just closes the rename, the second
// sends the model an empty name.
bool DevicesPage::can_save() const {
    if (!renaming_) return false;
    const auto name = new_name_.saved();
    if (!name || name->empty()) return true;
    // The name rules give a refused name back as its kind's default, which
    // differs by kind: a name both kinds keep is kept as typed.
    using relvo_core::names::DeviceKind;
    const auto bytes = crypto::view(*name);
    return relvo_core::names::clean(bytes, DeviceKind::Approver) ==
           relvo_core::names::clean(bytes, DeviceKind::AgentHost);
}

void DevicesPage::save_rename() {
    if (!can_save()) return;
    // renaming_ is set here, since can_save answers false without it.
    if (const auto name = new_name_.saved()) context_->model->rename(renaming_->key, *name);
    close_rename();
}

void DevicesPage::close_rename() { renaming_.reset(); }

void DevicesPage::replace(const view::Row& row) const {
    send_decoded(*context_->model, Kind::replace, row.key);
}

void DevicesPage::add() const { context_->model->connection().send(Kind::add, {}); }

// ApproveChange

TagKind ApproveChange::tag() const noexcept {
    return leaving.empty() ? TagKind::Adding : TagKind::Replace;
}

// Only a single leaving device is named as replaced. With several, the title speaks of adding, and
// the Leaving row lists them.
text::Shown ApproveChange::title() const {
    const auto name = text::name(approval.name);
    if (leaving.size() == 1) return text::Shown("Replace ") + text::name(leaving.front()) + " with " + name + "?";
    return text::Shown("Add ") + name + " to your group?";
}

text::Shown ApproveChange::text() const {
    return text::Shown("Approve only if ") + text::name(approval.name) +
           " is yours. Once your devices start adding it, stopping partway doesn't keep it out.";
}

std::vector<std::pair<std::string, text::Shown>> ApproveChange::rows() const {
    std::vector<std::pair<std::string, text::Shown>> out;
    out.emplace_back("Joining", text::field(approval.name));
    out.emplace_back("It can", can_text(approval.device_kind));
    out.emplace_back("Leaving", leaving.empty() ? text::Shown("nobody") : names_value(leaving));
    if (!keeping.empty()) {
        std::vector<text::Shown> kept;
        for (const auto& name : keeping) kept.push_back(text::name(name) + ", not online");
        out.emplace_back("Keeping", text::join(kept, "; "));
    }
    // With a threshold of 2, three members now and four after, the row reads 2 of 3 → 2 of 4. With
    // three both times it reads 2 of 3 stays 2 of 3.
    const auto count = [&](std::int64_t of) {
        return std::to_string(approval.threshold) + " of " + std::to_string(of);
    };
    out.emplace_back("Approvals", text::shown(count(approval.members) +
                                              (approval.members == approval.members_after ? " stays " : " → ") +
                                              count(approval.members_after)));
    return out;
}

// The action holds a copy of the whole page, so it works after this value is gone. The context is
// held by pointer in that copy and must outlive it; button does the same.
frame::QuietLink ApproveChange::leading() const {
    return frame::QuietLink{"Not this time", [*this] { decline(); }};
}

TouchIDButton ApproveChange::button() const {
    return TouchIDButton(*context, "Approve", has_key(*context->model), [*this] { approve_now(); });
}

// Unlike the title, this names each device that leaves, even when there are several, and says what
// the newcomer can do. One leaving device gives: approve replacing A with B; it can approve
// requests.
std::string ApproveChange::reason() const {
    const auto name = text::name(approval.name);
    text::Shown what;
    if (leaving.size() == 1)
        what = text::Shown("approve replacing ") + text::name(leaving.front()) + " with " + name;
    else if (leaving.empty())
        what = text::Shown("approve adding ") + name + " to your group";
    else
        what = text::Shown("approve adding ") + name + " to your group in place of " +
               text::join(names(leaving), ", ");
    return std::string((what + "; it can " + can_text(approval.device_kind)).utf8());
}

// The callback holds the model weakly, so a signing under way doesn't keep it alive, and a
// signature that comes after it has gone is dropped. The ask is copied in, so the signature goes
// out with the ask whose message was signed, even if the view has moved on.
void ApproveChange::approve_now() const {
    auto model = context->model;
    model->sign_and_send(ask.message, reason(),
                         [weak = std::weak_ptr(model), ask = ask](crypto::Bytes signature) {
                             if (auto m = weak.lock()) m->approve(ask, signature);
                         });
}

void ApproveChange::decline() const { send_decoded(*context->model, Kind::decline, ask.receipt); }

// ApproveRequest

std::string clock_text(std::uint64_t seconds) {
    // Gives local hours, minutes and seconds, such as 09:05:00, or an empty text when the time
    // can't be converted. localtime_r fills a tm of the caller's own, so no buffer is shared with
    // other threads.
    const auto t = static_cast<time_t>(seconds);
    tm local{};
    if (!localtime_r(&t, &local)) return "";
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

std::vector<std::pair<std::string, text::Shown>> ApproveRequest::rows() const {
    const auto& r = request();
    return {
        {"Program", request_window::program_shown(r.caller.program)},
        {"Folder", text::path(request_window::folder_text(r.caller.folder))},
        {"Item", request_window::item_shown(r.action)},
        {"Expires", text::shown(clock_text(r.expires))},
    };
}

text::Shown ApproveRequest::program_whole() const { return request_window::program_path_shown(request().caller.program); }

std::optional<std::string_view> ApproveRequest::reveals() const {
    return request_window::reveals_text(request().action);
}

frame::QuietLink ApproveRequest::leading() const {
    return frame::QuietLink{"Not this time", [*this] { decline(); }};
}

TouchIDButton ApproveRequest::button() const {
    return TouchIDButton(*context, "Approve", has_key(*context->model), [*this] { approve_now(); });
}

// The folder is prepared just as in rows and then put in quotation marks, which set it off from
// the words of the sentence around it.
std::string ApproveRequest::reason() const {
    const auto& r = request();
    return std::string((text::Shown("approve ") + request_window::program_named(r.caller.program) + " in " +
                        text::quoted(text::path(request_window::folder_text(r.caller.folder))) + " reading " +
                        request_window::item_named(r.action))
                           .utf8());
}

void ApproveRequest::approve_now() const {
    // The page may have been drawn before the request ran out, so the time is tested before a
    // signature is asked for, and again in the callback once there is one.
    if (!ask.request || !is_open(ask, context->now())) return;
    auto model = context->model;
    // The clock is copied in along with the ask, because the callback can run after this page is
    // gone and mustn't read through it.
    model->sign_and_send(ask.message, reason(),
                         [weak = std::weak_ptr(model), ask = ask, now = context->now](crypto::Bytes signature) {
                             // The person may have taken longer than the
                             // request lives: an approval after its time
                             // is not sent.
                             if (!is_open(ask, now())) return;
                             if (auto m = weak.lock()) m->approve(ask, signature);
                         });
}

void ApproveRequest::decline() const { send_decoded(*context->model, Kind::decline, ask.receipt); }

// ChooseKeep

text::Shown ChooseKeep::title() const { return text::Shown("Add ") + text::name(newcomer) + "."; }

// A single device is named in the sentence. Several share a general one.
text::Shown ChooseKeep::text() const {
    if (away.size() == 1) return text::name(away.front().name) + " isn't online, so choose whether to keep it.";
    return "These devices aren't online, so choose whether to keep each one.";
}

bool ChooseKeep::removing(const std::string& key) const {
    return context->model->removing().contains(key);
}

std::string_view ChooseKeep::status(const std::string& key) const {
    return removing(key) ? "Leaves your group in this change."
                         : "Not online. Keep it if you still have it.";
}

// The choice lives in the model, because this page is built anew on each call of PanelView::page
// and would lose it. A copy of the set is changed and handed back, so the model learns of it
// through set_removing; remove works the same way.
void ChooseKeep::keep(const std::string& key) const {
    auto set = context->model->removing();
    set.erase(key);
    context->model->set_removing(std::move(set));
}

void ChooseKeep::remove(const std::string& key) const {
    auto set = context->model->removing();
    set.insert(key);
    context->model->set_removing(std::move(set));
}

// The action shares ownership of the model and holds nothing of this page, so it works after the
// page has been replaced. next does the same.
frame::QuietLink ChooseKeep::leading() const {
    return frame::QuietLink{"Cancel", [model = context->model] {
                                model->connection().send(Kind::cancel, {});
                            }};
}

frame::Primary ChooseKeep::next() const {
    return frame::Primary{"Next", true, [model = context->model] { model->choose(); }};
}

// PanelView

PanelView::PanelView(Context context) : context_(std::move(context)), devices_(context_) {}

// The timer's task refers to this panel, so it has to be cancelled before the panel goes.
PanelView::~PanelView() {
    if (timer_) context_.loop.cancel(*timer_);
}

void PanelView::appear() { context_.model->start(); }

const GroupView& PanelView::view() const { return view_of(*context_.model); }

// Two of two reads Both devices, three of three reads All 3 of your devices, and two of three
// reads Any 2 of your 3 devices. The test for two of two must come first, as it also meets the
// test for all.
std::string PanelView::foot() const {
    const auto& screen = view().screen;
    if (!screen) return "";
    const auto t = screen->threshold, n = screen->total;
    std::string who;
    if (t == 2 && n == 2)
        who = "Both devices";
    else if (t == n)
        who = "All " + std::to_string(n) + " of your devices";
    else
        who = "Any " + std::to_string(t) + " of your " + std::to_string(n) + " devices";
    return who + " approve each request and each change to your group.";
}

// This Mac keeps its row here, under its fixed name, where DevicesPage::rows skips it.
std::vector<SidebarRow> PanelView::rows() const {
    std::vector<SidebarRow> out;
    if (const auto& screen = view().screen)
        for (const auto& row : screen->devices)
            out.push_back(SidebarRow{row.key, shown_name(row), tag_for(row.status)});
    return out;
}

// A problem of the model's own hides the view's notice until it is dismissed. Dismissing the
// problem only clears it in the model, while dismissing the notice also sends a close command.
std::optional<Notice> PanelView::notice() const {
    auto model = context_.model;
    if (const auto& problem = model->problem())
        return Notice{printable(*problem), [model] { model->clear_problem(); }};
    if (const auto& notice = view().notice) return Notice{printable(*notice), [this] { dismiss_notice(); }};
    return std::nullopt;
}

// The leaving devices are searched too, for a key that is no longer among the others. An unknown
// key gives a general name, so a caller gets something to show either way.
std::string PanelView::device_name(std::string_view key) const {
    if (const auto& screen = view().screen) {
        for (const auto* rows : {&screen->devices, &screen->leaving})
            for (const auto& row : *rows)
                if (row.key == key) return shown_name(row);
    }
    return "A device";
}

// Devices that aren't online and that the change doesn't retire. They fill the Keeping row of
// ApproveChange, which is left out when there are none.
std::vector<std::string> PanelView::keeping_names() const {
    std::vector<std::string> out;
    const auto& screen = view().screen;
    if (!screen) return out;
    // Gives both sides of the choice below an object that lasts, so the list of retired keys is
    // referred to and not copied.
    static const std::vector<std::string> none;
    const auto& retired = screen->approve ? screen->approve->retired : none;
    for (const auto& row : screen->devices)
        if (row.status == view::Status::NotOnline &&
            std::find(retired.begin(), retired.end(), row.key) == retired.end())
            out.push_back(shown_name(row));
    return out;
}

std::optional<view::Stage> PanelView::adding_stage() const { return adding_stage_of(view()); }

// Two refusals get advice of their own, and others are told to start the adding again. A failure
// that carries no reason gets the last text, like the remaining endings.
std::string PanelView::refusal_text(const view::End& end) {
    if (const auto* refused = std::get_if<view::end::Refused>(&end)) {
        if (refused->refusal == "tooFewOnline")
            return "Too few of your devices are online. Open Brevant on your iPhone, then try again.";
        if (refused->refusal == "keepARecipient")
            return "Your group needs a Mac that opens your password. Keep at least one.";
        return "Your group can't add that device. Add it again from the start.";
    }
    // The reason is put in as it came; adding_page passes the finished sentence through
    // text::shown.
    if (const auto* failed = std::get_if<view::end::Failed>(&end); failed && failed->reason)
        return "It failed: " + *failed->reason + ". Add it again from the start.";
    return "The devices lost touch, or something didn't check out. Add it again from the start.";
}

// Uses the same test as choose but not its order, so it can give a request while another page is
// showing. The pointer leads into the view and lasts only until that changes.
const view::Ask* PanelView::open_request() const {
    const auto now = context_.now();
    for (const auto& ask : view().asks)
        if (is_open(ask, now)) return &ask;
    return nullptr;
}

void PanelView::open_setup() const {
    context_.windows.open(window::setup);
    context_.windows.activate();
}

// Pairing goes back to idle here, without waiting for an answer to the cancel command.
void PanelView::cancel_adding() const {
    context_.model->set_pairing(panel::PairRequest{panel::PairRequest::Idle{}});
    context_.model->connection().send(Kind::cancel, {});
}

// Serves the notice as well as the Done and Close buttons that end an adding.
void PanelView::dismiss_notice() const {
    context_.model->clear_problem();
    context_.model->connection().send(Kind::close, {});
}

// Keeps one timer for the request on the page, and none when given null. page calls this each time
// it runs, so a timer already set for the same receipt and expiry is left alone. A non-null ask
// must carry a request, which is_open has checked by then.
void PanelView::keep_timer(const view::Ask* shown) {
    if (shown) {
        const std::pair<std::string, std::uint64_t> wanted{shown->receipt, shown->request->expires};
        if (timer_ && timed_ == wanted) return;
        if (timer_) context_.loop.cancel(*timer_);
        const auto at = std::chrono::milliseconds(static_cast<std::int64_t>(wanted.second) * 1000);
        // A request whose time has passed since it was chosen gets a delay of 0, not a negative
        // one.
        const auto delay = std::max(at - context_.now(), std::chrono::milliseconds(0));
        timed_ = wanted;
        // Both fields are cleared before the callback, which may lead back to page and so to this
        // method. It would otherwise find the fired timer still noted and either keep it as
        // running or cancel it.
        timer_ = context_.loop.after(delay, [this] {
            timer_.reset();
            timed_.reset();
            if (expired_) expired_();
        });
        return;
    }
    if (timer_) context_.loop.cancel(*timer_);
    timer_.reset();
    timed_.reset();
}

// Only tells which page would show: unlike PanelView::page, it sets no timer and resets nothing.
Showing showing(const panel::PanelModel& model, std::chrono::milliseconds now) {
    return choose(model, now).showing;
}

// Gives the receipt of the ask that the present page answers, or nothing when it answers none.
std::optional<std::string> answering(const panel::PanelModel& model, std::chrono::milliseconds now) {
    using K = Showing::Kind;
    const auto chosen = choose(model, now).showing;
    if (chosen.kind == K::approveChange || chosen.kind == K::approveRequest) return chosen.of;
    const auto& v = view_of(model);
    // For adding, the text in Showing starts with the stage's index, so the receipt is taken from
    // the confirmation itself.
    if (chosen.kind == K::adding && v.stage && std::holds_alternative<stage::Emoji>(*v.stage) && v.confirm)
        return v.confirm->receipt;
    return std::nullopt;
}

// Besides building the page, this brings the panel's own state into line: the expiry timer, the
// devices page and the note of what shows. Pages point to this panel's context or have actions
// that refer to the panel, so they mustn't outlive it.
Page PanelView::page() {
    using K = Showing::Kind;
    const auto& v = view();
    const auto choice = choose(*context_.model, context_.now());
    const auto chosen = [&]() -> Page {
        switch (choice.showing.kind) {
            case K::notOurHelper:
                return message_page(*this, TagKind::Stopped, "This Mac's helper isn't the one Brevant installed.",
                                    "Brevant won't send it anything. Set up Brevant again to put its own helper back.");
            case K::unreachable:
                return message_page(*this, TagKind::Busy, "Can't reach Brevant's helper.",
                                    "It starts again on its own. If it doesn't, set up Brevant again.");
            case K::notInGroup:
                return message_page(*this, TagKind::NotSetUp, "This Mac isn't in a group.",
                                    "Pair your iPhone to start one.");
            // The dereferences in these cases rest on choose: it gives waiting only with a waiting
            // state, approveChange only with an approval and its ask, and adding only with a
            // stage.
            case K::waiting: return waiting_page(*this, v, *v.screen->waiting);
            case K::approveChange: {
                const auto& approval = *v.screen->approve;
                std::vector<std::string> leaving;
                for (const auto& key : approval.retired) leaving.push_back(device_name(key));
                return ApproveChange{&context_, approval, *choice.ask, std::move(leaving), keeping_names()};
            }
            case K::approveRequest: return ApproveRequest{&context_, *choice.ask};
            case K::adding: return adding_page(*adding_stage());
            case K::devices: break;
        }
        // A pointer to the panel's own page, the one kind kept from call to call, because it holds
        // the rename under way.
        return &devices_;
    }();
    // Only a request on show has a timer for running out. Null for the other pages stops one left
    // from before.
    keep_timer(choice.showing.kind == K::approveRequest ? choice.ask : nullptr);
    const bool devices = choice.showing.kind == K::devices;
    // Reset only on arrival from another page: while the devices page stays up, a name being typed
    // survives each rebuilding.
    if (devices && shown_.kind != K::devices) devices_.reset();
    shown_ = choice.showing;
    return chosen;
}

Page PanelView::adding_page(const view::Stage& s) const {
    using Work = view::StepProgress::Work;
    const auto& v = view();
    InfoPage page;
    page.tag = TagKind::Adding;
    const auto cancel = [this](std::string title) {
        return frame::QuietLink{std::move(title), [this] { cancel_adding(); }};
    };
    // The cases fill in the page and answer false. A newcomer answers true, because it needs a
    // page of another type, built after the visit.
    const bool done = std::visit(
        Overloaded{
            [&](const stage::Showing& showing) {
                page.title = "Scan this with your new iPhone.";
                page.text = "Open Brevant on the new iPhone and tap Scan the code on your Mac.";
                page.content = CodeToScanContent{showing.link};
                page.leading = cancel("Cancel");
                return false;
            },
            [&](const stage::Emoji& emoji) {
                page.title = "Check these match your new device.";
                page.text =
                    "It shows eight emoji too. If even one is different, stop. Someone else is trying to join.";
                page.content = EmojiContent{emoji.emoji};
                page.leading = cancel("One is different");
                // With no confirmation to sign, the page offers only the way to stop. The
                // confirmation is copied into the action, so the signature goes back with the one
                // it was made for.
                if (v.confirm)
                    page.touch_id.emplace(context_, "They match", v.approval_key,
                                          [model = context_.model, confirm = *v.confirm] {
                                              model->sign_and_send(
                                                  confirm.message, "confirm the emoji match",
                                                  [weak = std::weak_ptr(model), confirm](crypto::Bytes signature) {
                                                      if (auto m = weak.lock()) m->confirm(confirm, signature);
                                                  });
                                          });
                return false;
            },
            [&](const stage::Newcomer&) { return true; },
            [&](const stage::Added&) {
                page.tag.reset();
                page.checks = theme::TwoChecks{30};
                page.title = "Added.";
                page.text = "Your new device is in your group.";
                page.primary = frame::Primary{"Done", true, [this] { dismiss_notice(); }};
                return false;
            },
            [&](const stage::Ended& ended) {
                page.tag = TagKind::Stopped;
                page.title = "Nothing was added.";
                page.text = text::shown(refusal_text(ended.end));
                page.primary = frame::Primary{"Close", true, [this] { dismiss_notice(); }};
                return false;
            },
            [&](const auto&) {
                // Stages without a lambda of their own end up here, since overload resolution
                // prefers the ones that name the exact type.
                page.title = "Adding your new device.";
                page.text = "Your devices are approving it. Keep Brevant open on your iPhone.";
                page.content = progress_or_waiting(v, Work::Adding, "Adding");
                page.leading = cancel("Cancel");
                return false;
            },
        },
        s);
    if (done) {
        // Only the newcomer's case answers true, so this get finds the stage it asks for.
        const auto& newcomer = std::get<stage::Newcomer>(s);
        ChooseKeep keep{&context_, newcomer.name, {}};
        for (const auto& key : newcomer.away) keep.away.push_back({key, device_name(key)});
        return keep;
    }
    return page;
}

}  // namespace brevant_app::pages::group_window
