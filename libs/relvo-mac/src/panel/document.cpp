/*
 * Turns a snapshot of the host's view into the JSON document the panel sends to the app, and then
 * into text. `encode` builds the top level and calls small functions for the nested types; they
 * share nothing but constant word tables. Enum values and variant indexes pick words from those
 * tables, which ties the tables' order to the core's declarations. At the top level an absent part
 * is written as null, so the keys stay the same whatever the state. `write` is a separate step,
 * and the push loop adds its own keys to the document between the two.
 */
#include "relvo_mac/panel/document.hpp"

#include <array>
#include <string_view>
#include <type_traits>
#include <variant>

#include "crypto/bytes.hpp"

namespace relvo_mac::panel {

namespace core = relvo_core;
using nlohmann::json;

namespace {

// The ask's reasons, by the ask's purpose in the core's order.
constexpr std::array<std::string_view, 7> kReasons = {
    "approveChange", "approveRequest", "finishMoving", "addAgentHost", "update", "resumeChange", "finishJoining"};
// The index of "approveRequest" in `kReasons`. The two must move together, since `asks` uses this
// number to decide which asks need a request attached.
constexpr std::uint8_t kApproveRequest = 1;

// Indexed by the numeric value of a refusal in `end`, so the order has to match the enum: value 2
// reads "stillJoining". A value of 7 or more makes `at` throw std::out_of_range instead of reading
// past the table.
constexpr std::array<std::string_view, 7> kRefusals = {"alreadyInGroup", "notInGroup",   "stillJoining",
                                                       "otherAlreadyInGroup", "tooFewOnline", "needsApprover",
                                                       "keepARecipient"};

// Indexed by the position of the alternative held in the `Stage` variant, so index 3 gives
// "emoji". The length is written by hand: an alternative inserted in the middle of the variant
// would still compile but shift the words after it.
constexpr std::array<std::string_view, 12> kStages = {"connecting", "showing", "working", "emoji",
                                                      "unlock",     "newcomer", "adding", "added",
                                                      "waiting",    "paired",  "joined", "ended"};

namespace progress = core::device::progress;

constexpr std::array<std::string_view, 5> kWorks = {"adding", "contributing", "joining", "catchingUp", "moving"};
// Sized from the variant, so too many words fail to compile, but too few don't: the remaining
// entries would be empty strings. A new step name needs its word here at the same position.
constexpr std::array<std::string_view, std::variant_size_v<progress::StepName>> kSteps = {
    "approvals", "newKeys",       "sealing",     "checking",        "sending",
    "waitingForGroup", "receiving", "unlockingAndChecking", "askingGroup", "opening",
    "devicesUpdated", "signingMove", "confirmingMove"};
constexpr std::array<std::string_view, 3> kStepStates = {"done", "now", "ahead"};
constexpr std::array<std::string_view, 3> kUnits = {"devices", "approvals", "parts"};

json hex(crypto::ByteView bytes) { return crypto::to_hex(bytes); }

json names(const std::vector<std::string>& list) { return json(list); }

// A change statement's device kind: 2 is a Mac running the helper.
std::string_view kind_word(bool agent_host) { return agent_host ? "agentHost" : "approver"; }

// Starts from an explicit array because a default json value is null, and an empty key list has to
// come out as [].
json keys(const std::vector<core::member::KeyBytes>& list) {
    json out = json::array();
    for (const auto& k : list) out.push_back(hex(k));
    return out;
}

json warning(const core::device::screen::Warning& w) {
    return json::object({{"notUpdated", names(w.not_updated)}, {"leaving", names(w.leaving)}});
}

// Writes the kind for whichever alternative is held and adds fields for the two tested below; for
// the others the object holds "kind" alone.
json waiting(const core::device::screen::Waiting& w) {
    namespace waiting = core::device::screen::waiting;
    json out = json::object({{"kind", std::string(core::device::screen::wire_name(w))}});
    if (const auto* stopped = std::get_if<waiting::ChangeStopped>(&w)) {
        out["joining"] = stopped->joining;
        out["kept"] = names(stopped->kept);
    } else if (const auto* finishing = std::get_if<waiting::FinishingChange>(&w)) {
        out["openOn"] = names(finishing->open_on);
    }
    return out;
}

json approval(const core::change::Approval& a) {
    return json::object({{"deviceKind", kind_word(a.kind == core::change::DeviceKind::AgentHost)},
                         {"name", a.name},
                         {"joining", hex(a.joining)},
                         {"retired", keys(a.retired)},
                         {"threshold", a.threshold},
                         {"members", static_cast<std::uint64_t>(a.members)},
                         {"membersAfter", static_cast<std::uint64_t>(a.members_after)}});
}

json rows(const std::vector<core::device::screen::Row>& list) {
    json out = json::array();
    for (const auto& r : list) out.push_back(row(r));
    return out;
}

json screen(const core::device::screen::Screen& s) {
    return json::object({{"devices", rows(s.devices)},
                         {"leaving", rows(s.leaving)},
                         {"threshold", s.threshold},
                         {"total", s.total},
                         {"warning", s.warning ? warning(*s.warning) : json(nullptr)},
                         {"waiting", s.waiting ? waiting(*s.waiting) : json(nullptr)},
                         {"approve", s.approve ? approval(*s.approve) : json(nullptr)}});
}

json end(const core::device::setup::End& e) {
    namespace end = core::device::setup::end;
    if (const auto* refused = std::get_if<end::Refused>(&e)) {
        return json::object({{"kind", "refused"}, {"refusal", kRefusals.at(static_cast<std::size_t>(refused->refusal))}});
    }
    if (const auto* failed = std::get_if<end::Failed>(&e))
        return json::object({{"kind", "failed"}, {"reason", failed->why.text()}});
    // Reached when the end is neither refused nor failed, so a new alternative in `End` would be
    // reported as cancelled until it gets its own branch.
    return json::object({{"kind", "cancelled"}});
}

// The word comes from the variant's index and the extra fields from its type. Alternatives without
// a branch below are sent as "kind" alone.
json stage(const core::device::setup::Stage& st) {
    namespace stage = core::device::setup::stage;
    json out = json::object({{"kind", kStages.at(st.index())}});
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            // These have to be `if constexpr`: the lambda is compiled once for each alternative,
            // and a plain `if` would still compile `s.code` or `s.emoji` for types that have no
            // such member.
            if constexpr (std::is_same_v<S, stage::Showing>) {
                out["link"] = s.code.link();
            } else if constexpr (std::is_same_v<S, stage::Emoji>) {
                out["emoji"] = json(std::vector<std::string>(s.emoji.begin(), s.emoji.end()));
            } else if constexpr (std::is_same_v<S, stage::Newcomer>) {
                out["deviceKind"] = kind_word(s.device_kind == static_cast<std::uint8_t>(core::change::DeviceKind::AgentHost));
                out["name"] = s.name;
                out["away"] = keys(s.keys);
            } else if constexpr (std::is_same_v<S, stage::Waiting>) {
                out["long"] = s.long_;
            } else if constexpr (std::is_same_v<S, stage::Ended>) {
                out["end"] = end(s.end);
            }
        },
        st);
    return out;
}

