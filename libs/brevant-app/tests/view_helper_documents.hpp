// Group view documents exactly as the helper writes them: the core's views
// through the helper's own encoder, its local read registry and its arming
// status, each beside the view the app must decode from it, worked out from
// the same core values. Shared by the document tests and the fuzzer's seeds.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "brevant_app/view/group_view.hpp"
#include "crypto/bytes.hpp"
#include "crypto/random.hpp"
#include "local_fixture.hpp"
#include "relvo_core/device/codes/codes.hpp"
#include "relvo_core/device/progress/progress.hpp"
#include "relvo_core/host/view.hpp"
#include "relvo_mac/arming/arming.hpp"
#include "relvo_mac/local/local.hpp"
#include "relvo_mac/panel/document.hpp"
#include "relvo_mac/panel/panel.hpp"

namespace brevant_app::view::test {

namespace core = relvo_core;
namespace screen = relvo_core::device::screen;
namespace setup = relvo_core::device::setup;
namespace progress = relvo_core::device::progress;
using nlohmann::json;

// The helper's texts of the asks' reasons (by the core's purpose) and of the
// setup refusals (by the core's order).
inline constexpr std::array<std::string_view, 7> kReasons = {
    "approveChange", "approveRequest", "finishMoving", "addAgentHost", "update", "resumeChange", "finishJoining"};
// The position in this array is the numeric value of setup::Refusal. every_stage casts the numbers
// 0 to 6 to the enum and expected(Stage) indexes back here, so Refused with value 2 must read as
// "stillJoining". Reordering one side alone breaks the refusal documents.
inline constexpr std::array<std::string_view, 7> kRefusals = {
    "alreadyInGroup", "notInGroup", "stillJoining", "otherAlreadyInGroup", "tooFewOnline", "needsApprover",
    "keepARecipient"};

// Joins several lambdas into one visitor for std::visit, which picks the call operator by the type
// held. Since the visitors below name concrete types and have no catch-all, an alternative added
// to the core's variant stops the build until its expected value is written.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// ---- core values ----

inline core::member::KeyBytes key(std::uint8_t fill) {
    // The fill reaches every byte but the first, which is the same in all keys, so key(5) is 03 05
    // 05 and so on. Two keys differ exactly when their fills differ, which lets a row, a joining
    // key and a retired key be matched by fill.
    core::member::KeyBytes k{};
    k.fill(fill);
    k[0] = 0x03;
    return k;
}

// Every reference shares one stamp and differs only by its ask number, so documents are the same
// on each run and two asks with different ids never share a receipt.
inline core::host::AskReference reference(std::uint64_t ask) {
    core::host::AskReference r;
    r.stamp.loop.fill(0x5c);
    r.stamp.transport = 0x1122334455667788;
    r.ask = ask;
    return r;
}

// The id serves both as the ask's id and as the ask number in its reference. The subject byte
// fills the whole subject; for an ask of purpose 1 it must equal the fill of a shown request's id,
// or the ask goes out without a request.
inline core::host::PersonAsk person_ask(std::uint8_t purpose, std::uint64_t id, std::uint8_t subject) {
    core::host::PersonAsk a;
    a.ask.purpose = purpose;
    a.ask.id = id;
    a.ask.subject.fill(subject);
    a.reference = reference(id);
    // The message is worked out from the reference and the subject, so both must be set before
    // this line.
    a.message = core::host::approval_message(a.reference, a.ask.subject);
    return a;
}

// The flags follow from the fill, so one small number gives a varied row. Fill 1 is this device
// and an agent host, not online; 2 has no flag set; 3 is an agent host and online; 6 is online and
// no agent host.
inline screen::Row core_row(std::string name, screen::Status status, std::uint8_t fill) {
    screen::Row r;
    r.name = std::move(name);
    r.status = status;
    r.key = key(fill);
    r.this_device = fill == 1;
    r.agent_host = fill % 2 == 1;
    r.online = fill % 3 == 0;
    // Only the two statuses of a device on its way out carry a removal time, so rows with and
    // without one are both covered. Fill 6 gives 1800000006 and fill 7 gives 1800000007.
    if (status == screen::Status::Leaving || status == screen::Status::WaitingToLeave)
        r.removed_at = 1'800'000'000 + fill;
    return r;
}

// Builds a request whose id is one byte repeated, which is what person_ask's subject is matched
// against. The expiry moves with the id, so 0x21, which is 33, expires at 1800000333 and two
// requests can't be mistaken for each other. The time it was made has no counterpart in the app's
// AskRequest.
inline screen::ShownRequest shown(std::uint8_t id, core::action::Read read) {
    screen::ShownRequest r;
    r.caller = {"/usr/local/bin/claude", "/home/kim/work", {"/bin/zsh", "/usr/lib/systemd/systemd"}};
    r.action = core::action::Action{std::move(read)};
    r.made = 1'800'000'000;
    r.expires = 1'800'000'300 + id;
    r.id.fill(id);
    return r;
}

// A member's view with everything in it: rows of every status, a change to
// approve, a warning, asks of every reason (two item reads, one a reference
// and one fields of an item with no vault), a confirmation and a notice.
inline core::host::View member_view() {
    core::host::View v;
    v.shown = core::host::Shown::Device;
    screen::Screen s;
    // Fills 1 to 6 here and 7 in the leaving list give each row its own key. Together the two
    // lists hold the seven statuses that the coverage test counts.
    s.devices = {core_row("This Mac", screen::Status::UpToDate, 1), core_row("Phone", screen::Status::NotOnline, 2),
                 core_row("iPad", screen::Status::NotUpdated, 3), core_row("Old Mac", screen::Status::Lost, 4),
                 core_row("Laptop", screen::Status::Joining, 5),
                 core_row("Watch", screen::Status::WaitingToLeave, 6)};
    s.leaving = {core_row("Old phone", screen::Status::Leaving, 7)};
    // The ids 0x21 and 0x22 are the subjects of asks 11 and 12 below. Changing one side alone
    // would leave those asks without their request.
    s.requests = {shown(0x21, {core::action::Read::Reference{"op://Private/Server/password"}}),
                  shown(0x22, {core::action::Read::Item{"Login", {"username", "password"}, std::nullopt, false}})};
    s.warning = screen::Warning{{"iPad"}, {"Old phone", "Watch"}};
    // The joining key is the Laptop row's, and the retired keys are those of Watch and Old phone.
    // The closing numbers 2, 6 and 5 all differ, so two of them swapped in encoding or decoding
    // would show.
    s.approve = core::change::Approval{"Laptop", core::change::DeviceKind::AgentHost, key(5), {key(6), key(7)}, 2, 6,
                                       5};
    s.waiting = screen::waiting::ChangeStopped{"Laptop", {"Phone", "This Mac"}};
    // Six is the number of rows in the devices list; the row in the leaving list is not counted.
    s.total = 6;
    s.threshold = 3;
    v.screen = std::move(s);
    // Purposes 0 to 6 each appear once, except 1, which appears twice to carry both forms of item
    // read. The first ask has purpose 0 and needs no request, and helper_documents relies on that
    // when it cuts this list down to one.
    v.asks = {person_ask(0, 10, 0x01), person_ask(1, 11, 0x21), person_ask(1, 12, 0x22), person_ask(2, 13, 0x02),
              person_ask(3, 14, 0x03), person_ask(4, 15, 0x04), person_ask(5, 16, 0x05), person_ask(6, 17, 0x06)};
    v.confirm = core::host::Confirmation{reference(20), {0x01, 0x02, 0xfe}};
    // The dash and the curly quotes are outside ASCII, so the text also checks that multi-byte
    // characters survive writing and decoding.
    v.problem = "The relay can't be reached — “retrying”";
    return v;
}

// One of each kind of wait. ChangeStopped has an empty device list here, while member_view gives
// it two names, so the empty and the filled list are both written.
inline std::vector<screen::Waiting> every_waiting() {
    return {screen::waiting::Forked{},       screen::waiting::ChangeStopped{"Laptop", {}},
            screen::waiting::CantReach{},    screen::waiting::Updating{},
            screen::waiting::FinishingChange{{"Phone", "iPad"}}, screen::waiting::FinishMoving{},
            screen::waiting::Changing{}};
}

// Fifteen written stages and one more for each refusal, 22 in all, covering twelve stage kinds.
// Kinds that carry a choice appear more than once: a newcomer of kind 2 with two keys and of kind
// 1 with none, and a wait with its flag off and on.
inline std::vector<setup::Stage> every_stage() {
    namespace stage = setup::stage;
    namespace codes = core::device::codes;
    codes::Code code{codes::CodeKind::Deliver, {}};
    // The room is a fixed fill rather than a random one, so the link that the app must read is the
    // same on each run.
    code.room.fill(0xa7);
    std::vector<setup::Stage> out = {
        stage::Connecting{},
        stage::Showing{code},
        stage::Working{},
        stage::Emoji{*codes::emoji({0, 1, 2, 3, 60, 61, 62, 63})},
        stage::Unlock{},
        stage::Newcomer{2, "Build box", {key(8), key(9)}},
        stage::Newcomer{1, "Phone", {}},
        stage::Adding{},
        stage::Added{},
        stage::Waiting{false},
        stage::Waiting{true},
        stage::Paired{},
        stage::Joined{},
        stage::Ended{setup::end::Cancelled{}},
        stage::Ended{setup::end::Failed{setup::Reason::of(relvo_core::Error::pairing("the other device stopped answering"))}},
    };
    // The loop is bound by the table of texts, so each refusal text gets a document. The cast
    // holds only while the enum's values run from 0 in the table's order.
    for (std::uint8_t r = 0; r < kRefusals.size(); ++r)
        out.push_back(stage::Ended{setup::end::Refused{static_cast<setup::Refusal>(r)}});
    return out;
}

// Progress of every kind of work, between them every step name, every
// state, every unit, counts of one and of many, a retried step, a step that
// waits for devices and a sending step with and without a device.
inline std::vector<progress::Progress> every_progress() {
    namespace step = progress::step;
    // Thirteen steps, one for each step name. The same list is used for each kind of work below,
    // whether or not a real run of that work would take all these steps.
    const std::vector<progress::StepName> all = {
        step::Approvals{}, step::NewKeys{},     step::Sealing{},        step::Checking{},
        step::Sending{"Phone"}, step::WaitingForGroup{}, step::Receiving{}, step::UnlockingAndChecking{},
        step::AskingGroup{}, step::Opening{},    step::DevicesUpdated{}, step::SigningMove{},
        step::ConfirmingMove{}};
    std::vector<progress::Progress> out;
    // One entry for each of the five kinds of work, with attempts 1 to 5. The current step is 2 *
    // w + 2, that is 2, 4, 6, 8 and 10, which stays inside the thirteen steps.
    for (std::uint8_t w = 0; w < 5; ++w) {
        auto p = progress::Progress::at({static_cast<progress::Work::Kind>(w), crypto::Bytes(32, w)}, w + 1u, all,
                                        2 * w + 2);
        // The current step counts w of 3, so it starts at none done. Its unit is w % 3 and the
        // first step's is (w + 1) % 3: for w = 2 these are units 2 and 0, and over the loop each
        // of the three units turns up.
        p.count(2 * w + 2, {w, 3, static_cast<progress::Count::Unit>(w % 3)});
        p.count(0, {1, 1, static_cast<progress::Count::Unit>((w + 1) % 3)});
        out.push_back(std::move(p));
    }
    out.push_back(progress::Progress::at({progress::Work::Kind::Adding, crypto::Bytes(32, 9)}, 1,
                                         {step::Approvals{}, step::Sending{""}, step::Checking{}}, 1)
                      .waiting_for({"Phone", "iPad", "Watch"}));
    // The attempt is the largest 32-bit unsigned value, so a decoder that reads it into a signed
    // 32-bit number would fail here. The work's id is empty, unlike the 32 bytes used above.
    out.push_back(progress::Progress::at({progress::Work::Kind::CatchingUp, {}}, 4294967295u,
                                         {step::Receiving{}, step::Opening{}}, 1)
                      .retrying());
    return out;
}

// Covers no keys, two equal keys, a sealed key alone and two that differ. The first entry must
// stay as it is: the "fresh" document uses it and a test compares that document's text word for
// word. The others are handed out in turn by position.
inline std::vector<relvo_mac::arming::Status> every_arming() {
    const std::string a(64, 'a');
    const std::string b = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    return {{std::nullopt, std::nullopt, true, true, false},
            {a, a, true, true, false},
            {std::nullopt, b, false, false, true},
            {a, b, false, true, false}};
}

// ---- what the app must read from them ----

inline std::string hex(crypto::ByteView bytes) { return crypto::to_hex(bytes); }

// Keeps the order of the keys, which matters because the resulting lists are compared element by
// element.
inline std::vector<std::string> hexes(const std::vector<core::member::KeyBytes>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(hex(k));
    return out;
}

// The status crosses over by its number, so the core's and the app's Status must list their values
// in the same order. The agent host flag becomes one of two device kinds.
inline Row expected(const screen::Row& r) {
    return {.key = hex(r.key),
            .name = r.name,
            .device_kind = r.agent_host ? DeviceKind::AgentHost : DeviceKind::Approver,
            .this_device = r.this_device,
            .status = static_cast<Status>(r.status),
            .online = r.online,
            .removed_at = r.removed_at};
}

inline std::vector<Row> expected(const std::vector<screen::Row>& rows) {
    std::vector<Row> out;
    for (const auto& r : rows) out.push_back(expected(r));
    return out;
}

inline Screen expected(const screen::Screen& s) {
    Screen out;
    out.devices = expected(s.devices);
    out.leaving = expected(s.leaving);
    out.threshold = s.threshold;
    out.total = static_cast<std::int64_t>(s.total);
    // The app reads the core's own warning and waits.
    out.warning = s.warning;
    out.waiting = s.waiting;
    // Without a change to approve the member stays empty, as in the "waiting_" documents. The keys
    // become hex text and the member counts signed 64-bit numbers, the types the app's view holds.
    if (s.approve)
        out.approve = Approval{.device_kind = s.approve->kind == core::change::DeviceKind::AgentHost
                                                  ? DeviceKind::AgentHost
                                                  : DeviceKind::Approver,
                               .name = s.approve->name,
                               .joining = hex(s.approve->joining),
                               .retired = hexes(s.approve->retired),
                               .threshold = s.approve->threshold,
                               .members = static_cast<std::int64_t>(s.approve->members),
                               .members_after = static_cast<std::int64_t>(s.approve->members_after)};
    return out;
}

inline Stage expected(const setup::Stage& st) {
    namespace stage_ = setup::stage;
    // Each lambda names Stage as its return type because std::visit needs one common type from all
    // of them, and the app's stages are separate types.
    return std::visit(
        Overload{[](const stage_::Connecting&) -> Stage { return stage::Connecting{}; },
                 [](const stage_::Showing& s) -> Stage { return stage::Showing{s.code.link()}; },
                 [](const stage_::Working&) -> Stage { return stage::Working{}; },
                 [](const stage_::Emoji& s) -> Stage {
                     return stage::Emoji{std::vector<std::string>(s.emoji.begin(), s.emoji.end())};
                 },
                 [](const stage_::Unlock&) -> Stage { return stage::Unlock{}; },
                 [](const stage_::Newcomer& s) -> Stage {
                     // The core gives a newcomer's kind as a plain number here: 2 is read as an
                     // agent host and any other value as an approver. every_stage supplies both 2
                     // and 1.
                     return stage::Newcomer{s.device_kind == 2 ? DeviceKind::AgentHost : DeviceKind::Approver, s.name,
                                            hexes(s.keys)};
                 },
                 [](const stage_::Adding&) -> Stage { return stage::Adding{}; },
                 [](const stage_::Added&) -> Stage { return stage::Added{}; },
                 [](const stage_::Waiting& s) -> Stage { return stage::Waiting{s.long_}; },
                 [](const stage_::Paired&) -> Stage { return stage::Paired{}; },
                 [](const stage_::Joined&) -> Stage { return stage::Joined{}; },
                 [](const stage_::Ended& s) -> Stage {
                     // An ended stage holds a variant of its own, so a second visit turns the
                     // core's end into the app's. A failure is expected as its reason's text, a
                     // refusal as its entry in kRefusals.
                     return stage::Ended{std::visit(
                         Overload{[](const setup::end::Cancelled&) -> End { return end::Cancelled{}; },
                                  [](const setup::end::Failed& f) -> End { return end::Failed{f.why.text()}; },
                                  [](const setup::end::Refused& r) -> End {
                                      return end::Refused{std::string(kRefusals[static_cast<std::size_t>(r.refusal)])};
                                  }},
                         s.end)};
                 }},
        st);
}

// Whether this helper writes "reveal" for item reads, into asks' requests
// and local reads: expected exactly when it does.
inline bool helper_writes_reveal() {
    // Asks the encoder itself instead of fixing the answer, so the same expectations hold for a
    // helper that writes the member and for one that doesn't. The request's id and the ask's
    // subject are both filled with 1, which ties them together so that the request is there to
    // look into.
    core::host::View v;
    v.screen = screen::Screen{};
    v.screen->requests = {shown(1, {core::action::Read::Item{"Login", {"password"}, std::nullopt, true}})};
    v.asks = {person_ask(1, 1, 1)};
    return relvo_mac::panel::encode(v, false)["asks"][0]["request"]["action"].contains("reveal");
}

inline AskRequest expected(const screen::ShownRequest& r, bool reveal_written) {
    AskRequest out{.caller = {r.caller.program, r.caller.folder, r.caller.chain},
                   .action = AskRequest::Read{},
                   .request_id = hex(r.id),
                   .expires = r.expires};
    // A read has two forms, a reference or fields of an item. If it is not the first, std::get
    // takes it to be the second and would throw on a third form, so a new form has to be added
    // here.
    if (const auto* ref = std::get_if<core::action::Read::Reference>(&r.action.read.form)) {
        out.action = AskRequest::Read{ref->reference};
    } else {
        const auto& item = std::get<core::action::Read::Item>(r.action.read.form);
        // When the helper doesn't write the member, the app must see it as absent, which is
        // different from false.
        out.action = AskRequest::ItemGet{item.item, item.fields, item.vault,
                                         reveal_written ? std::optional(item.reveal) : std::nullopt};
    }
    return out;
}

// Kinds of work, step names, states and units cross over by number. For the name that number is
// the position in the core's StepName variant, so reordering its alternatives without the app's
// enum changes the meaning of each step. The work's id is not part of what the app reads.
inline StepProgress expected(const progress::Progress& p) {
    StepProgress out{.work = static_cast<StepProgress::Work>(p.work.kind),
                     .attempt = p.attempt,
                     .steps = {},
                     .now = static_cast<std::int64_t>(p.now)};
    for (const auto& s : p.steps) {
        StepProgress::Step step{.name = static_cast<StepProgress::Name>(s.name.index()),
                                .to = std::nullopt,
                                .state = static_cast<StepProgress::State>(s.state),
                                .retrying = s.retrying,
                                .count = std::nullopt,
                                .waiting_for = s.waiting_for};
        // Only a sending step has a recipient. An empty name still gives a present, empty text,
        // not an absent one, and every_progress has a step for that case.
        if (const auto* sending = std::get_if<progress::step::Sending>(&s.name)) step.to = sending->to;
        if (s.count)
            step.count = StepProgress::Count{s.count->done, s.count->of, static_cast<StepProgress::Unit>(s.count->unit)};
        out.steps.push_back(std::move(step));
    }
    return out;
}

// Gives the view as far as the core's values decide it. The local read and the arming status come
// from elsewhere in the helper, so helper_documents fills those two in afterwards.
inline GroupView expected(const core::host::View& v, bool filed, bool reveal_written) {
    GroupView out;
    if (v.screen) out.screen = expected(*v.screen);
    if (v.stage) out.stage = expected(*v.stage);
    for (const auto& a : v.asks) {
        Ask ask{.id = a.ask.id,
                .reason = std::string(kReasons.at(a.reason())),
                .receipt = hex(a.reference.to_bytes()),
                .message = hex(a.message),
                .request = std::nullopt};
        // A request is looked up on the screen by its id, which must equal the ask's subject. In
        // member_view ask 11 has subject 0x21 and finds the reference read. An ask with another
        // reason, no screen or no match is expected without a request.
        if (a.reason() == core::device::ledger::Ask::ItemReadApproval && v.screen) {
            for (const auto& r : v.screen->requests)
                if (r.id == a.ask.subject) ask.request = expected(r, reveal_written);
        }
        out.asks.push_back(std::move(ask));
    }
    if (v.confirm) out.confirm = Confirm{hex(v.confirm->reference.to_bytes()), hex(v.confirm->message)};
    out.notice = v.problem;
    out.approval_key = filed;
    if (v.progress) out.progress = expected(*v.progress);
    return out;
}

inline Arming expected(const relvo_mac::arming::Status& s) {
    return {.key = s.key, .sealed_to = s.sealed_to, .open = s.open, .whole = s.whole, .disarming = s.disarming};
}

// ---- the documents ----

struct HelperDocument {
    // Printed as the trace of a failed comparison, so it should tell the documents apart. The
    // fresh document is also checked by this name.
    std::string name;
    // The text of the view frame's one field.
    std::string text;
    GroupView expected;
};

// The first read of a registry of local reads, as the helper shows it, and
// as the app must read it. Forms: a reference read waiting; fields of an item
// without a vault, launched and claimed by a reader; fields of an item in a
// vault, read revealed, launched and then over.
class LocalReads : public relvo_mac::test::LocalFixture {
public:
    // The test base class leaves this method abstract, so it needs a body before helper_documents
    // can make the fixture as a plain variable. Made that way, it gets no SetUp or TearDown call
    // from the test runner.
    void TestBody() override {}

