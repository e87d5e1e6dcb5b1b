// The pairing link's picture, read back by a real QR reader, and the hex
// decoder setup reads the token with.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "brevant_app/setup/qr.hpp"
#include "crypto/bytes.hpp"
#include "processes.hpp"
#include "qr_reading.hpp"

namespace brevant_app::setup {
namespace {

using test::pgm;
using test::zbarimg;

TEST(Hex, DecodesPairsOrNothing) {
    EXPECT_EQ(crypto::from_hex(""), crypto::Bytes{});
    EXPECT_EQ(crypto::from_hex("F"), std::nullopt);
    EXPECT_EQ(crypto::from_hex("zz"), std::nullopt);
    EXPECT_EQ(crypto::from_hex("0g"), std::nullopt);
    EXPECT_EQ(crypto::from_hex("FF00"), (crypto::Bytes{0xFF, 0x00}));
    EXPECT_EQ(crypto::from_hex("aB"), crypto::Bytes{0xAB});
}

TEST(QrCode, APairingLinkReadsBack) {
    const std::string link = "brevant://pair?room=" + crypto::to_hex(crypto::Bytes(16, 0x5c));
    ASSERT_EQ(link.size(), 52u);
    const auto image = qr_code_image(link);
    ASSERT_TRUE(image.has_value());
    // Version 4 at level M: 33 modules of 8 pixels.
    EXPECT_EQ(image->width, 264u);
    EXPECT_EQ(image->height, 264u);
    ASSERT_EQ(image->pixels.size(), 264u * 264u);
    // Only black and white, in whole modules; the finder pattern's corner
    // is dark and its separator light.
    for (std::size_t y = 0; y < image->height; ++y)
        for (std::size_t x = 0; x < image->width; ++x) {
            const auto p = image->pixels[y * image->width + x];
            ASSERT_TRUE(p == 0 || p == 255);
            ASSERT_EQ(p, image->pixels[(y / 8 * 8) * image->width + x / 8 * 8]) << x << "," << y;
        }
    EXPECT_EQ(image->pixels[0], 0);
    EXPECT_EQ(image->pixels[7 * 8], 255);

    relvo_mac::test::Folder scratch;
    const auto file = scratch / "pair.pgm";
    std::ofstream(file, std::ios::binary) << pgm(*image, 32);
    EXPECT_EQ(zbarimg(file), link + "\n");
}

TEST(QrCode, NoSymbolHoldsTooLongAText) {
    EXPECT_EQ(qr_code_image(std::string(3000, 'a')), std::nullopt);
    EXPECT_TRUE(qr_code_image(std::string(2000, 'a')).has_value());
}

}  // namespace
}  // namespace brevant_app::setup
