// PROVISIONAL until the group window's branch lands.
#include "brevant_app/pages/request_window/values.hpp"

#include <filesystem>

namespace brevant_app::pages::request_window {

std::string item_text(const view::LocalReadView::Read& read) {
    // A reference stands for the whole item; fields, name and vault are then ignored.
    if (read.reference) return *read.reference;
    std::string fields;
    if (read.fields)
        for (const auto& f : *read.fields) fields += (fields.empty() ? "" : ", ") + f;
    // Fields a and b of item X in vault V give "a, b of X in V"; without fields the text starts at
    // the item.
    std::string out = fields.empty() ? read.item.value_or("") : fields + " of " + read.item.value_or("");
    if (read.vault) out += " in " + *read.vault;
    return out;
}

std::string program_name(std::string_view program) {
    return std::filesystem::path(program).filename().string();
}

std::string folder_text(std::string_view folder, std::string_view home) {
    // Equal size is tested before the index, so folder[home.size()] is read only when it exists.
    // Home "/Users/a" shortens "/Users/a/x" to "~/x" but leaves "/Users/ab" alone.
    if (!home.empty() && folder.starts_with(home) && (folder.size() == home.size() || folder[home.size()] == '/'))
        return "~" + std::string(folder.substr(home.size()));
    return std::string(folder);
}

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Control bytes, newline and tab included, become U+FFFD, so they can't break or move the
        // displayed line.
        if (c < 0x20 || c == 0x7f) { out += "\xEF\xBF\xBD"; continue; }
        if (c == 0xE2 && i + 2 < text.size()) {
            const auto b = static_cast<unsigned char>(text[i + 1]), d = static_cast<unsigned char>(text[i + 2]);
            // These are the UTF-8 forms of the marks that change text direction: U+200E, U+200F,
            // U+202A to U+202E, and U+2066 to U+2069. E2 80 AE, for one, could make a name read
            // backwards. The three bytes become one U+FFFD, so i skips the other two.
            if ((b == 0x80 && (d == 0x8E || d == 0x8F || (d >= 0xAA && d <= 0xAE))) ||
                (b == 0x81 && d >= 0xA6 && d <= 0xA9)) { out += "\xEF\xBF\xBD"; i += 2; continue; }
        }
        out += text[i];
    }
    return out;
}

}  // namespace brevant_app::pages::request_window
