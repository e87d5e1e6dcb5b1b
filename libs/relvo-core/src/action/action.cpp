/*
 * Turns the arguments of an `op` command into a typed Action, or into a Refusal that says why not,
 * and turns an accepted Read back into arguments. parse looks at the leading words and hands the
 * rest to parse_read or parse_item_get, which accept a short list of flags and refuse whatever
 * else they meet. op_args builds its command line from the parsed fields alone, so the caller's
 * flag order and spelling don't carry over. No command is run here.
 */
#include "relvo_core/action/action.hpp"

#include <array>
#include <cstddef>
#include <utility>

namespace relvo_core::action {

namespace {

using Refused = std::unexpected<Refusal>;

Refused refuse(std::string_view reason) {
    return Refused(Refusal(reason));
}

// The characters of Unicode White_Space in their UTF-8 form. Trimming works
// on whole encoded characters at either end, so an argument that is not
// UTF-8 is trimmed only of well-formed white space and never cut inside a
// character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\x09",         "\x0a",         "\x0b",         "\x0c",         "\x0d",
    "\x20",         "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80",
    "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
    "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
    "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
};

// The byte length of the white space character at the front, or 0, which ends the loop in trim. No
// UTF-8 character is a prefix of another, so at most one entry matches and the table's order
// doesn't matter.
std::size_t leading_space(std::string_view s) noexcept {
    for (auto w : kWhiteSpace)
        if (s.starts_with(w)) return w.size();
    return 0;
}

std::size_t trailing_space(std::string_view s) noexcept {
    for (auto w : kWhiteSpace)
        if (s.ends_with(w)) return w.size();
    return 0;
}

// Returns a view into the caller's bytes, so it must not outlive them. For "\xc2\xa0 a " the first
// loop drops 2 bytes and then 1, the second drops 1, and "a" is left. A string of white space
// alone is already empty after the first loop.
std::string_view trim(std::string_view s) noexcept {
    while (auto n = leading_space(s)) s.remove_prefix(n);
    while (auto n = trailing_space(s)) s.remove_suffix(n);
    return s;
}

// The pieces of a --fields value between commas, trimmed, empty ones dropped.
std::vector<std::string> split_fields(std::string_view value) {
    std::vector<std::string> fields;
    for (;;) {
        const auto comma = value.find(',');
        // Without a comma, find gives npos and substr takes the whole rest, so the last piece is
        // added before the return. "a, ,b" gives "a" and "b", as the middle piece trims to
        // nothing.
        const auto piece = trim(value.substr(0, comma));
        if (!piece.empty()) fields.emplace_back(piece);
        if (comma == std::string_view::npos) return fields;
        value.remove_prefix(comma + 1);
    }
}

// The newline flags are accepted and then dropped, because op_args passes --no-newline for a
// reference in any case. Flags may stand before or after the reference.
std::expected<Action, Refusal> parse_read(std::span<const std::string> rest) {
    if (rest.empty()) return refuse("`op read` needs an op:// reference");
    std::optional<std::string> reference;
    for (const auto& arg : rest) {
        if (arg == "-n" || arg == "--no-newline") continue;
        if (arg.empty()) return refuse("`op read` takes exactly one op:// reference");
        if (arg.starts_with('-')) return refuse("`op read " + arg + "` isn't allowed");
        // "op://" is five bytes: a shorter argument can't be a reference.
        if (arg.starts_with("op://") && !reference) {
            reference = arg;
            continue;
        }
        return refuse("`op read` takes exactly one op:// reference");
    }
    // Reached when flags were the only arguments, as in `op read -n`.
    if (!reference) return refuse("`op read` needs an op:// reference");
    return Action{Read{Read::Reference{std::move(*reference)}}};
}

// Each flag is taken once. A repeated one fails its own condition, falls through to the branch for
// leading dashes and is refused there, as is `--reveal=x`, since --reveal takes no value.
std::expected<Action, Refusal> parse_item_get(std::span<const std::string> rest) {
    Read::Item item;
    bool have_item = false;
    // Set once --fields has been taken, even when every piece was empty: a
    // second --fields is refused either way.
    bool have_fields = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const std::string_view arg = rest[i];
        std::string_view name = arg;
        std::optional<std::string_view> attached;
        if (arg.starts_with("--")) {
            // Split at the first "=", so `--fields=a=b` has the value "a=b". An argument with a
            // single dash is never split.
            if (const auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
        }
        // A flag's value: attached after "=", else the next argument,
        // whatever it looks like.
        auto value = [&]() -> std::optional<std::string_view> {
            if (attached) return attached;
            // Moves the loop's own index on, so the value isn't read again as an item or flag.
            // value may therefore be called only once a flag's name has matched.
            if (i + 1 < rest.size()) return std::string_view(rest[++i]);
            return std::nullopt;
        };
        if (name == "--vault" && !item.vault) {
            const auto v = value();
            if (!v || v->empty()) return refuse("`--vault` needs a value");
            item.vault.emplace(*v);
        } else if (name == "--fields" && !have_fields) {
            const auto v = value();
            if (!v || v->empty()) return refuse("`--fields` needs a value");
            item.fields = split_fields(*v);
            have_fields = true;
        } else if (name == "--reveal" && !attached && !item.reveal) {
            item.reveal = true;
        } else if (arg.starts_with('-')) {
            // Names the flag without its attached value, so that value isn't repeated in the
            // message.
            return refuse("`op item get " + std::string(name) + "` isn't allowed");
        } else if (arg.empty()) {
            return refuse("`op item get` needs an item name");
        } else if (have_item) {
            return refuse("`op item get` takes exactly one item");
        } else {
            item.item = std::string(arg);
            have_item = true;
        }
    }
    if (!have_item) return refuse("`op item get` needs an item");
    // Covers both an absent --fields and a value such as "," that split into nothing.
    if (item.fields.empty())
        return refuse("`op item get` needs `--fields`, so it reads only what you approve");
    return Action{Read{std::move(item)}};
}

}  // namespace

Refusal::Refusal(std::string_view reason) {
    // The 2 is the length of the ". " put between the reason and the usage text.
    text_.reserve(reason.size() + 2 + kUsage.size());
    text_.append(reason).append(". ").append(kUsage);
}

std::vector<std::string> Read::op_args() const {
    if (const auto* r = std::get_if<Reference>(&form))
        return {"read", "--no-newline", r->reference};
    const auto& it = std::get<Item>(form);
    // Rejoining can't change the number of fields, because split_fields cut at every comma and no
    // piece holds one. " a ,,b" comes out as "a,b".
    std::string joined;
    for (std::size_t k = 0; k < it.fields.size(); ++k) {
        if (k > 0) joined += ',';
        joined += it.fields[k];
    }
    std::vector<std::string> args{"item", "get", it.item, "--fields", std::move(joined)};
    if (it.vault) {
        args.emplace_back("--vault");
        args.push_back(*it.vault);
    }
    if (it.reveal) args.emplace_back("--reveal");
    return args;
}

// args starts at the subcommand, without the program's name. The size test must come before
// args[1] is read: a bare `item` falls through to the last refusal.
std::expected<Action, Refusal> parse(std::span<const std::string> args) {
    if (args.empty()) return refuse("No command given");
    const auto& first = args.front();
    if (first == "read") return parse_read(args.subspan(1));
    if (first == "item" && args.size() >= 2 && args[1] == "get")
        return parse_item_get(args.subspan(2));
    return refuse("`op " + first + "` isn't allowed");
}

}  // namespace relvo_core::action
