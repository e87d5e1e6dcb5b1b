/*
 * Turns a request's item, program and folder into text for display. Items come either as a
 * reference or as an item name with optional fields and vault, and the overloads for local reads
 * and for asked actions bring both to the same wording. Program paths first lose the mark of a
 * deleted file, which returns as a readable suffix. Folders are shortened against the home folder,
 * which is looked up when the caller gives none.
 */
#include "brevant_app/pages/request_window/request_window.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <type_traits>
#include <utility>
#include <vector>

#include "brevant_app/process/process.hpp"
#include "crypto/bytes.hpp"
#include "pelu_types/cbor/io.hpp"
#include "relvo_core/names/names.hpp"

namespace brevant_app::pages::request_window {

namespace {

// The item's name with its fields and vault, each quoted; none when the
// name stands alone.
std::optional<text::Shown> item_with_others(std::span<const std::string> fields, std::string_view item,
                                            const std::optional<std::string>& vault) {
    // With neither fields nor a vault the caller chooses how a lone name is shown: item_shown() as
    // a field, item_named() as a name.
    if (fields.empty() && !vault) return std::nullopt;
    std::vector<text::Shown> names;
    for (const auto& f : fields) names.push_back(text::name(f));
    text::Shown out = text::join(names, ", ");
    // Fields a and b of item X in vault V read as "a", "b" of "X" in "V". With a vault but no
    // fields, the " of " is left out.
    if (!fields.empty()) out += " of ";
    out += text::name(item);
    if (vault) out += text::Shown(" in ") + text::name(*vault);
    return out;
}

}  // namespace

text::Shown item_shown(const std::optional<std::string>& reference, std::span<const std::string> fields,
                       std::string_view item, const std::optional<std::string>& vault) {
    // A reference wins over the other arguments, so callers that have one may pass empty fields
    // and an empty item.
    if (reference) return text::path(*reference);
    if (auto out = item_with_others(fields, item, vault)) return std::move(*out);
    return text::field(item);
}

// The wording for use inside a sentence: the reference is quoted here, where item_shown() gives it
// bare.
text::Shown item_named(const view::AskRequest::Action& action) {
    return std::visit(
        [](const auto& a) -> text::Shown {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, view::AskRequest::Read>) {
                return text::quoted(text::path(a.reference));
            } else {
                if (auto out = item_with_others(a.fields, a.item, a.vault)) return std::move(*out);
                return text::name(a.item);
            }
        },
        action);
}

text::Shown item_shown(const view::LocalReadView::Read& read) {
    static const std::vector<std::string> none;
    // Absent fields become an empty list and an absent item an empty name, so a read without a
    // reference still gives a text.
    return item_shown(read.reference, read.fields ? *read.fields : none, read.item.value_or(""), read.vault);
}

text::Shown item_shown(const view::AskRequest::Action& action) {
    return std::visit(
        [](const auto& a) -> text::Shown {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, view::AskRequest::Read>)
                return item_shown(a.reference, {}, "", std::nullopt);
            else
                return item_shown(std::nullopt, a.fields, a.item, a.vault);
        },
        action);
}

std::optional<std::string_view> reveals_text(const view::LocalReadView::Read& read) {
    // A read by reference never carries the note, and a reveal that isn't exactly true counts as
    // no reveal.
    if (read.reference || read.reveal != true) return std::nullopt;
    return kRevealsText;
}

std::optional<std::string_view> reveals_text(const view::AskRequest::Action& action) {
    // The pointer is null for any other kind of action, which then has no note.
    const auto* item = std::get_if<view::AskRequest::ItemGet>(&action);
    if (item == nullptr || item->reveal != true) return std::nullopt;
    return kRevealsText;
}

std::string program_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    // Nothing is left after trailing slashes are dropped: an empty path stays empty, and a path of
    // slashes alone becomes "/".
    if (end == 0) return path.empty() ? std::string() : std::string("/");
    // For "/usr/bin/op/", end is 11, the search from 10 finds the slash at 8, and the name is the
    // two characters from 9: "op". A path without a slash is taken from its start.
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return printable(path.substr(begin, end - begin));
}

namespace {

constexpr text::Shown kDeletedShown = " (deleted since it started)";

// The path without kDeletedMark, and whether it had it.
std::pair<std::string_view, bool> without_mark(std::string_view path) {
    // The size must be strictly greater, so a path that consists of the mark alone is kept as a
    // name and not cut to nothing.
    if (path.size() > kDeletedMark.size() && path.ends_with(kDeletedMark))
        return {path.substr(0, path.size() - kDeletedMark.size()), true};
    return {path, false};
}

}  // namespace

text::Shown program_shown(std::string_view path) {
    // The mark comes off before the last part of the path is taken; otherwise it would show as
    // part of the file name.
    const auto [file, deleted] = without_mark(path);
    text::Shown out = text::field(program_name(file));
    if (deleted) out += kDeletedShown;
    return out;
}

text::Shown program_path_shown(std::string_view path) {
    const auto [file, deleted] = without_mark(path);
    text::Shown out = text::path(file);
    if (deleted) out += kDeletedShown;
    return out;
}

// The quoted form of program_path_shown(). The suffix is added after quoting, so it stands outside
// the quotes and can't be read as part of the path.
text::Shown program_named(std::string_view path) {
    const auto [file, deleted] = without_mark(path);
    text::Shown out = text::quoted(text::path(file));
    if (deleted) out += kDeletedShown;
    return out;
}

std::string folder_text(std::string_view folder, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" or none shortens nothing: every folder would start "~".
    if (home.empty() || home == "/" || !folder.starts_with(home)) return printable(folder);
    const std::string_view rest = folder.substr(home.size());
    if (rest.empty()) return "~";
    // The prefix must end at a folder boundary. With home "/Users/a", "/Users/a/x" leaves "/x" and
    // gives "~/x", while "/Users/ab" leaves "b" and is shown whole.
    if (rest.front() != '/') return printable(folder);
    return "~" + printable(rest);
}

std::string folder_text(std::string_view folder) {
    return folder_text(folder, home_folder());
}

std::string home_folder() {
    // HOME comes first; an unset or empty one falls through to the user database.
    if (const auto home = process::person_variable("HOME"); home && !home->empty()) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit to report, so a fixed size stands in.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r can return 0 without finding an entry, so found is tested too. pw_dir points into
    // buffer, and the returned string copies it before the buffer goes.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    // An empty home makes folder_text() show folders in full.
    return {};
}

}  // namespace brevant_app::pages::request_window