    struct Shown {
        std::string name;
        json document;
        LocalReadView expected;
    };

    // Puts one read at a time into the registry and takes what first() shows. Each block must have
    // cleared its read before the next one begins, or first() would show the older one and the
    // expected value would not fit.
    std::vector<Shown> every_form() {
        using relvo_mac::test::item_read;
        using relvo_mac::test::reference_read;
        std::vector<Shown> out;
        // Finds out from a real document whether the registry writes "reveal", with a read that is
        // dropped when the lambda returns. The present call at its start is the only one, so the
        // probe must run before the forms below.
        const bool reveal_written = [&] {
            registry->present(0, true);
            auto read = offer(item_read());
            return first()["read"].contains("reveal");
        }();

        // Builds the app's view from the same details and receipt that the registry was given. The
        // decline message depends on both of them and on the fixture's expiry, so passing details
        // that differ from the offered ones would give another message.
        const auto expect = [&](const relvo_mac::local::Details& details, const relvo_mac::local::Receipt& receipt,
                                std::uint32_t launched, bool bound, bool settled) {
            LocalReadView::Read read;
            if (const auto* ref = std::get_if<core::action::Read::Reference>(&details.read.form)) {
                read.reference = ref->reference;
            } else {
                const auto& item = std::get<core::action::Read::Item>(details.read.form);
                read.item = item.item;
                read.fields = item.fields;
                read.vault = item.vault;
                if (reveal_written) read.reveal = item.reveal;
            }
            return LocalReadView{
                .receipt = hex(receipt),
                .program = details.program,
                .folder = details.folder,
                .read = std::move(read),
                .launched = launched,
                .bound = bound,
                .settled = settled,
                .decline = hex(core::host::local_decline_message(
                    receipt, relvo_mac::local::decline_digest(details, kExpiry)))};
        };

        {
            auto read = offer(reference_read());
            out.push_back({"reference_waiting", first(), expect(reference_read(), read->receipt(), 0, false, false)});
        }
        {
            // The handle stays alive through this block so that the read is still open when it is
            // shown.
            auto read = offer(item_read());
            registry->launch(0, read->receipt(), 5, relvo_mac::test::secret_of(5));
            relvo_mac::test::DirectReader reader;
            // The claim carries the same 5 that the launch's secret was made from. The reply is
            // checked before the document is taken, because the read must show as bound by then.
            registry->reader_message(reader.connection,
                                     relvo_mac::test::frame(relvo_mac::local::kClaim, {crypto::Bytes(32, 5)}));
            EXPECT_TRUE(reader.reply().has_value());
            out.push_back({"item_bound", first(), expect(item_read(), read->receipt(), 5, true, false)});
            // A launched read is still shown after its handle is gone, as the last form below
            // relies on. Reporting it done here keeps it from being the first read in the next
            // block.
            registry->done(0, read->receipt());
        }
        {
            auto details = item_read("Bank");
            // This is a reference into details, so the vault and the flag are set before the
            // offer. The registry and the expected value then work from the same read.
            auto& item = std::get<core::action::Read::Item>(details.read.form);
            item.vault = "Private";
            item.reveal = true;
            auto read = offer(details);
            // Copied out now because the handle is reset before the expected value is built.
            const auto receipt = read->receipt();
            registry->launch(0, receipt, 4294967295u, relvo_mac::test::secret_of(1));
            // Dropping the handle after the launch is what makes the read show as settled. No
            // reader claimed it, so bound stays false, and the launch number is the largest 32-bit
            // unsigned value.
            read.reset();
            out.push_back({"item_settled", first(), expect(details, receipt, 4294967295u, false, true)});
        }
        return out;
    }
};

// Builds 42 documents: one fresh, one member, 7 waits, 22 stages, one member with a newcomer, 7 of
// progress and 3 local reads. The fresh one must stay first, since a test takes it from the front.
inline std::vector<HelperDocument> helper_documents() {
    const bool reveal_written = helper_writes_reveal();
    const auto arming = every_arming();
    std::vector<HelperDocument> out;
    // Writes one document and its expected view side by side. The encoder covers the core's view,
    // then the local read and the arming status are set as two more top-level members, and the
    // expected view is completed in the same way. A null local goes with an empty expected one.
    const auto add = [&](std::string name, const core::host::View& view, bool filed, const json& local,
                         std::optional<LocalReadView> local_expected, const relvo_mac::arming::Status& status) {
        auto doc = relvo_mac::panel::encode(view, filed);
        doc["local"] = local;
        doc["arming"] = relvo_mac::panel::arming_json(status);
        GroupView want = expected(view, filed, reveal_written);
        want.local = std::move(local_expected);
        want.arming = expected(status);
        out.push_back({std::move(name), relvo_mac::panel::write(doc), std::move(want)});
    };

    add("fresh", core::host::View{}, false, nullptr, std::nullopt, arming[0]);
    add("member", member_view(), true, nullptr, std::nullopt, arming[1]);
    for (std::size_t i = 0; const auto& w : every_waiting()) {
        auto v = member_view();
        v.screen->waiting = w;
        // With the approval and the warning removed, these documents show a screen where both are
        // null, which the plain member document does not.
        v.screen->approve.reset();
        v.screen->warning.reset();
        add("waiting_" + std::string(screen::wire_name(w)), v, false, nullptr, std::nullopt,
            arming[i++ % arming.size()]);
    }
    for (std::size_t i = 0; const auto& st : every_stage()) {
        core::host::View v;
        // A stage with no screen, as opposed to "member_adding" below, which has both.
        v.stage = st;
        add("stage_" + std::to_string(i), v, false, nullptr, std::nullopt, arming[i % arming.size()]);
        ++i;
    }
    {
        // A newcomer being added while this Mac is a member.
        auto v = member_view();
        v.stage = setup::stage::Newcomer{1, "Phone 2", {key(0x0a)}};
        add("member_adding", v, true, nullptr, std::nullopt, arming[2]);
    }
    for (std::size_t i = 0; const auto& p : every_progress()) {
        auto v = member_view();
        // Progress is paired with an empty list of asks on a screen that is otherwise full.
        v.asks.clear();
        v.progress = p;
        add("progress_" + std::to_string(i), v, true, nullptr, std::nullopt, arming[i % arming.size()]);
        ++i;
    }
    // Lives outside the loop because the registry belongs to the fixture and the forms are taken
    // from it one after another.
    LocalReads local;
    for (std::size_t i = 0; auto& form : local.every_form()) {
        auto v = member_view();
        // Keeps the ask with purpose 0 alone. It has no request, so the one item read tied to
        // these documents outside the screen is the local one.
        v.asks.resize(1);
        add("local_" + form.name, v, true, form.document, form.expected, arming[i++ % arming.size()]);
    }
    return out;
}

}  // namespace brevant_app::view::test