json action(const core::action::Action& a) {
    using Read = core::action::Read;
    if (const auto* reference = std::get_if<Read::Reference>(&a.read.form)) {
        return json::object({{"kind", "read"}, {"reference", reference->reference}});
    }
    // `std::get` throws std::bad_variant_access if the form isn't an `Item`, so a third form would
    // need its own branch before this line.
    const auto& item = std::get<Read::Item>(a.read.form);
    // Whether the read shows the fields' values (`--reveal`): the digest the
    // person approves covers it, so the screen says it.
    return json::object({{"kind", "itemGet"},
                         {"item", item.item},
                         {"fields", names(item.fields)},
                         {"vault", item.vault ? json(*item.vault) : json(nullptr)},
                         {"reveal", item.reveal}});
}

// The request an item-read ask is about, as the screen holds it; none when
// its row is gone.
const core::device::screen::ShownRequest* request_of(const core::host::View& view, const crypto::ByteArray<32>& id) {
    // The pointer returned leads into `view` itself, so it is valid only while that view lives and
    // its request list is unchanged.
    if (!view.screen) return nullptr;
    for (const auto& r : view.screen->requests)
        if (r.id == id) return &r;
    return nullptr;
}

json request(const core::device::screen::ShownRequest& r) {
    return json::object({{"caller", json::object({{"program", r.caller.program},
                                                   {"folder", r.caller.folder},
                                                   {"chain", names(r.caller.chain)}})},
                         {"action", action(r.action)},
                         {"requestId", hex(r.id)},
                         {"expires", r.expires}});
}

