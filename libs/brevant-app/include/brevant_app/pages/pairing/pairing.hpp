// The pages of the pairing step and its end, as data: the pairing page
// chosen from the panel model's view, the emoji check, the done page, and
// the code-to-scan and emoji-grid pieces the group window shares.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevant_app/pages/theme/theme.hpp"
#include "brevant_app/setup/qr.hpp"

namespace brevant_app::pages::pairing {

// The QR code of a link on a white card, beside a waiting line.
struct CodeToScan {
    std::string link;
    std::string label;
    std::string waiting;

    static constexpr int code_size = 184;
    static constexpr int margin = 12;
    static constexpr double corner = 10;
    static constexpr double spacing = 36;
    static constexpr double waiting_size = 15;

    // Made afresh each time it is asked; none when no code holds the link.
    std::optional<setup::QrImage> image() const { return setup::qr_code_image(link); }
    bool operator==(const CodeToScan&) const = default;
};

// The emoji, four to a row, each under its two-digit position.
struct EmojiGrid {
    std::vector<std::string> emoji;

    static constexpr std::size_t columns = 4;
    static constexpr double column_width = 76;
    static constexpr double row_spacing = 14;
    static constexpr double cell_spacing = 2;
    static constexpr double emoji_size = 38;
    static constexpr double top = 14;
    static constexpr double rule = 1;
    static constexpr theme::Type position_type{theme::Face::GeistMonoMedium, 11,
                                               theme::TextStyle::Footnote, 0};
    // The colour emoji face, ahead of the system font.
    static constexpr std::string_view emoji_family = "Noto Color Emoji";

    std::size_t rows() const noexcept { return (emoji.size() + columns - 1) / columns; }
    // "01", "02", ... for index 0, 1, ... (the setup steps are numbered
    // the same way).
    static std::string position(std::size_t index);
    static std::size_t row(std::size_t index) noexcept { return index / columns; }
    static std::size_t column(std::size_t index) noexcept { return index % columns; }
};

}  // namespace brevant_app::pages::pairing
