/*
 * Decodes the helper's JSON into a `GroupView` by recursive descent: `decode` parses the bytes,
 * `document` opens the root object, and each member goes to a reader taking a value and its place,
 * which may descend further. Where a text selects a case, its position in a name table becomes the
 * enum value or the variant index, so tables and types must keep the same order. The first value
 * that doesn't fit throws `Refused`, which `decode` turns into a failure carrying its path, so a
 * caller gets a whole view or none.
 */
#include "brevant_app/view/group_view.hpp"

#include <array>
#include <type_traits>

#include "view/json_reader.hpp"

namespace brevant_app::view {

namespace {

// Used in both directions: `wire_name` indexes it by the enum's value, and `device_kind` casts a
// found position back. A new kind must take the same position here as in the enum.
constexpr std::string_view kDeviceKinds[] = {"approver", "agentHost"};
// In the order of the variants.
constexpr std::string_view kStages[] = {"showing", "emoji",   "newcomer", "waiting", "ended", "connecting",
                                        "working", "unlock",  "adding",   "added",   "paired", "joined"};
constexpr std::string_view kActions[] = {"read", "itemGet"};

// These compare lengths only. Two names swapped in a table would still compile and decode to each
// other's alternative.
static_assert(std::size(kStages) == std::variant_size_v<Stage>);
static_assert(std::size(kActions) == std::variant_size_v<AskRequest::Action>);

namespace reader = json_reader;
using reader::Json;
using reader::Object;
using reader::Where;

// The variant alternative at a run-time index, built by `make`, which is
// called with a value of the alternative's type to fill in.
template <class Variant, class Make, std::size_t... I>
Variant alternative(std::size_t index, Make make, std::index_sequence<I...>) {
    // Starts as the variant's first alternative and stays so if no index matches, so callers must
    // pass an index below the variant's size. The fold stops at its first match: index 1 fails the
    // test for 0, calls `make` for 1 and tries nothing after. `make` must still compile for every
    // alternative.
    Variant out;
    ((index == I ? (out = make(std::variant_alternative_t<I, Variant>{}), true) : false) || ...);
    return out;
}
template <class Variant, class Make>
Variant alternative(std::size_t index, Make make) {
    return alternative<Variant>(index, make, std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// The core's texts of its statuses and waits, by case.
std::span<const std::string_view> statuses() {
    // Built once, on the first call. The array is sized by `WaitingToLeave` being the last case: a
    // status added after it would have no entry here, and its text would be refused as unknown.
    static const auto names = [] {
        std::array<std::string_view, static_cast<std::size_t>(Status::WaitingToLeave) + 1> out;
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = wire_name(static_cast<Status>(i));
        return out;
    }();
    return names;
}
std::span<const std::string_view> waitings() {
    static const auto names = [] {
        std::array<std::string_view, std::variant_size_v<Waiting>> out;
        // Each alternative is default-constructed just to ask for its name, so the table follows
        // the variant's own order without a second list to maintain.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = wire_name(alternative<Waiting>(i, [](auto w) { return Waiting(w); }));
        return out;
    }();
    return names;
}

Status status(const Json& value, const Where& where) {
    return static_cast<Status>(reader::one_of(value, where, statuses()));
}
// The reader keeps a span rather than a copy, which is sound because the table it points at lives
// as long as the program.
const auto device_kind = reader::enumeration<DeviceKind>(kDeviceKinds);

// Members in braces are read in the order written, so with several bad ones the first listed is
// reported: a bad "name" hides a bad "status". Only "removedAt" may be missing or null, but if
// present it must still be an unsigned integer.
Row row(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.key = o.text("key"),
            .name = o.text("name"),
            .device_kind = o.required("deviceKind", device_kind),
            .this_device = o.boolean("thisDevice"),
            .status = o.required("status", status),
            .online = o.boolean("online"),
            .removed_at = o.optional("removedAt", reader::uint64)};
}

std::vector<Row> rows(const Json& value, const Where& where) { return reader::list(value, where, row); }

// Both lists are required, so "nobody" has to be sent as an empty list; a missing or null one is
// refused.
Warning warning(const Json& value, const Where& where) {
    const Object o(value, where);
    return {o.required("notUpdated", reader::texts), o.required("leaving", reader::texts)};
}

// Only the alternative picked by "kind" is filled in. Those without a branch below read no further
// members, and unexpected members are ignored, since objects are only ever asked for keys by name.
Waiting waiting_of(const Json& value, const Where& where) {
    const Object o(value, where);
    return alternative<Waiting>(reader::kind(o, waitings()), [&](auto w) -> Waiting {
        using W = decltype(w);
        if constexpr (std::is_same_v<W, waiting::ChangeStopped>) {
            w.joining = o.text("joining");
            w.kept = o.required("kept", reader::texts);
        } else if constexpr (std::is_same_v<W, waiting::FinishingChange>) {
            w.open_on = o.required("openOn", reader::texts);
        }
        return w;
    });
}

// The three counts accept any signed 64-bit integer, and no relation between them is checked here.
Approval approval(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.device_kind = o.required("deviceKind", device_kind),
            .name = o.text("name"),
            .joining = o.text("joining"),
            .retired = o.required("retired", reader::texts),
            .threshold = o.int64("threshold"),
            .members = o.int64("members"),
            .members_after = o.int64("membersAfter")};
}

Screen screen(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.devices = o.required("devices", rows),
            .leaving = o.required("leaving", rows),
            .threshold = o.int64("threshold"),
            .total = o.int64("total"),
            .warning = o.optional("warning", warning),
            .waiting = o.optional("waiting", waiting_of),
            .approve = o.optional("approve", approval)};
}

AskRequest::Caller caller(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.program = o.text("program"), .folder = o.text("folder"), .chain = o.required("chain", reader::texts)};
}

