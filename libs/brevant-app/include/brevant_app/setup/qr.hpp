// The picture of a pairing link for the phone to scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace brevant_app::setup {

// An 8-bit grey picture, row after row: dark 0, light 255.
struct QrImage {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint8_t> pixels;
    bool operator==(const QrImage&) const = default;
};

// Pixels per module, across and down.
inline constexpr std::size_t kQrScale = 8;

// The QR code of the text's UTF-8 bytes at error correction level M, each
// module 8 by 8 pixels, without a margin (the page draws one). None when
// no symbol holds the text.
std::optional<QrImage> qr_code_image(std::string_view text);

}  // namespace brevant_app::setup