// Leaves out an ask it can't present rather than failing the whole document. With reasons 0, 1 and
// 9, and no row for the second, the array holds just the first, as "approveChange".
json asks(const core::host::View& view) {
    json out = json::array();
    for (const auto& ask : view.asks) {
        const auto reason = ask.reason();
        // A reason the app has no word for can't be answered there.
        if (reason >= kReasons.size()) continue;
        json item = json::object({{"id", ask.ask.id},
                                  {"reason", kReasons[reason]},
                                  {"receipt", hex(ask.reference.to_bytes())},
                                  {"message", hex(ask.message)}});
        if (reason == kApproveRequest) {
            // The person approves another member's read only seeing who asks
            // for what; without its row there is nothing to show.
            const auto* shown = request_of(view, ask.ask.subject);
            if (shown == nullptr) continue;
            item["request"] = request(*shown);
        }
        out.push_back(std::move(item));
    }
    return out;
}

json count(const progress::Count& c) {
    return json::object(
        {{"done", c.done}, {"of", c.of}, {"unit", kUnits.at(static_cast<std::size_t>(c.unit))}});
}

// The index of the held name picks its word, so index 4 is "sending", the one step that also names
// a recipient; for the others "to" is null.
json step(const progress::Step& st) {
    const auto* sending = std::get_if<progress::step::Sending>(&st.name);
    return json::object({{"name", kSteps.at(st.name.index())},
                         {"to", sending ? json(sending->to) : json(nullptr)},
                         {"state", kStepStates.at(static_cast<std::size_t>(st.state))},
                         {"retrying", st.retrying},
                         {"count", st.count ? count(*st.count) : json(nullptr)},
                         {"waitingFor", names(st.waiting_for)}});
}

json progress_of(const progress::Progress& p) {
    json steps = json::array();
    for (const auto& st : p.steps) steps.push_back(step(st));
    return json::object({{"work", kWorks.at(static_cast<std::size_t>(p.work.kind))},
                         {"attempt", p.attempt},
                         {"now", static_cast<std::uint64_t>(p.now)},
                         {"steps", std::move(steps)}});
}

}  // namespace

json row(const core::device::screen::Row& r) {
    return json::object({{"key", hex(r.key)},
                         {"name", r.name},
                         {"deviceKind", kind_word(r.agent_host)},
                         {"thisDevice", r.this_device},
                         {"status", std::string(core::device::screen::wire_name(r.status))},
                         {"online", r.online},
                         {"removedAt", r.removed_at ? json(*r.removed_at) : json(nullptr)}});
}

// The parts are read one after another without a lock, so `view` must not change during the call;
// the push loop passes its own copy. "approvalKey" tells only whether a key is filed, not which.
json encode(const core::host::View& view, bool approval_key_filed) {
    return json::object({{"screen", view.screen ? screen(*view.screen) : json(nullptr)},
                         {"stage", view.stage ? stage(*view.stage) : json(nullptr)},
                         {"asks", asks(view)},
                         {"confirm", view.confirm ? json::object({{"receipt", hex(view.confirm->reference.to_bytes())},
                                                                  {"message", hex(view.confirm->message)}})
                                                  : json(nullptr)},
                         {"notice", view.problem ? json(*view.problem) : json(nullptr)},
                         {"progress", view.progress ? progress_of(*view.progress) : json(nullptr)},
                         {"approvalKey", approval_key_filed}});
}

// An indent of -1 gives one compact line, and non-ASCII text stays as UTF-8 instead of becoming
// escapes. The `replace` handler turns invalid UTF-8 into U+FFFD; the default handler would throw,
// and one bad name would stop the whole view from being written.
std::string write(const json& document) {
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace relvo_mac::panel