// The second branch takes every alternative other than `Read`, so a third action needs a branch of
// its own as well as a name in `kActions`.
AskRequest::Action action(const Json& value, const Where& where) {
    const Object o(value, where);
    return alternative<AskRequest::Action>(reader::kind(o, kActions), [&](auto a) -> AskRequest::Action {
        if constexpr (std::is_same_v<decltype(a), AskRequest::Read>) {
            a.reference = o.text("reference");
        } else {
            a.item = o.text("item");
            a.fields = o.required("fields", reader::texts);
            a.vault = o.optional_text("vault");
            // Stays optional so that "not said" remains distinct from an explicit false.
            a.reveal = o.optional("reveal", reader::boolean);
        }
        return a;
    });
}

AskRequest request(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.caller = o.required("caller", caller),
            .action = o.required("action", action),
            .request_id = o.text("requestId"),
            .expires = o.uint64("expires")};
}

Ask ask(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.id = o.uint64("id"),
            .reason = o.text("reason"),
            .receipt = o.text("receipt"),
            .message = o.text("message"),
            .request = o.optional("request", request)};
}

Confirm confirm(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.receipt = o.text("receipt"), .message = o.text("message")};
}

// An end whose kind the app doesn't know reads as failed: the setup is over
// either way, and the person can start again.
End end_of(const Json& value, const Where& where) {
    const Object o(value, where);
    // Read as plain text rather than through `reader::kind`, which would refuse an unlisted text.
    // A "kind" that is missing or not a text is still refused.
    const std::string kind = o.text("kind");
    if (kind == "refused") return end::Refused{o.text("refusal")};
    if (kind == "cancelled") return end::Cancelled{};
    if (kind == "failed") return end::Failed{o.optional("reason", reader::text)};
    return end::Failed{};
}

