// Refusals the asking program shows to the person, word for word. The app
// tells the helper's state apart by them too, so they never change.
#pragma once

#include <string>
#include <string_view>

#include "relvo_mac/io/error.hpp"

namespace relvo_mac::helper {

inline constexpr std::string_view kNotSetUp = "Brevant isn't set up on this Mac yet. Open Brevant to finish.";
inline constexpr std::string_view kPairing = "Your Mac is pairing. Try again in a minute.";
inline constexpr std::string_view kOnlyOwner = "This helper answers only its owner's programs.";

inline std::string unidentified_caller(const io::Error& e) {
    return "couldn't identify the caller: " + e.to_string();
}

}  // namespace relvo_mac::helper
