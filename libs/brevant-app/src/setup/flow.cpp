#include "brevant_app/setup/flow.hpp"

namespace brevant_app::setup {

std::string_view to_string(SetupFailure::Kind kind) noexcept {
    using Kind = SetupFailure::Kind;
    switch (kind) {
        case Kind::pairingRefused: return "pairingRefused";
        case Kind::damagedApp: return "damagedApp";
        case Kind::opNotSigned: return "opNotSigned";
        case Kind::unsafeFolder: return "unsafeFolder";
        case Kind::helperDidntStart: return "helperDidntStart";
        case Kind::expired: return "expired";
        case Kind::accountNotAccepted: return "accountNotAccepted";
        case Kind::emojiMismatch: return "emojiMismatch";
        case Kind::pairingFailed: return "pairingFailed";
        case Kind::other: return "other";
    }
    return "other";
}

}  // namespace brevant_app::setup
