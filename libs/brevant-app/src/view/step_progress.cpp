/*
 * Reads the progress member of a view and words it for display: step titles, statuses, headings,
 * counts and spoken-style summaries. The name tables serve both ways, giving `wire_name` its texts
 * and the JSON readers their cases, so each must follow its enum's order. The helper's step index
 * is signed and unchecked, so lookups go through `at`, which yields null outside the list. Device
 * names pass through `shown_name` before they enter any sentence.
 */
#include "brevant_app/view/step_progress.hpp"

#include <algorithm>
#include <cctype>

#include "brevant_app/text/shown.hpp"
#include "view/json_reader.hpp"

namespace brevant_app::view {

namespace {

using Progress = StepProgress;

constexpr std::string_view kWorks[] = {"adding", "contributing", "joining", "catchingUp", "moving"};
constexpr std::string_view kNames[] = {"approvals",       "newKeys",     "sealing",
                                       "checking",        "sending",     "waitingForGroup",
                                       "receiving",       "unlockingAndChecking",
                                       "askingGroup",     "opening",     "devicesUpdated",
                                       "signingMove",     "confirmingMove"};
constexpr std::string_view kStates[] = {"done", "now", "ahead"};
constexpr std::string_view kUnits[] = {"devices", "approvals", "parts"};

// Parallel to `kNames`, one title per step name. "Sending to " ends in a space because `title`
// appends the recipient.
constexpr std::string_view kTitles[] = {"Approvals",
                                        "New keys",
                                        "Sealing",
                                        "Checking",
                                        "Sending to ",
                                        "Waiting for your group",
                                        "Receiving",
                                        "Unlocking and checking",
                                        "Asking your group",
                                        "Opening",
                                        "Devices updated",
                                        "Signing the move",
                                        "Confirming the move"};

// Together these tie both tables to the enum's length, with `ConfirmingMove` as its last case.
// Order isn't checked, so a new name must be inserted at the same position in all three.
static_assert(std::size(kNames) == std::size(kTitles));
static_assert(std::size(kNames) == static_cast<std::size_t>(Progress::Name::ConfirmingMove) + 1);

// The step at a signed index, or none outside the list.
const Progress::Step* at(const Progress& progress, std::int64_t index) {
    // The sign is tested first, since the cast would turn -1 into a huge number. The pointer
    // returned is into `steps` and lasts only while that list is unchanged.
    if (index < 0 || static_cast<std::uint64_t>(index) >= progress.steps.size()) return nullptr;
    return &progress.steps[static_cast<std::size_t>(index)];
}

std::string upper(std::string_view text) {
    std::string out(text);
    // `toupper` is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string_view wire_name(Progress::Work work) noexcept { return kWorks[static_cast<std::size_t>(work)]; }
std::string_view wire_name(Progress::Name name) noexcept { return kNames[static_cast<std::size_t>(name)]; }
std::string_view wire_name(Progress::State state) noexcept { return kStates[static_cast<std::size_t>(state)]; }
std::string_view wire_name(Progress::Unit unit) noexcept { return kUnits[static_cast<std::size_t>(unit)]; }

std::string_view unit_word(Progress::Unit unit, std::uint32_t of) noexcept {
    const std::string_view plural = wire_name(unit);
    // Drops the final "s", so every entry in `kUnits` must form its plural that way. The total
    // decides, not the number done: "0 of 1 device", but "1 of 3 devices" and "0 of 0 devices".
    return of == 1 ? plural.substr(0, plural.size() - 1) : plural;
}

std::string count_phrase(const Progress::Count& count) {
    return std::to_string(count.done) + " of " + std::to_string(count.of) + " " +
           std::string(unit_word(count.unit, count.of));
}

std::string names_list(const std::vector<std::string>& names) {
    switch (names.size()) {
        case 0:
            return {};
        case 1:
            return names[0];
        case 2:
            return names[0] + " and " + names[1];
        default: {
            std::string out;
            // Reached with three names or more; every name but the last gets a comma, giving "A,
            // B, and C".
            for (std::size_t i = 0; i + 1 < names.size(); ++i) out += names[i] + ", ";
            return out + "and " + names.back();
        }
    }
}

namespace {

// A device's name as the helper sent it, through the display mapping (it
// must not write a line or hide characters in a step), in an isolate of
// its own (a right-to-left name turns nothing of the sentence around) and
// between quotation marks (a name can't read as two).
std::string shown_name(const std::string& name) { return std::string(text::name(name).utf8()); }

// Each name is mapped before joining, so the commas and the "and" stay outside the names'
// quotation marks.
std::string shown_names(const std::vector<std::string>& names) {
    std::vector<std::string> shown;
    shown.reserve(names.size());
    for (const auto& name : names) shown.push_back(shown_name(name));
    return names_list(shown);
}

}  // namespace

std::string Progress::Step::title() const {
    const std::string_view title = kTitles[static_cast<std::size_t>(name)];
    // Only a sending step uses `to`; without one the title reads "Sending to the new device".
    if (name == Name::Sending) return std::string(title) + (to ? shown_name(*to) : std::string("the new device"));
    return std::string(title);
}

std::optional<std::string> Progress::Step::status() const {
    switch (state) {
        case State::Done:
            // A count wins over the fixed words, and a finished step shows it without its unit: "3
            // of 3".
            if (count) return std::to_string(count->done) + " of " + std::to_string(count->of);
            if (name == Name::Sending) return "Sent";
            if (name == Name::WaitingForGroup) return "Started";
            return "Done";
        case State::Now:
            // The order is the precedence: a retry hides whom the step waits for, and waiting
            // hides the count. A current step with none of these has no status.
            if (retrying) return "Trying again";
            if (!waiting_for.empty()) return "Waiting for " + shown_names(waiting_for);
            if (count) return count_phrase(*count);
            return std::nullopt;
        case State::Ahead:
            return std::nullopt;
    }
    // Reached only if `state` holds a value outside its enumeration.
    return std::nullopt;
}

std::string Progress::step_heading(std::int64_t index) const {
    // The step's number is index + 1 without overflow: the helper's "now"
    // can be any 64-bit number, the largest included.
    const std::string number = index < 0 ? std::to_string(index + 1)
                                         : std::to_string(static_cast<std::uint64_t>(index) + 1);
    // The index isn't checked against the list, so 4 with four steps reads "STEP 5 OF 4", and -1
    // reads "STEP 0".
    return "STEP " + number + " OF " + std::to_string(steps.size());
}

std::optional<std::string> Progress::count_text(std::int64_t index) const {
    const Step* step = at(*this, index);
    if (step == nullptr || !step->count || step->retrying) return std::nullopt;
    const Count& c = *step->count;
    // A total of zero would divide by zero below, so it falls through to the worded form, "0 OF 0
    // PARTS".
    if (c.unit == Unit::Parts && c.of != 0) {
        // In whole numbers: done / of as a real number reads 29 of 100 as
        // 28%. A finished count still reads 99%, so the meter never shows
        // a step as complete before the helper moves on.
        const std::uint64_t percent = std::min<std::uint64_t>(std::uint64_t{c.done} * 100 / c.of, 99);
        // Worked through, 1 of 3 gives 100 / 3 = 33%, and 3 of 3 gives 100, capped to 99%. The
        // product is taken in 64 bits because a 32-bit count times 100 can overflow 32.
        return std::to_string(percent) + "%";
    }
    return std::to_string(c.done) + " OF " + std::to_string(c.of) + " " + upper(unit_word(c.unit, c.of));
}

// Unlike `status`, this gives both the count and the names waited for when a step has both, and
// doesn't look at `state`. A retry replaces the two. Adding 1 to the index can't overflow here, as
// `at` has placed it inside the list.
std::string Progress::step_summary(std::int64_t index) const {
    const Step* step = at(*this, index);
    if (step == nullptr) return {};
    std::string out = "Step " + std::to_string(index + 1) + " of " + std::to_string(steps.size()) + ", " +
                      step->title();
    if (step->retrying) return out + ", Trying again";
    if (step->count) out += ", " + count_phrase(*step->count);
    if (!step->waiting_for.empty()) out += ", Waiting for " + shown_names(step->waiting_for);
    return out;
}

namespace json_reader {

namespace {

// The number done isn't compared with the total, so "5 of 3" is accepted, and users of a count
// can't rely on done being the smaller.
Progress::Count count(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.done = o.uint32("done"),
            .of = o.uint32("of"),
            .unit = o.required("unit", enumeration<Progress::Unit>(kUnits))};
}

// "waitingFor" is required even when nobody is waited for, while "to" and "count" may be missing
// or null.
Progress::Step step(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.name = o.required("name", enumeration<Progress::Name>(kNames)),
            .to = o.optional_text("to"),
            .state = o.required("state", enumeration<Progress::State>(kStates)),
            .retrying = o.boolean("retrying"),
            .count = o.optional("count", json_reader::count),
            .waiting_for = o.required("waitingFor", texts)};
}

}  // namespace

// "now" may be any signed 64-bit integer and isn't matched against the number of steps, which is
// why the methods taking an index allow for one outside the list.
StepProgress progress(const Json& value, const Where& where) {
    const Object o(value, where);
    return {.work = o.required("work", enumeration<Progress::Work>(kWorks)),
            .attempt = o.uint32("attempt"),
            .steps = o.required("steps", [](const Json& v, const Where& w) { return list(v, w, step); }),
            .now = o.int64("now")};
}

}  // namespace json_reader

}  // namespace brevant_app::view
