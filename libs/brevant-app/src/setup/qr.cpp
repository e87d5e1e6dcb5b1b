/*
 * Encodes text as a QR symbol and paints it as a square image of one byte per pixel, 0 for dark
 * and 255 for light. The image ends at the symbol's edge, with no light margin.
 */
#include "brevant_app/setup/qr.hpp"

#include <qrencode.h>

#include <memory>

namespace brevant_app::setup {

std::optional<QrImage> qr_code_image(std::string_view text) {
    // The encoder takes its length as an int, so this check must come before the cast.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    // Version 0: the smallest symbol that holds the bytes.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;

    const auto modules = static_cast<std::size_t>(code->width);
    QrImage image;
    image.width = image.height = modules * kQrScale;
    image.pixels.assign(image.width * image.height, 255);
    for (std::size_t y = 0; y < modules; ++y)
        for (std::size_t x = 0; x < modules; ++x) {
            // Bit 0 of each module's byte is set when it is dark.
            if ((code->data[y * modules + x] & 1) == 0) continue;
            for (std::size_t dy = 0; dy < kQrScale; ++dy) {
                // With a scale of 4 and 21 modules the image is 84 wide, so the module at x 2, y 1
                // starts at byte 4 * 84 + 8 = 344.
                auto* row = image.pixels.data() + (y * kQrScale + dy) * image.width + x * kQrScale;
                std::fill(row, row + kQrScale, std::uint8_t{0});
            }
        }
    return image;
}

}  // namespace brevant_app::setup
