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

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence that `lead` begins (the text is valid).
std::size_t sequence_size(unsigned char lead) noexcept {
    return lead < 0x80 ? 1 : lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : 2;
}

// The code point of one valid UTF-8 sequence.
char32_t code_point(std::string_view one) noexcept {
    const auto b0 = static_cast<unsigned char>(one[0]);
    if (one.size() == 1) return b0;
    char32_t c = b0 & (0x7f >> one.size());
    for (std::size_t k = 1; k < one.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(one[k]) & 0x3f);
    return c;
}

// The line and paragraph separators (Zl, Zp) and the format characters
// (Cf) of Unicode 15.1, first and last of each run. A separator starts a
// new line, so "op" + U+2028 + "evil-program-name" would show as "op";
// the zero-width and invisible ones make two names look alike.
constexpr std::pair<char32_t, char32_t> kFormatOrSeparator[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool format_or_separator(char32_t c) noexcept {
    for (const auto& [first, last] : kFormatOrSeparator)
        if (c >= first && c <= last) return true;
    return false;
}

// Shown as U+FFFD: what the name rules refuse (a character is refused
// exactly when they won't keep it between two letters as it stands), and
// every separator and format character besides.
bool refused(std::string_view one) {
    if (format_or_separator(code_point(one))) return true;
    const std::string framed = "a" + std::string(one) + "a";
    return relvo_core::names::clean(crypto::view(framed), relvo_core::names::DeviceKind::Approver) !=
           framed;
}

}  // namespace

std::string printable(std::string_view text) {
    // Invalid bytes become U+FFFD first; what is left decodes cleanly.
    const std::string valid = pelu_types::cbor::text::lossy_utf8(crypto::view(text));
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const std::size_t n = sequence_size(static_cast<unsigned char>(valid[i]));
        const std::string_view one = std::string_view(valid).substr(i, n);
        if (refused(one))
            out += kReplacement;
        else
            out += one;
        i += n;
    }
    return out;
}

std::string item_text(const std::optional<std::string>& reference,
                      std::span<const std::string> fields, std::string_view item,
                      const std::optional<std::string>& vault) {
    if (reference) return printable(*reference);
    std::string text;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) text += ", ";
        text += fields[i];
    }
    if (!fields.empty()) text += " of ";
    text += item;
    if (vault) text += " in " + *vault;
    return printable(text);
}

std::string item_text(const view::LocalReadView::Read& read) {
    static const std::vector<std::string> none;
    return item_text(read.reference, read.fields ? *read.fields : none, read.item.value_or(""),
                     read.vault);
}

std::string item_text(const view::AskRequest::Action& action) {
    return std::visit(
        [](const auto& a) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(a)>, view::AskRequest::Read>)
                return item_text(a.reference, {}, "", std::nullopt);
            else
                return item_text(std::nullopt, a.fields, a.item, a.vault);
        },
        action);
}

std::optional<std::string_view> reveals_text(const view::LocalReadView::Read& read) {
    if (read.reference || read.reveal != true) return std::nullopt;
    return kRevealsText;
}

std::optional<std::string_view> reveals_text(const view::AskRequest::Action& action) {
    const auto* item = std::get_if<view::AskRequest::ItemGet>(&action);
    if (item == nullptr || item->reveal != true) return std::nullopt;
    return kRevealsText;
}

std::string program_name(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return path.empty() ? std::string() : std::string("/");
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    return printable(path.substr(begin, end - begin));
}

std::string folder_text(std::string_view folder, std::string_view home) {
    while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
    // A home of "/" or none shortens nothing: every folder would start "~".
    if (home.empty() || home == "/" || !folder.starts_with(home)) return printable(folder);
    const std::string_view rest = folder.substr(home.size());
    if (rest.empty()) return "~";
    if (rest.front() != '/') return printable(folder);
    return "~" + printable(rest);
}

std::string folder_text(std::string_view folder) {
    return folder_text(folder, home_folder());
}

std::string home_folder() {
    if (const auto home = process::person_variable("HOME"); home && !home->empty()) return *home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir)
        return found->pw_dir;
    return {};
}

}  // namespace brevant_app::pages::request_window