// Stages without a branch below carry nothing that is read here; their "kind" alone decides them.
Stage stage_of(const Json& value, const Where& where) {
    const Object o(value, where);
    return alternative<Stage>(reader::kind(o, kStages), [&](auto s) -> Stage {
        using S = decltype(s);
        if constexpr (std::is_same_v<S, stage::Showing>) {
            s.link = o.text("link");
        } else if constexpr (std::is_same_v<S, stage::Emoji>) {
            s.emoji = o.required("emoji", reader::texts);
        } else if constexpr (std::is_same_v<S, stage::Newcomer>) {
            s.device_kind = o.required("deviceKind", device_kind);
            s.name = o.text("name");
            s.away = o.required("away", reader::texts);
        } else if constexpr (std::is_same_v<S, stage::Waiting>) {
            s.long_ = o.boolean("long");
        } else if constexpr (std::is_same_v<S, stage::Ended>) {
            s.end = o.required("end", end_of);
        }
        return s;
    });
}

Arming arming(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.key = o.optional_text("key"),
            .sealed_to = o.optional_text("sealedTo"),
            .open = o.boolean("open"),
            .whole = o.boolean("whole"),
            .disarming = o.boolean("disarming")};
}

// There is no "kind" here and every member is optional, so even an empty object is accepted. Which
// members go together is left to whoever uses the result.
LocalReadView::Read local_read(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.reference = o.optional_text("reference"),
            .item = o.optional_text("item"),
            .vault = o.optional_text("vault"),
            .fields = o.optional("fields", reader::texts),
            .reveal = o.optional("reveal", reader::boolean)};
}

LocalReadView local(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.receipt = o.text("receipt"),
            .program = o.text("program"),
            .folder = o.text("folder"),
            .read = o.required("read", local_read),
            .launched = o.uint32("launched"),
            .bound = o.boolean("bound"),
            .settled = o.boolean("settled"),
            .decline = o.optional_text("decline")};
}

// The root place has no key and adds nothing to a path, so a first ask without its id is reported
// as "asks[0].id: missing". "asks" must be present even when empty; the list is wrapped in a
// lambda because `list` needs the element reader as a third argument.
GroupView document(const Json& value) {
    const Object o(value, Where{});
    return {.screen = o.optional("screen", screen),
            .stage = o.optional("stage", stage_of),
            .asks = o.required("asks", [](const Json& v, const Where& w) { return reader::list(v, w, ask); }),
            .confirm = o.optional("confirm", confirm),
            .notice = o.optional_text("notice"),
            .approval_key = o.boolean("approvalKey"),
            .progress = o.optional("progress", reader::progress),
            .local = o.optional("local", local),
            .arming = o.optional("arming", arming)};
}

}  // namespace

std::string_view wire_name(DeviceKind kind) noexcept { return kDeviceKinds[static_cast<std::size_t>(kind)]; }
std::string_view wire_name(const Stage& s) noexcept { return kStages[s.index()]; }

// An empty path means the document as a whole, such as one that isn't JSON, and then the problem
// stands alone without a colon.
std::string DecodeFailure::to_string() const { return where.empty() ? problem : where + ": " + problem; }

std::expected<GroupView, DecodeFailure> GroupView::decode(std::span<const std::uint8_t> json) {
    try {
        return document(reader::parse(json));
    } catch (reader::Refused& refused) {
        // Caught by non-const reference so that the failure's texts can be moved out instead of
        // copied.
        return std::unexpected(std::move(refused.failure));
    }
}

std::expected<GroupView, DecodeFailure> GroupView::decode(std::string_view json) {
    return decode(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

// A screen rules pairing out whatever the stage is. A stage not listed here, such as `Newcomer` or
// `Ended`, counts as not pairing, and so will a new one until it is added.
bool GroupView::is_pairing() const noexcept {
    if (screen || !stage) return false;
    return std::holds_alternative<stage::Showing>(*stage) || std::holds_alternative<stage::Emoji>(*stage) ||
           std::holds_alternative<stage::Waiting>(*stage) || std::holds_alternative<stage::Connecting>(*stage) ||
           std::holds_alternative<stage::Working>(*stage) || std::holds_alternative<stage::Unlock>(*stage);
}

}  // namespace brevant_app::view
