// The agent's command. An agent runs our `op` look-alike as if it were
// 1Password's own tool, and the helper must decide from the argument list
// alone, before anything else happens, whether the command is one of the two
// reads we allow: `op read <reference>` or `op item get <item> --fields ...`.
// Anything else is refused with a text the agent sees word for word.
//
// The same pair of functions guards every request a device is asked to
// approve: a request's read is accepted only if parsing its own op_args()
// gives the same read back, so no device approves a read that the agent-side
// parser would have refused.
//
// Pure: no clock, no input or output, nothing kept between calls. Texts are
// compared as bytes and need not be UTF-8.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace relvo_core::action {

// Follows every refusal's reason after ". " (156 bytes).
inline constexpr std::string_view kUsage =
    "This `op` only reads, after you approve it: `op read op://vault/item/field` or "
    "`op item get <item> --fields <field>[,<field>] [--vault <vault>] [--reveal]`.";

// An allowed read.
struct Read {
    // `op read` with one reference: the whole "op://" reference as given.
    // "-n" and "--no-newline" leave no trace; op_args() always asks for
    // output without a final newline.
    struct Reference {
        std::string reference;
        bool operator==(const Reference&) const = default;
    };
    // `op item get` with one item and the fields to read from it. The item
    // is non-empty and does not begin with "-"; there is at least one field,
    // each non-empty, without surrounding white space and in the agent's
    // order; a vault, when present, is non-empty.
    struct Item {
        std::string item;
        std::vector<std::string> fields;
        std::optional<std::string> vault;
        bool reveal = false;
        bool operator==(const Item&) const = default;
    };

    std::variant<Reference, Item> form;

    // The argument vector for the real `op`, without the program name:
    //   "read", "--no-newline", reference
    //   "item", "get", item, "--fields", fields joined by "," (no blanks),
    //   then "--vault", vault when there is one, then "--reveal" when set.
    std::vector<std::string> op_args() const;

    // Same form and same contents; the panel compares rows carrying reads
    // with it to tell whether its view changed.
    bool operator==(const Read&) const = default;
};

// What the agent asked for. There is one kind of action, a read.
struct Action {
    Read read;
    bool operator==(const Action&) const = default;
};

// A refused command: the reason, ". " and the usage text, as one text that
// goes back to the agent unchanged.
class Refusal {
public:
    explicit Refusal(std::string_view reason);

    const std::string& text() const noexcept { return text_; }
    // The display form: the text unchanged.
    std::string to_string() const { return text_; }

    bool operator==(const Refusal&) const = default;

private:
    std::string text_;
};

// The agent's arguments without the program name (the first is the command
// word) as an allowed action, or the refusal of the first rule they break.
// Never fails otherwise.
std::expected<Action, Refusal> parse(std::span<const std::string> args);

}  // namespace relvo_core::action
