// Reading a pairing link's picture back as a phone would: the picture in
// a light border, as the pairing page draws it, through a real QR reader.
#pragma once

#include <cstdio>
#include <string>

#include "brevant_app/setup/qr.hpp"

namespace brevant_app::setup::test {

// The picture as a binary PGM inside a light border of `border` pixels,
// as the pairing page draws it.
inline std::string pgm(const QrImage& image, std::size_t border) {
    const std::size_t w = image.width + 2 * border, h = image.height + 2 * border;
    std::string out = "P5\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    for (std::size_t y = 0; y < h; ++y)
        for (std::size_t x = 0; x < w; ++x) {
            const bool inside = x >= border && y >= border && x < border + image.width && y < border + image.height;
            out.push_back(static_cast<char>(inside ? image.pixels[(y - border) * image.width + (x - border)] : 255));
        }
    return out;
}

inline std::string zbarimg(const std::string& path) {
    std::string out;
    FILE* pipe = ::popen(("zbarimg --raw -q " + path).c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[512];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace brevant_app::setup::test
