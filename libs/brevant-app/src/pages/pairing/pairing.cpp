/*
 * Numbers the emoji from 1 with two digits: index 0 gives "01", 9 gives "10".
 */
#include "brevant_app/pages/pairing/pairing.hpp"

namespace brevant_app::pages::pairing {

std::string EmojiGrid::position(std::size_t index) {
    const auto n = index + 1;
    return n < 10 ? "0" + std::to_string(n) : std::to_string(n);
}

}  // namespace brevant_app::pages::pairing
